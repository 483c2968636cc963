// The optional GPU runtime package's checks against plain hashing of the same bytes:
// load_trusted_runtime_manifest of a fifteen-file manifest (size limit, strict reading,
// validation, canonical bytes, Ed25519) against SHA-256 of its text, and
// open_installed_runtime_package of a 256 MiB package against sha256_file of its files, and
// install_runtime_archive of a 128 MiB package archive against extracting the same archive with
// libzip alone. Each pair runs in one benchmark, and the counter "ratio" is the checked work's
// time over the plain one's.

#include <sodium.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/gpu_runtime/runtime_setup/runtime_archive.h"
#include "app/inference/runtime_package/installed_runtime_package.h"
#include "kivo-base/base64.h"
#include "kivo-base/sha256.h"
#include "kivo-base/uuid.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kivo::app::RuntimeManifest;

// Must stay at least as large as kRequiredRuntimeFiles, because package_files takes the required
// names first and would drop those past this count.
constexpr std::size_t kFileCount = 15;
// 256 MiB is 268,435,456 bytes, so the integer division by 15 gives files of 17,895,697 bytes
// each.
constexpr std::size_t kPackageBytes = 256u << 20;

// A fresh Ed25519 key pair for each benchmark. A manifest verifies only against the `trusted`
// entry of the same Signer that signed it, so each benchmark builds its key list from its own
// signer.
struct Signer {
  kivo::app::TrustedRuntimeKey trusted{"kivo-bench-signing-01", {}};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret{};
  Signer() {
    // sodium_init returns 1 when the library is already initialised, as happens from the second
    // Signer on, so only a negative result is a failure.
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(trusted.public_key.data(), secret.data());
  }
  // Call this last: the signature covers the manifest's canonical bytes, so a signed field changed
  // afterwards no longer matches it.
  void sign(RuntimeManifest& manifest) const {
    // The algorithm and key id are filled in and the value emptied before the canonical bytes are
    // taken, so signing again never depends on an earlier signature.
    manifest.signature = {"ed25519", trusted.key_id, ""};
    const std::string message = *kivo::app::canonical_runtime_manifest_bytes(manifest);
    std::string signature(crypto_sign_BYTES, '\0');
    // A detached signature has the fixed length crypto_sign_BYTES, so the string is sized
    // beforehand and no length is asked for.
    crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(), secret.data());
    manifest.signature.value = kivo::base::base64_encode(signature);
  }
};

// Name and content pairs held wholly in memory; manifest_for hashes the same strings that the
// benchmarks later write out or zip.
std::vector<std::pair<std::string, std::string>> package_files(std::size_t bytes_each) {
  std::vector<std::pair<std::string, std::string>> files;
  for (std::size_t i = 0; i < kFileCount; ++i) {
    // Past the required names the index becomes part of the name, so the filler names differ from
    // one another.
    std::string name = i < kivo::app::kRequiredRuntimeFiles.size() ? std::string(kivo::app::kRequiredRuntimeFiles[i])
                                                                    : "libcuda_part" + std::to_string(i) + ".so";
    // One letter per file, 'a' for the first to 'o' for the fifteenth, gives files of equal size
    // different hashes.
    std::string content(bytes_each, static_cast<char>('a' + i));
    files.emplace_back(std::move(name), std::move(content));
  }
  return files;
}

