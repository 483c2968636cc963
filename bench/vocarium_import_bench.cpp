// Preparing an import, in the same run as its baseline: a 256 MiB artifact (one stored checkpoint)
// from a local HTTPS hub through the whole preparation (manifest, download written and hashed as it
// arrives, inspection, extraction), against a plain streamed GET of the same body into a file plus
// libzip extracting the same entry. Counter x_plain = preparation time over the plain pair.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/library/vocarium_import/import_jobs.h"
#include "kivo-base/http_client.h"
#include "kivo-base/json.h"
#include "kivo-base/uuid.h"
#include "kivo_test_paths.h"

namespace {

namespace fs = std::filesystem;
namespace vocarium = kivo::app::vocarium;
using Clock = std::chrono::steady_clock;

// Starts a local HTTPS server in a child process, then times an import preparation and a plain
// download with extraction against it in turn. LocalHub writes the certificate, archive, manifest
// and server script into its folder, launches the server and learns its port. Its options() send
// the test host names to that port, and both timed sides connect through them. The hub must
// therefore live until the last iteration ends; its destructor stops the server and deletes the
// files.
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The same id has to appear in the manifest, in the scripted request path and in the
// prepare_import_job call.
const std::string kItem = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0";
// Forty letters a. The parentheses matter: braces would give a two-character string, with 40 taken
// as a character code.
const std::string kRevision(40, 'a');

// The test CA, a certificate for hub.test and cdn.test, and the stand-in server on 127.0.0.1.
struct LocalHub {
  // The files come first because the server is launched with the certificate, key and script
  // written here. `ok` ends up true only if the shell commands, the pipe and the port line all
  // worked, so check it before using the hub.
  explicit LocalHub(const fs::path& folder) : folder(folder) {
    fs::create_directories(folder);
    const std::string f = folder.string();
    // Both names go into the certificate because one server answers for both hosts and a client
    // checks the name it asked for.
    std::ofstream(folder / "ext.cnf") << "subjectAltName=DNS:cdn.test,DNS:hub.test\n";
    // Chained with &&, so one failed step makes the exit status nonzero. 256 << 20 is 268,435,456
    // random bytes, which zipfile stores uncompressed by default.
    const std::string make = fmt::format(
        "cd '{}' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
        "-days 2 -subj /CN=bench-ca 2>/dev/null && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout server.key -out server.csr -subj /CN=hub.test 2>/dev/null && openssl x509 -req -in server.csr -CA ca.pem "
        "-CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile ext.cnf 2>/dev/null && python3 -c \""
        "import os, zipfile; z = zipfile.ZipFile('alto.zip', 'w'); "
        "i = zipfile.ZipInfo('voice/model.pth', date_time=(2026, 1, 1, 0, 0, 0)); "
        "z.writestr(i, os.urandom(256 << 20)); z.close()\"",
        f);
    ok = std::system(make.c_str()) == 0;
    // Measured on the finished archive, so the manifest's sizeBytes includes the zip's own headers
    // and directory.
    const auto size = fs::file_size(folder / "alto.zip");
    const kivo::base::json::Value manifest{
        {"schemaVersion", 3},
        {"manifestId", "22222222-2222-4333-8444-555555555555"},
        {"catalogId", kItem},
        {"modelSlug", "alto"},
        {"suggestedName", "Alto"},
        {"source",
         {{"provider", "hugging_face"}, {"repository", "maker/alto"}, {"revision", kRevision},
          {"pageUrl", "https://web.test/m"}, {"canonicalUrl", "https://hub.test/maker/alto"}}},
        {"artifact",
         {{"url", "https://hub.test/maker/alto/resolve/" + kRevision + "/alto.zip"}, {"mediaType", "application/zip"},
          {"sizeBytes", size}}},
        {"archive", {{"format", "zip"}}},
        {"compatibility",
         {{"target", "kivo-live"}, {"profile", "rvc-v2-pth-to-onnx-v1"}, {"inspectorVersion", "kivo-live-local-zip-v1"},
          {"evidenceState", "local_inspection"}}}};
    std::ofstream(folder / "manifest.json") << manifest.dump();
    // Responses are keyed by path alone, without a host. The archive's path must match the
    // artifact URL in the manifest and the URL in plain_download_and_extract.
    std::ofstream(folder / "script.json") << fmt::format(
        R"({{"/catalog/kivo-daze/v1/imports/{}.json": [{{"status": 200, "headers": {{"Content-Type": "application/json"}}, "body_file": "{}/manifest.json"}}],)"
        R"("/maker/alto/resolve/{}/alto.zip": [{{"status": 200, "body_file": "{}/alto.zip"}}]}})",
        kItem, f, kRevision, f);
    // Carries the server's standard output to the parent, which reads the port from its first
    // line.
    int out[2];
    if (::pipe(out) != 0) ok = false;
    pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      const std::string cert = f + "/server.pem", key = f + "/server.key", script = f + "/script.json", log = f + "/log";
      ::execlp("python3", "python3", KIVO_HTTPS_DOWNLOAD_SERVER, cert.c_str(), key.c_str(), script.c_str(), log.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    // atoi gives 0 for an empty or non-numeric line, so a server that ends before printing its
    // port leaves `ok` false.
    port = std::atoi(line.c_str());
    ok = ok && port > 0;
  }
  ~LocalHub() {
    // The check keeps out -1, the value before a fork and after a failed one: kill with -1 would
    // signal every process the user may signal.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    fs::remove_all(folder);
  }
  kivo::base::HttpClientOptions options() const {
    kivo::base::HttpClientOptions o;
    // Each entry reads host:port:target:target port. URLs keep their test names and the standard
    // HTTPS port, so the certificate still matches while the connection goes to the local server.
    o.connect_to = {fmt::format("hub.test:443:127.0.0.1:{}", port), fmt::format("cdn.test:443:127.0.0.1:{}", port)};
    o.ca_file = (folder / "ca.pem").string();
    return o;
  }

  fs::path folder;
  pid_t pid = -1;
  int port = 0;
  bool ok = false;
};

bool plain_download_and_extract(const LocalHub& hub, const fs::path& work) {
  const kivo::base::HttpClient client(hub.options());
  const fs::path zip_path = work / "plain.zip";
  std::ofstream file(zip_path, std::ios::binary);
  auto done = client.stream({.url = "https://hub.test/maker/alto/resolve/" + kRevision + "/alto.zip", .timeout = std::chrono::minutes(20)},
                            {.on_chunk = [&](std::string_view chunk) {
                              file.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
                              return kivo::base::StreamStep::kGoOn;
                            }});
  // Flushes the buffered tail to disk; zip_open reads the file by its path and needs the directory
  // at its end.
  file.close();
  if (!done) return false;
  int error = 0;
  zip_t* archive = zip_open(zip_path.c_str(), ZIP_RDONLY, &error);
  if (archive == nullptr) return false;
  zip_file_t* entry = zip_fopen(archive, "voice/model.pth", 0);
  std::ofstream out(work / "plain.pth", std::ios::binary);
  std::vector<char> buffer(8'192);
  zip_int64_t got = 0;
  // zip_fread returns the bytes read, 0 at the end and -1 on error. The entry fills the 8,192-byte
  // buffer 32,768 times.
  while (entry != nullptr && (got = zip_fread(entry, buffer.data(), buffer.size())) > 0) {
    out.write(buffer.data(), got);
  }
  if (entry != nullptr) zip_fclose(entry);
  zip_discard(archive);
  fs::remove(zip_path);
  fs::remove(work / "plain.pth");
  return got == 0;
}

void BM_PrepareA256MiBArtifact(benchmark::State& state) {
  const fs::path root = fs::temp_directory_path() / fmt::format("kivo-vocarium-import-bench-{}", ::getpid());
  LocalHub hub(root / "hub");
  if (!hub.ok) {
    state.SkipWithError("the local hub did not start");
    return;
  }
  vocarium::ImportServices services;
  services.voices_dir = root / "voices";
  // These hosts have to agree with the manifest: web.test in its pageUrl, hub.test in its artifact
  // URL.
  services.manifest = vocarium::ManifestNetwork{.catalog_host = "cdn.test",
                                                .hosts = {.site_host = "web.test", .hub_host = "hub.test"},
                                                .http = hub.options()};
  fs::create_directories(services.voices_dir);
  Clock::duration prepare{}, plain{};
  for (auto _ : state) {
    vocarium::ImportState imports;
    const std::string job = kivo::base::uuid_v4();
    auto start = Clock::now();
    auto prepared = vocarium::prepare_import_job(imports, services, kItem, job);
    prepare += Clock::now() - start;
    if (!prepared) state.SkipWithError(std::string(prepared.error()).c_str());
    // Done after the clock is read, so the deletion isn't timed, and the next preparation starts
    // without the files of this one.
    fs::remove_all(vocarium::vocarium_import_jobs_root(services.voices_dir));

    start = Clock::now();
    if (!plain_download_and_extract(hub, root)) state.SkipWithError("the plain download failed");
    plain += Clock::now() - start;
  }
  state.counters["x_plain"] = seconds(prepare) / seconds(plain);
}
// Two iterations, each fetching the archive once per side, already move about 1 GiB.
BENCHMARK(BM_PrepareA256MiBArtifact)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