// Returns the manifest unsigned, so callers can still change fields before Signer::sign. Sizes and
// hashes come from the strings passed in, and the licence text must equal what is later stored as
// LICENSE.txt.
RuntimeManifest manifest_for(const std::vector<std::pair<std::string, std::string>>& files, const std::string& license) {
  RuntimeManifest m;
  m.schema_version = 1;
  m.package_id = "nvidia-cuda";
  m.package_version = "1.24.4-cu12-cudnn9.1";
  m.architecture = std::string(kivo::app::kRuntimeArchitecture);
  m.app_version_range = ">=1.2.0 <2.0.0";
  m.ort_version = "1.24.4";
  m.cuda_major = 12;
  m.cuda_minimum_minor = 8;
  m.cudnn_major = 9;
  m.providers = {"cpu", "cuda"};
  for (const auto& [name, content] : files) {
    // The last member names the licence entry below by its id; the two spellings have to agree.
    m.files.push_back({name, content.size(), kivo::base::sha256_hex(kivo::base::sha256(content)), "onnxruntime-mit"});
  }
  m.licenses = {{"onnxruntime-mit", "LICENSE.txt", license.size(), kivo::base::sha256_hex(kivo::base::sha256(license))}};
  // Only the archive benchmark replaces these two with the figures of a real archive, before it
  // signs.
  m.package_size_bytes = 1'000'000;
  m.package_sha256 = std::string(64, 'a');
  return m;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void BM_LoadTrustedManifest(benchmark::State& state) {
  const Signer signer;
  const std::vector<kivo::app::TrustedRuntimeKey> keys{signer.trusted};
  // Sixteen bytes per file are enough: contents enter the manifest only as a size and a hash, and
  // nothing is written to disk here.
  RuntimeManifest manifest = manifest_for(package_files(16), "licence");
  signer.sign(manifest);
  const std::string text = kivo::app::write_runtime_manifest(manifest);
  double load_s = 0;
  double hash_s = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto loaded = kivo::app::load_trusted_runtime_manifest(text, keys, std::nullopt);
    load_s += seconds_since(start);
    if (!loaded) state.SkipWithError(loaded.error().text().c_str());
    benchmark::DoNotOptimize(loaded);
    start = Clock::now();
    auto digest = kivo::base::sha256(text);
    hash_s += seconds_since(start);
    benchmark::DoNotOptimize(digest);
  }
  // A ratio of the summed times, so longer iterations weigh more than they would in a mean of
  // ratios.
  state.counters["ratio"] = load_s / hash_s;
  state.counters["manifest_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_LoadTrustedManifest);

void BM_OpenInstalledPackage(benchmark::State& state) {
  const Signer signer;
  const std::vector<kivo::app::TrustedRuntimeKey> keys{signer.trusted};
  const auto files = package_files(kPackageBytes / kFileCount);
  RuntimeManifest manifest = manifest_for(files, "licence");
  signer.sign(manifest);
  const fs::path root = fs::temp_directory_path() / ("kivo-runtime-bench-" + kivo::base::uuid_v4());
  // The version names the folder because the package is opened by root and version.
  const fs::path dir = root / manifest.package_version;
  fs::create_directories(dir / "linux-x64");
  fs::create_directories(dir / "licenses");
  std::ofstream(dir / "runtime-manifest.json", std::ios::binary) << kivo::app::write_runtime_manifest(manifest);
  std::ofstream(dir / "licenses" / "LICENSE.txt", std::ios::binary) << "licence";
  // Each temporary stream closes at the end of its statement, so the files are complete before
  // timing starts.
  for (const auto& [name, content] : files) std::ofstream(dir / "linux-x64" / name, std::ios::binary) << content;

  double open_s = 0;
  double hash_s = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto package = kivo::app::open_installed_runtime_package(root, manifest.package_version, keys);
    open_s += seconds_since(start);
    if (!package) state.SkipWithError(package.error().text().c_str());
    start = Clock::now();
    // Hashes the fifteen library files alone; the small manifest and licence are left out of the
    // plain side.
    for (const auto& [name, content] : files) benchmark::DoNotOptimize(kivo::base::sha256_file(dir / "linux-x64" / name));
    hash_s += seconds_since(start);
  }
  state.counters["ratio"] = open_s / hash_s;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageBytes));
  fs::remove_all(root);
}
BENCHMARK(BM_OpenInstalledPackage)->Unit(benchmark::kMillisecond)->Iterations(3);

// Every entry of the archive read through libzip into files of its own, nothing checked.
void extract_plainly(const fs::path& archive, const fs::path& into) {
  int error = 0;
  zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, &error);
  if (!zip) std::abort();
  std::vector<char> buffer(65'536);
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const fs::path target = into / zip_get_name(zip, static_cast<zip_uint64_t>(i), 0);
    // Entry names such as "linux-x64/..." carry a folder, which has to exist before the stream can
    // create the file.
    fs::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary);
    zip_file_t* entry = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0);
    // zip_fread gives 0 at the end of an entry and -1 on an error; either ends the loop.
    for (zip_int64_t got; (got = zip_fread(entry, buffer.data(), buffer.size())) > 0;) out.write(buffer.data(), got);
    zip_fclose(entry);
  }
  // Releases the archive without writing, as nothing in it was changed.
  zip_discard(zip);
}

void BM_InstallRuntimeArchive(benchmark::State& state) {
  constexpr std::size_t kArchiveBytes = 128u << 20;
  const Signer signer;
  const std::vector<kivo::app::TrustedRuntimeKey> keys{signer.trusted};
  // Library-like content: repeated runs with some variety, so deflate has work on both sides.
  auto files = package_files(kArchiveBytes / kFileCount);
  // Overwrites every 61st byte, before anything is hashed or zipped. In the first file, positions
  // 0, 61 and 122 become 0, 171 (427 & 255) and 86 (854 & 255); adding `f` shifts the values from
  // file to file.
  for (std::size_t f = 0; f < files.size(); ++f) {
    std::string& content = files[f].second;
    for (std::size_t i = 0; i < content.size(); i += 61) content[i] = static_cast<char>((i * 7 + f) & 0xff);
  }
  const fs::path root = fs::temp_directory_path() / ("kivo-runtime-bench-" + kivo::base::uuid_v4());
  const fs::path archive = root / "package.zip";
  fs::create_directories(root / "nvidia-cuda");
  {
    int error = 0;
    zip_t* zip = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    for (const auto& [name, content] : files) {
      // libzip doesn't copy these buffers and reads them only in zip_close, so `files` and
      // `license` must stay alive and unchanged until then.
      zip_file_add(zip, ("linux-x64/" + name).c_str(), zip_source_buffer(zip, content.data(), content.size(), 0), 0);
    }
    const std::string license = "licence";
    zip_file_add(zip, "licenses/LICENSE.txt", zip_source_buffer(zip, license.data(), license.size(), 0), 0);
    if (zip_close(zip) != 0) std::abort();
  }
  RuntimeManifest manifest = manifest_for(files, "licence");
  // The order matters: the closed archive supplies its size and hash, and the signature then
  // covers both.
  manifest.package_size_bytes = fs::file_size(archive);
  manifest.package_sha256 = kivo::base::sha256_hex(*kivo::base::sha256_file(archive));
  signer.sign(manifest);
  const std::string manifest_bytes = kivo::app::write_runtime_manifest(manifest);

  double install_s = 0;
  double plain_s = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    // The app version 1.4.0 lies inside the manifest's range, >=1.2.0 <2.0.0.
    auto installed = kivo::app::install_runtime_archive(root / "nvidia-cuda", archive, manifest_bytes, "1.4.0", keys);
    install_s += seconds_since(start);
    if (!installed) state.SkipWithError(installed.error().text().c_str());
    // Removed outside the timed spans, so each iteration installs into a folder without this
    // version; the archive sits one level up and survives.
    fs::remove_all(root / "nvidia-cuda" / manifest.package_version);
    start = Clock::now();
    extract_plainly(archive, root / "plain");
    plain_s += seconds_since(start);
    fs::remove_all(root / "plain");
  }
  state.counters["ratio"] = install_s / plain_s;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kArchiveBytes));
  fs::remove_all(root);
}
BENCHMARK(BM_InstallRuntimeArchive)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
