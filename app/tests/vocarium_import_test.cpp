// Imports from the outside catalogue: job ids and the workspace's clean-up, extraction of
// python-written and patched archives, preparation against a stand-in catalogue host and hub on
// 127.0.0.1, the checkpoint hand-out and the converted model's write-back, commit with a scripted
// probe, and cancel.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/library/vocarium_import/import_jobs.h"
#include "app/library/voice_library/voice_library.h"
#include "app/tests/https_download_server.h"
#include "kivo-base/json.h"
#include "kivo-base/sha256.h"
#include "kivo-base/uuid.h"
#include "kivo_test_paths.h"

namespace kivo::app::vocarium_import_test {
namespace {

namespace fs = std::filesystem;
using namespace kivo::app::vocarium;
using namespace std::chrono_literals;
using base::json::Value;

// The first twelve hex digits of this id, 0f1e2d3c4b5a, come back in the folder name of a
// committed voice, so the commit test's expected prefix has to change along with it.
const std::string kItem = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0";
const std::string kJob = "11111111-2222-4333-8444-555555555555";
// A revision is forty characters here. kConverter is lower case on purpose, because the write-back
// test sends forty upper-case C's as a near miss.
const std::string kRevision(40, 'a');
const std::string kConverter(40, 'c');
// 1797595200 is noon UTC on 18 December 2026, the createdAt text that the preparation test expects
// in job.json. Change one and the other has to follow.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'797'595'200));

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// content comparison, not as an exception.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
// Creates the parent folders and replaces an existing file. The stream is a temporary, so it is
// flushed and closed when the statement ends, and the bytes can be read as soon as this returns.
void write_all(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}
// Dates `path` `by` before `now`, which is to be a whole second: the file's times then say
// exactly that age, with no fraction lost to a second that turned meanwhile.
void age(const fs::path& path, std::chrono::seconds by, base::Clock::WallTime now) {
  // Both times are set, and AT_SYMLINK_NOFOLLOW dates a link itself, not its target. Without that
  // flag the clean-up test would leave its link looking new, and the link's survival would prove
  // nothing about links.
  const auto when = std::chrono::duration_cast<std::chrono::seconds>((now - by).time_since_epoch());
  struct timespec times[2] = {{when.count(), 0}, {when.count(), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// The archives of make_vocarium_archives.py, made once per process.
const fs::path& archives() {
  // A function-local static runs its initialiser once, so the first test that needs an archive
  // pays for the script. The process id in the name keeps test processes running side by side out
  // of each other's folder. The lambda returns a value, which rules out ASSERT and leaves EXPECT.
  static const fs::path folder = [] {
    const fs::path out = fs::temp_directory_path() / fmt::format("kivo-vocarium-archives-{}", ::getpid());
    const std::string command = fmt::format("python3 '{}' '{}'", KIVO_VOCARIUM_ARCHIVE_SCRIPT, out.string());
    EXPECT_EQ(std::system(command.c_str()), 0);
    return out;
  }();
  return folder;
}

// Builds a manifest without the network. Leaving out `model` and `index` gives a manifest that
// names no entries, as the local_inspection cases want. The artifact's size of 1 and its empty
// last field match no real archive, so this suits extraction and stored jobs but not a download;
// serve() fills in real values for that.
ImportManifest manifest_for(const std::string& evidence, std::optional<ImportArchiveEntry> model = {},
                            std::optional<ImportArchiveEntry> index = {}) {
  ImportManifest m;
  m.schema_version = 3;
  m.manifest_id = "22222222-2222-4333-8444-555555555555";
  m.catalog_id = kItem;
  m.model_slug = "alto";
  m.suggested_name = "Alto Two";
  m.source = ImportSource{"hugging_face", "maker/alto", kRevision, "https://web.test/models/alto",
                          "https://hub.test/maker/alto"};
  m.artifact = ImportArtifact{"https://hub.test/maker/alto/resolve/" + kRevision + "/alto.zip", "application/zip", 1, {}};
  m.archive = ImportArchive{"zip", std::move(model), std::move(index)};
  // The inspector text goes with the evidence: "verified" gets an outside inspector's name, and
  // other states get the local zip profile. The unsafe-archive test changes the same two fields
  // together.
  m.compatibility = ImportCompatibility{"kivo-live", "rvc-v2-pth-to-onnx-v1",
                                        evidence == "verified" ? "inspector 7" : "kivo-live-local-zip-v1", evidence};
  return m;
}

// Gives each test its own folder, manual clock and import state, with the outside effects replaced
// by recorders: progress goes to events_, waits to pauses_, and the model probe answers from
// probe_version_. Tests drive the import functions with state_ and services_, then look at the
// return code, the state and the disk. The lambdas capture `this`, so services_ must not outlive
// the fixture.
class ImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together make the folder unique among tests running at once. It is
    // emptied first because a run that died before TearDown may have left files under the same
    // name.
    root_ = fs::temp_directory_path() / fmt::format("kivo-vocarium-import-{}-{}", ::getpid(),
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "voices");
    services_.voices_dir = root_ / "voices";
    services_.voice_library_file = root_ / "voices.json";
    services_.clock = &clock_;
    services_.converter_revision = kConverter;
    services_.manifest.catalog_host = "cdn.test";
    services_.manifest.hosts = ImportHosts{.site_host = "web.test", .hub_host = "hub.test"};
    services_.hub_short_host = "voices.test";
    // Other events are dropped, so indexes into events_ count progress reports alone. The lock
    // covers the writing side; tests read events_ after the call under test has returned.
    services_.emit = [this](std::string event, Value payload) {
      std::lock_guard lock(events_mutex_);
      if (event == kImportProgressEvent) events_.push_back(std::move(payload));
    };
    // Records the wait and returns at once, so the retry tests can check the exact back-off
    // without spending the time.
    services_.pause = [this](std::chrono::milliseconds pause) { pauses_.push_back(pause); };
    // probe_version_ is read when the probe is called, not here, so a test can switch it to "v1"
    // between write-back and commit to make the same model incompatible.
    services_.probe = [this](const std::string&) -> std::expected<core::WorkerModelInfo, std::string> {
      return core::WorkerModelInfo{.sample_rate = 40'000, .is_half = false, .emb_channels = 768, .requires_f0 = true,
                                   .rvc_version = probe_version_, .input_style = "web", .input_count = 6,
                                   .output_count = 1};
    };
  }
  void TearDown() override {
    // The server goes first because its folder and the files it serves lie under root_, which is
    // deleted next.
    server_.reset();
    fs::remove_all(root_);
  }

  // `id` is used as spelled, so pass the hyphenated lower-case form; another spelling of the same
  // id would point at a folder that nothing creates.
  fs::path job_folder(const std::string& id = kJob) { return vocarium_import_jobs_root(services_.voices_dir) / id; }

  // A prepared job as preparation leaves it, without the network.
  void store_job(const std::string& id = kJob, bool with_index = true, std::string catalog_id = kItem) {
    // The recorded sizes must equal what is written: 5000 bytes of 'p' for the checkpoint and 11
    // for "index bytes". The hand-out test relies on this, since a checkpoint shortened to 5 bytes
    // is expected to be refused.
    const fs::path folder = job_folder(id);
    write_all(folder / "job.json", "{}");
    write_all(folder / "selected-model.pth", std::string(5000, 'p'));
    ImportJob job{.manifest = manifest_for("verified", ImportArchiveEntry{"voice/model.pth", 5000}),
                  .artifact_sha256 = std::string(64, 'a'),
                  .folder = folder,
                  .model = SelectedArchiveFile{folder / "selected-model.pth", "voice/model.pth", 5000},
                  .index = std::nullopt,
                  .converted = std::nullopt,
                  .created_at = clock_.now_wall()};
    job.manifest.catalog_id = std::move(catalog_id);
    if (with_index) {
      write_all(folder / "selected-model.index", "index bytes");
      job.index = SelectedArchiveFile{folder / "selected-model.index", "voice/added.index", 11};
    }
    // Goes in under the parsed id, so `id` must be valid. A job already stored under it is
    // replaced, which lets a test set up the same id again after a failed or finished commit.
    state_.jobs.insert_or_assign(*parse_import_job_id(id), std::move(job));
  }

  // Returns "ok" or the error code, so that success and failure can be compared in one expression.
  // `answer` is filled on success only.
  std::string_view write_back(const std::string& job, const std::string& body, std::string revision = kConverter,
                              std::string* answer = nullptr) {
    // One header name has capitals and the other has none, so a write-back succeeds only if the
    // lookup takes both spellings.
    std::vector<std::pair<std::string, std::string>> headers{{"X-Kivo-Import-Job-Id", job},
                                                             {"x-kivo-converter-revision", revision}};
    // An empty `job` stands for a request with no job header at all, which differs from a header
    // with a bad value. The erase relies on the job id being first in the list.
    if (job.empty()) headers.erase(headers.begin());
    auto written = write_import_onnx(state_, services_, headers, body);
    if (written && answer) *answer = *written;
    return written ? std::string_view("ok") : written.error();
  }

  fs::path root_;
  base::ManualClock clock_{kNow};
  ImportServices services_;
  ImportState state_;
  std::mutex events_mutex_;
  std::vector<Value> events_;
  std::vector<std::chrono::milliseconds> pauses_;
  std::string probe_version_ = "v2";
  std::unique_ptr<https_test_support::HttpsDownloadServer> server_;
};

// ---- Workspace ---------------------------------------------------------------------------------------

TEST_F(ImportTest, JobIdsInEveryFormNameOneFolder) {
  // Plain digits, braces, the urn form and the hyphenated form must all come back as kJob;
  // otherwise one job could be reached under several folder names.
  for (const std::string& form : {std::string("11111111222243338444555555555555"), "{" + kJob + "}",
                                  "urn:uuid:" + kJob, kJob}) {
    auto id = parse_import_job_id(form);
    ASSERT_TRUE(id.has_value()) << form;
    EXPECT_EQ(import_job_id_text(*id), kJob);
  }
  // The second entry has the right 32 digits but hyphens after the 8th, 15th and 20th, so counting
  // digits is not enough to accept an id.
  for (const std::string& bad : {kJob.substr(1), std::string("11111111-2222433-38444-555555555555"),
                                 std::string("abc"), std::string("")}) {
    EXPECT_EQ(parse_import_job_id(bad).error(), kImportJobInvalid) << bad;
  }
}

// None of these folders has an entry in state_.jobs, so what decides is name, kind and age. Those
// that must stay each break one condition: too young, a name that is no id, a link, a space in the
// staging name, or a file where a folder is expected.
TEST_F(ImportTest, TheCleanUpRemovesOnlyAbandonedWork) {
  const fs::path root = vocarium_import_jobs_root(services_.voices_dir);
  const fs::path young = root / "aaaaaaaa-2222-4333-8444-555555555555";
  const fs::path old_job = root / "bbbbbbbb-2222-4333-8444-555555555555";
  const fs::path not_a_job = root / "keep-me";
  const fs::path link = root / "cccccccc-2222-4333-8444-555555555555";
  const fs::path staging = services_.voices_dir / ".vocarium_x.installing";
  const fs::path spaced = services_.voices_dir / ".vocarium_x y.installing";
  const fs::path file_named = services_.voices_dir / ".vocarium_z.installing";
  // Everything is created before anything is dated, because adding entries to a folder renews its
  // modification time.
  for (const auto& folder : {young, old_job, not_a_job, staging, spaced}) fs::create_directories(folder);
  write_all(file_named, "file");
  fs::create_directory_symlink(not_a_job, link);
  // Wall time is the manual clock's; folders are dated relative to it.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // The manual clock is moved to the real time, cut to a whole second as age() requires. Ages are
  // then exact, and the one-second difference tested below means something.
  clock_.set_wall(now);
  // One second short of two hours: 7199 s must survive the first clean-up, and the same folder at
  // 7200 s must go in the second. The limit therefore includes the two-hour mark itself.
  age(young, 7199s, now);
  for (const auto& path : {old_job, not_a_job, staging, spaced, file_named, link}) age(path, 3h, now);
  age(not_a_job, 3h, now);
  clean_up_import_work(state_, services_);
  EXPECT_TRUE(fs::exists(young));
  EXPECT_FALSE(fs::exists(old_job));
  EXPECT_TRUE(fs::exists(not_a_job));
  EXPECT_TRUE(fs::is_symlink(link)) << "a link is no folder";
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_TRUE(fs::exists(spaced));
  EXPECT_TRUE(fs::exists(file_named));
  age(young, 7200s, now);
  clean_up_import_work(state_, services_);
  EXPECT_FALSE(fs::exists(young));
}

// Pins the limit from both sides. At exactly 3600 s the job survives a clean-up and its checkpoint
// can still be read; at 3601 s it is expired. Reading refuses it before a clean-up has run, and
// the clean-up then drops both the record and the folder.
TEST_F(ImportTest, JobsExpireAfterAnHour) {
  store_job();
  clock_.advance(3600s);
  clean_up_import_work(state_, services_);
  EXPECT_EQ(state_.jobs.size(), 1u);
  EXPECT_TRUE(read_import_checkpoint(state_, services_, kJob).has_value());
  clock_.advance(1s);
  EXPECT_EQ(read_import_checkpoint(state_, services_, kJob).error(), kImportJobExpired);
  clean_up_import_work(state_, services_);
  EXPECT_TRUE(state_.jobs.empty());
  EXPECT_FALSE(fs::exists(job_folder()));
}

TEST_F(ImportTest, StoragePreflight) {
  constexpr std::uint64_t kTen = 10'000'000'000ULL;
  std::optional<std::uint64_t> free;
  // Captures `free` by reference, so each later assignment changes what the next check sees.
  services_.free_space = [&](const fs::path&) { return free; };
  // 100 MiB beyond the needed ten billion bytes is still refused, whereas needed plus
  // kImportReserveBytes is just enough. The reserve comes on top of the size and the comparison
  // accepts equality.
  free = kTen + 100 * 1'048'576ULL;
  EXPECT_EQ(check_import_storage(services_, root_, kTen).error(), kImportDiskFull);
  free = kTen + kImportReserveBytes;
  EXPECT_TRUE(check_import_storage(services_, root_, kTen).has_value());
  // When the free space cannot be determined the check passes, so an unknown value does not block
  // an import.
  free.reset();
  EXPECT_TRUE(check_import_storage(services_, root_, kTen).has_value());
  EXPECT_TRUE(check_import_storage(services_, root_, 0).has_value());
  EXPECT_TRUE(write_file_durably(root_ / "a.json", "{}").has_value());
  EXPECT_EQ(read_all(root_ / "a.json"), "{}");
  // The parent folder is not created on the way, unlike in write_all(); a missing one is reported
  // as a storage error.
  EXPECT_EQ(write_file_durably(root_ / "missing" / "a.json", "{}").error(), kImportStorageUnavailable);
}

// ---- Extraction --------------------------------------------------------------------------------------

TEST_F(ImportTest, ArchivesAreInspectedBeforeAnythingIsTaken) {
  const auto local = manifest_for("local_inspection");
  const auto verified = manifest_for("verified", ImportArchiveEntry{"voice/model.pth", 5000},
                                     ImportArchiveEntry{"voice/added.index", 3000});
  struct Case {
    const char* archive;
    ImportManifest manifest;
    std::string_view code;  // empty: extracted
  };
  // The "good" rows show both ways in: a verified manifest has to match the archive, and a local
  // one names nothing and leaves the choice to the inspection. The same archive is refused when
  // the manifest omits its index, or gives the model 4999 bytes instead of 5000. With a local
  // manifest, a lone model without an index is accepted, but two candidates of either kind are
  // not.
  const Case cases[] = {
      {"good", verified, ""},
      {"good", local, ""},
      {"good", manifest_for("verified", ImportArchiveEntry{"voice/model.pth", 5000}), kImportArchiveInvalid},
      {"good", manifest_for("verified", ImportArchiveEntry{"voice/model.pth", 4999}, ImportArchiveEntry{"voice/added.index", 3000}),
       kImportArchiveInvalid},
      {"upper_model", manifest_for("verified", ImportArchiveEntry{"voice/model.pth", 5000}), kImportArchiveInvalid},
      {"model_only", local, ""},
      {"two_models", local, kImportArchiveInvalid},
      {"two_indexes", local, kImportArchiveInvalid},
      {"dup_case", local, kImportArchiveInvalid},
      {"dup_macosx", local, kImportArchiveInvalid},
      {"nested", local, kImportArchiveInvalid},
      {"link", local, kImportArchiveInvalid},
      {"mode_b000", local, kImportArchiveInvalid},
      {"bzip2", local, kImportArchiveInvalid},
      {"bomb", local, kImportArchiveInvalid},
      {"empty_pth", local, kImportArchiveInvalid},
      {"dotdot", local, kImportArchiveInvalid},
      {"absolute", local, kImportArchiveInvalid},
      {"bad_crc", local, kImportArchiveInvalid},
      {"overlap", local, kImportArchiveInvalid},
      {"zero", local, kImportArchiveInvalid},
      {"text", local, kImportArchiveInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    // Rows with the same archive share a folder, as does the extra call after the loop. The second
    // "good" row must therefore succeed although selected-model.pth is already there from the
    // first.
    const fs::path folder = root_ / "job" / c.archive;
    fs::create_directories(folder);
    auto extracted = extract_import_artifact(archives() / (std::string(c.archive) + ".zip"), folder, c.manifest);
    if (c.code.empty()) {
      ASSERT_TRUE(extracted.has_value()) << extracted.error();
      EXPECT_EQ(read_all(extracted->model.file).size(), extracted->model.size);
      EXPECT_EQ(extracted->model.file, folder / "selected-model.pth");
    } else {
      // Fatal, because asking for the error of an archive that was wrongly accepted would be
      // undefined.
      ASSERT_FALSE(extracted.has_value());
      EXPECT_EQ(extracted.error(), c.code);
    }
    // Nothing is ever written outside the job folder.
    EXPECT_FALSE(fs::exists(root_ / "job" / "evil.pth"));
    // Together with the check before it, this covers one and two levels above the extraction
    // folder, root_/job/<archive>.
    EXPECT_FALSE(fs::exists(root_ / "evil.pth"));
  }
  // A type code 0xB000 passes the inspection and fails before the model file is made.
  EXPECT_FALSE(fs::exists(root_ / "job" / "mode_b000" / "selected-model.pth"));
  // A CRC-32 failure is noticed after the file was partly written.
  EXPECT_TRUE(fs::exists(root_ / "job" / "bad_crc" / "selected-model.pth"));
  auto good = extract_import_artifact(archives() / "good.zip", root_ / "job" / "good", verified);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->index->entry, "voice/added.index");
  EXPECT_EQ(good->index->size, 3000u);
  // Nested archives are recognised by ending, whatever the case, and the whole ending has to
  // match: "a.zipx" is not taken for a zip.
  EXPECT_TRUE(is_nested_archive_name("A.TGZ"));
  EXPECT_FALSE(is_nested_archive_name("a.zipx"));
}

// ---- Preparation against the stand-in hosts -----------------------------------------------------------

class PrepareTest : public ImportTest {
 protected:
  // The catalogue host answers the item's manifest; the hub the artifact, `artifact_replies` (a
  // JSON list) or else a redirect to the storage host that serves `archive`.
  void serve(const std::string& archive = "good", std::string artifact_replies = "",
             const std::function<void(Value&)>& change = {}) {
    // Size and digest are computed from the archive's real bytes, so the manifest fits whichever
    // archive is served. A test that wants a mismatch alters the reply or uses `change`.
    const fs::path zip = archives() / (archive + ".zip");
    const std::string bytes = read_all(zip);
    Value m{{"schemaVersion", 3},
            {"manifestId", "22222222-2222-4333-8444-555555555555"},
            {"catalogId", kItem},
            {"modelSlug", "alto"},
            {"suggestedName", "Alto Two"},
            {"source",
             {{"provider", "hugging_face"}, {"repository", "maker/alto"}, {"revision", kRevision},
              {"pageUrl", "https://web.test/models/alto"}, {"canonicalUrl", "https://hub.test/maker/alto"}}},
            {"artifact",
             {{"url", "https://hub.test/maker/alto/resolve/" + kRevision + "/alto.zip"}, {"mediaType", "application/zip"},
              {"sizeBytes", bytes.size()}, {"sha256", base::sha256_hex(base::sha256(bytes))}}},
            {"archive",
             {{"format", "zip"},
              {"model", {{"path", "voice/model.pth"}, {"sizeBytes", 5000}}},
              {"index", {{"path", "voice/added.index"}, {"sizeBytes", 3000}}}}},
            {"compatibility",
             {{"target", "kivo-live"}, {"profile", "rvc-v2-pth-to-onnx-v1"}, {"inspectorVersion", "inspector 7"},
              {"evidenceState", "verified"}}}};
    // Runs after the defaults are in place and before the manifest is written, so it can both
    // replace and erase fields.
    if (change) change(m);
    write_all(root_ / "served" / "manifest.json", m.dump());
    if (artifact_replies.empty()) {
      artifact_replies = R"([{"status": 302, "headers": {"Location": "https://voices.test/store/alto.zip"}}])";
    }
    // Tests call serve() repeatedly. The new server is built while server_ still holds the old
    // one, so the two need different folders; the counter provides them.
    static int round = 0;
    server_ = std::make_unique<https_test_support::HttpsDownloadServer>(
        root_ / fmt::format("server{}", ++round),
        fmt::format(R"({{"/catalog/kivo-daze/v1/imports/{}.json": [{{"status": 200, "headers": {{"Content-Type": "application/json"}}, "body_file": "{}"}}],)"
                    R"("/maker/alto/resolve/{}/alto.zip": {},)"
                    R"("/store/alto.zip": [{{"status": 200, "body_file": "{}"}}]}})",
                    kItem, (root_ / "served" / "manifest.json").string(), kRevision, artifact_replies, zip.string()));
    // Has to be taken again from each new server, or the next preparation would go on using the
    // options of the one just replaced.
    services_.manifest.http = server_->client_options();
  }
  // Parses the answer so that tests can look at fields, and passes an error code through
  // unchanged.
  std::expected<Value, std::string_view> prepare(const std::string& job = kJob, const std::string& item = kItem) {
    auto prepared = prepare_import_job(state_, services_, item, job);
    if (!prepared) return std::unexpected(prepared.error());
    return *base::json::parse(*prepared);
  }
  // Counts exact path matches, so requests for the manifest and for the redirected download do not
  // blur the number of attempts at the artifact URL.
  std::size_t requests_for(std::string_view path) {
    std::size_t n = 0;
    for (const auto& p : server_->requests()) n += p == path ? 1 : 0;
    return n;
  }
};

TEST_F(PrepareTest, AJobIsDownloadedExtractedAndStored) {
  serve();
  // The id is sent in braces, yet the answer, the folder and job.json must carry the plain
  // hyphenated form.
  auto prepared = prepare("{" + std::string("11111111-2222-4333-8444-555555555555") + "}");
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  EXPECT_EQ(prepared->dump(),
            R"({"hasIndex":true,"jobId":"11111111-2222-4333-8444-555555555555","modelSizeBytes":5000,"suggestedName":"Alto Two"})");
  EXPECT_TRUE(fs::exists(job_folder() / "job.json"));
  EXPECT_TRUE(fs::exists(job_folder() / "selected-model.pth"));
  EXPECT_TRUE(fs::exists(job_folder() / "selected-model.index"));
  EXPECT_FALSE(fs::exists(job_folder() / "artifact.zip.downloading"));
  const Value record = *base::json::parse(read_all(job_folder() / "job.json"));
  EXPECT_EQ(record["createdAt"], "2026-12-18T12:00:00+00:00");
  EXPECT_EQ(record["jobId"], kJob);
  ASSERT_FALSE(events_.empty());
  EXPECT_EQ(events_.back()["stage"], "ready_to_convert");
  EXPECT_EQ(events_.front()["stage"], "downloading");
  // The last event is the change to ready_to_convert, so the one before it is where the download
  // must have reached 100.
  EXPECT_EQ(events_[events_.size() - 2]["percent"], 100);
  // The same job again, or a third one: busy.
  EXPECT_EQ(prepare().error(), kImportBusy);
  // With this one added the state holds two prepared jobs, and that is enough to refuse a new id.
  store_job("33333333-2222-4333-8444-555555555555");
  EXPECT_EQ(prepare("44444444-2222-4333-8444-555555555555").error(), kImportBusy);
}

TEST_F(PrepareTest, RequestAndCancellationChecks) {
  // No server is running yet. The ids and the cancellation mark must therefore be dealt with
  // before the network is needed.
  EXPECT_EQ(prepare(kJob, "not-an-id").error(), kImportInvalidRequest);
  EXPECT_EQ(prepare("x").error(), kImportJobInvalid);
  // The id is unknown at this point, so cancelling leaves a mark for a preparation still to come.
  // The next prepare() reports the cancellation and uses the mark up, which is why the one after
  // it goes through.
  ASSERT_TRUE(cancel_import_job(state_, kJob).has_value());
  EXPECT_EQ(prepare().error(), kImportCancelled);
  serve();
  EXPECT_TRUE(prepare().has_value()) << "the mark is gone";
  // No catalogue host: nothing is requested.
  services_.manifest.catalog_host.clear();
  EXPECT_EQ(prepare("55555555-2222-4333-8444-555555555555").error(), kImportManifestOffline);
}

TEST_F(PrepareTest, DownloadFailuresAreMappedAndRetried) {
  struct Case {
    const char* what;
    std::string replies;
    std::string_view code;
    std::size_t requests;
  };
  const std::string bytes = read_all(archives() / "good.zip");
  // A 503 is tried three times; the other failures end after one request. A redirect must stay on
  // https and lead to the storage host, so even the catalogue's own site is refused. The size rows
  // differ from the manifest by announced length or by bytes received. The digest row sends
  // exactly the right number of bytes, so the hash is all that can give it away.
  const Case cases[] = {
      {"503 three times", R"([{"status": 503}])", kImportDownloadOffline, 3},
      {"404", R"([{"status": 404}])", kImportDownloadRejected, 1},
      {"429", R"([{"status": 429}])", kImportRateLimited, 1},
      {"redirect to http", R"([{"status": 302, "headers": {"Location": "http://voices.test/store/alto.zip"}}])",
       kImportDownloadRejected, 1},
      {"redirect elsewhere", R"([{"status": 302, "headers": {"Location": "https://web.test/store/alto.zip"}}])",
       kImportDownloadRejected, 1},
      {"redirect to an address", R"([{"status": 302, "headers": {"Location": "https://127.1/store/alto.zip"}}])",
       kImportDownloadRejected, 1},
      {"announced one byte more",
       fmt::format(R"([{{"status": 200, "body": "x", "length": "{}"}}])", bytes.size() + 1), kImportArtifactMismatch, 1},
      {"unannounced one byte more",
       fmt::format(R"([{{"status": 200, "body": "{}", "length": null}}])", std::string(bytes.size() + 1, 'x')),
       kImportArtifactMismatch, 1},
      {"ends early", R"([{"status": 200, "body": "short", "length": null}])", kImportArtifactMismatch, 1},
      {"wrong digest", fmt::format(R"([{{"status": 200, "body": "{}"}}])", std::string(bytes.size(), 'x')),
       kImportArtifactMismatch, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared for each case, so the check after the loop sees the pauses of the last case alone.
    pauses_.clear();
    serve("good", c.replies);
    EXPECT_EQ(prepare().error(), c.code);
    EXPECT_EQ(requests_for("/maker/alto/resolve/" + kRevision + "/alto.zip"), c.requests);
    // A failed download must leave neither folder nor stored job. A leftover job would make the
    // next round, which uses the same id, answer busy instead of its own code.
    EXPECT_FALSE(fs::exists(job_folder()));
  }
  EXPECT_EQ(pauses_, (std::vector<std::chrono::milliseconds>{})) << "the last case pauses never";
  serve("good", R"([{"status": 503}])");
  pauses_.clear();
  EXPECT_EQ(prepare().error(), kImportDownloadOffline);
  // Three attempts have two gaps: 250 ms, then double that. Nothing is waited after the last
  // attempt.
  EXPECT_EQ(pauses_, (std::vector<std::chrono::milliseconds>{250ms, 500ms}));
  // Four redirects are followed, a fifth is refused.
  serve("good", R"([{"status": 302, "headers": {"Location": "/maker/alto/resolve/)" + kRevision + R"(/alto.zip"}}])");
  EXPECT_EQ(prepare().error(), kImportDownloadRejected);
  // The address redirects to itself, so the requests can be counted: the first one plus four
  // followed redirects make five, and the fifth redirect is not followed.
  EXPECT_EQ(requests_for("/maker/alto/resolve/" + kRevision + "/alto.zip"), 5u);
}

TEST_F(PrepareTest, UnsafeArchivesLeaveNothingBehind) {
  for (const char* archive : {"dotdot", "link", "bomb"}) {
    SCOPED_TRACE(archive);
    // Turns the manifest into a local inspection without digest or entries. The refusal must then
    // come from the archive's own content, not from a model path that the archive lacks.
    serve(archive, "", [](Value& m) {
      m["artifact"].erase("sha256");
      m["archive"].erase("model");
      m["archive"].erase("index");
      m["compatibility"]["evidenceState"] = "local_inspection";
      m["compatibility"]["inspectorVersion"] = "kivo-live-local-zip-v1";
    });
    EXPECT_EQ(prepare().error(), kImportArchiveInvalid);
    EXPECT_FALSE(fs::exists(job_folder()));
    // The voices folder is two levels above the job folder and the jobs root, checked next, is one
    // level above, so both depths of escape are looked at.
    EXPECT_FALSE(fs::exists(services_.voices_dir / "evil.pth"));
    EXPECT_FALSE(fs::exists(vocarium_import_jobs_root(services_.voices_dir) / "evil.pth"));
  }
}

TEST_F(PrepareTest, ProgressMovesInStepsOfTwo) {
  serve("good", "", [](Value& m) { m["artifact"]["sizeBytes"] = m["artifact"]["sizeBytes"]; });
  ASSERT_TRUE(prepare().has_value());
  // -2 marks that no percentage has been seen yet, so the first report may have any value.
  int last = -2;
  for (const Value& e : events_) {
    if (e["stage"] != "downloading") continue;
    const int percent = e["percent"].get<int>();
    // 100 is exempt from the step of two because the end must be reported even after 99. A run
    // such as 0, 2, 5, 100 passes; 0, 1 does not.
    EXPECT_TRUE(last == -2 || percent == 100 || percent >= last + 2) << percent << " after " << last;
    last = percent;
  }
  EXPECT_EQ(last, 100);
}

// ---- Hand-out and write-back -----------------------------------------------------------------------------

TEST_F(ImportTest, TheCheckpointIsHandedOutAndTheModelWrittenBack) {
  store_job();
  auto checkpoint = read_import_checkpoint(state_, services_, "11111111222243338444555555555555");
  ASSERT_TRUE(checkpoint.has_value());
  EXPECT_EQ(*checkpoint, std::string(5000, 'p'));
  const std::string body(1024, 'o');
  // The body is too short and the revision wrong as well, so getting the job code shows which
  // check comes first.
  EXPECT_EQ(write_back("", "short", "bad"), kImportJobInvalid) << "the job id is tested first";
  EXPECT_EQ(write_back("x", body), kImportJobInvalid);
  // The revision has to match character for character: a trailing space, other letter case,
  // surrounding quotes or an empty value are each refused.
  for (const std::string& revision : {kConverter + " ", std::string(40, 'C'), "\"" + kConverter + "\"", std::string()}) {
    EXPECT_EQ(write_back(kJob, body, revision), kImportConverterInvalid) << revision;
  }
  // One byte under the smallest body accepted; the 1024-byte body further down goes through.
  EXPECT_EQ(write_back(kJob, std::string(1023, 'o')), kImportConverterInvalid);
  EXPECT_EQ(write_back("99999999-2222-4333-8444-555555555555", body), kImportJobExpired);
  EXPECT_FALSE(fs::exists(job_folder("99999999-2222-4333-8444-555555555555")));
  // One byte less than body plus reserve, so the write is refused and must leave no partial file.
  // The lambda refers to `free`, and adding 1 below turns the same request into a success.
  std::uint64_t free = body.size() + kImportReserveBytes - 1;
  services_.free_space = [&](const fs::path&) { return std::optional(free); };
  EXPECT_EQ(write_back(kJob, body), kImportDiskFull);
  EXPECT_FALSE(fs::exists(job_folder() / "converted-model.onnx.writing"));
  free += 1;
  std::string answer;
  ASSERT_EQ(write_back(kJob, body, kConverter, &answer), "ok");
  EXPECT_EQ(answer, R"({"sizeBytes":1024,"sha256":")" + base::sha256_hex(base::sha256(body)) + R"("})");
  EXPECT_EQ(read_all(job_folder() / "converted-model.onnx"), body);
  // A converted model is accepted once. The second body has another length and content, so the
  // file check that follows would notice even a partial overwrite.
  EXPECT_EQ(write_back(kJob, std::string(2000, 'z')), kImportJobExpired);
  EXPECT_EQ(read_all(job_folder() / "converted-model.onnx"), body);
  EXPECT_TRUE(read_import_checkpoint(state_, services_, kJob).has_value()) << "still handed out after the write-back";
  // A shortened or deleted checkpoint.
  write_all(job_folder() / "selected-model.pth", "short");
  EXPECT_EQ(read_import_checkpoint(state_, services_, kJob).error(), kImportArchiveInvalid);
  fs::remove(job_folder() / "selected-model.pth");
  EXPECT_EQ(read_import_checkpoint(state_, services_, kJob).error(), kImportStorageUnavailable);
}

TEST_F(ImportTest, AWriteBackWhileAnotherIsInFlightIsRefused) {
  store_job();
  // Stands in for a second request that is halfway through writing, without needing threads.
  state_.writing.insert(*parse_import_job_id(kJob));
  EXPECT_EQ(write_back(kJob, std::string(1024, 'o')), kImportJobExpired);
  state_.writing.clear();
  EXPECT_EQ(write_back(kJob, std::string(1024, 'o')), "ok");
  // The mark must be gone after a successful write, or the id would stay blocked for later
  // write-backs.
  EXPECT_TRUE(state_.writing.empty());
}

// ---- Commit and cancel -------------------------------------------------------------------------------------

TEST_F(ImportTest, ACommittedJobBecomesALibraryVoice) {
  store_job();
  EXPECT_EQ(commit_import_job(state_, services_, "x", "").error(), kImportNameInvalid) << "the name is tested first";
  EXPECT_EQ(commit_import_job(state_, services_, kJob, "???").error(), kImportNameInvalid);
  EXPECT_EQ(commit_import_job(state_, services_, kJob, "Alto").error(), kImportJobExpired) << "before the write-back";
  const std::string body(2048, 'm');
  ASSERT_EQ(write_back(kJob, body), "ok");
  auto committed = commit_import_job(state_, services_, kJob, "Alto Two!");
  ASSERT_TRUE(committed.has_value()) << committed.error();
  const Value entry = *base::json::parse(*committed);
  const std::string id = entry["id"];
  EXPECT_TRUE(id.starts_with("vocarium_0f1e2d3c4b5a_"));
  // 9 characters for "vocarium_", 12 digits of the catalogue id, an underscore and 32 more make
  // 54.
  EXPECT_EQ(id.size(), 54u);
  EXPECT_EQ(entry["name"], "Alto Two");
  EXPECT_EQ(entry["source"], "vocarium_catalog");
  EXPECT_EQ(entry["modelPath"], id + "/model.onnx");
  EXPECT_EQ(entry["indexPath"], id + "/model.index");
  EXPECT_EQ(entry["rvcVersion"], "v2");
  EXPECT_TRUE(entry["createdAt"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(read_all(services_.voices_dir / id / "model.onnx"), body);
  EXPECT_EQ(read_all(services_.voices_dir / id / "model.index"), "index bytes");
  const Value provenance = *base::json::parse(read_all(services_.voices_dir / id / "vocarium-provenance.json"));
  EXPECT_EQ(provenance["source"], "web.test");
  EXPECT_EQ(provenance["converterRevision"], kConverter);
  EXPECT_EQ(provenance["selectedIndexPath"], "voice/added.index");
  EXPECT_EQ(provenance["convertedOnnxSha256"], base::sha256_hex(base::sha256(body)));
  // Compared as raw text, because parsing would hide the two-space indentation and the order of
  // the fields.
  EXPECT_TRUE(read_all(services_.voices_dir / id / "vocarium-provenance.json").starts_with("{\n  \"schemaVersion\": 1,\n  \"source\""));
  // Committing uses the job up: its folder goes, and a second commit of the same id finds it
  // expired.
  EXPECT_FALSE(fs::exists(job_folder()));
  const VoiceLibrary library = load_voice_library(services_.voice_library_file);
  ASSERT_EQ(library.voices.size(), 1u);
  EXPECT_EQ(library.voices[0].id, id);
  EXPECT_EQ(commit_import_job(state_, services_, kJob, "Alto").error(), kImportJobExpired);
}

TEST_F(ImportTest, CommitFailuresRemoveTheirWork) {
  // A probe that reads "v1".
  store_job();
  ASSERT_EQ(write_back(kJob, std::string(2048, 'm')), "ok");
  // The model was written back correctly, so the probe's answer alone makes the commit fail. That
  // failure is final: the job is removed, and a retry reports it as expired.
  probe_version_ = "v1";
  EXPECT_EQ(commit_import_job(state_, services_, kJob, "Alto").error(), kImportModelIncompatible);
  EXPECT_FALSE(fs::exists(job_folder()));
  EXPECT_EQ(commit_import_job(state_, services_, kJob, "Alto").error(), kImportJobExpired);
  // A converted model changed on disk after its write-back.
  probe_version_ = "v2";
  store_job(kJob, false);
  ASSERT_EQ(write_back(kJob, std::string(2048, 'm')), "ok");
  // Same length, other content, so a size check would miss the change; the digest taken at the
  // write-back has to be compared again.
  write_all(job_folder() / "converted-model.onnx", std::string(2048, 'n'));
  EXPECT_EQ(commit_import_job(state_, services_, kJob, "Alto").error(), kImportArtifactMismatch);
  EXPECT_TRUE(fs::is_empty(services_.voices_dir / "_vocarium_import_jobs"));
  // Besides the jobs folder nothing may remain among the voices, neither a staging folder nor a
  // half-installed voice.
  for (const auto& e : fs::directory_iterator(services_.voices_dir)) {
    EXPECT_EQ(e.path().filename(), "_vocarium_import_jobs");
  }
  // voices.json that cannot be saved.
  store_job(kJob, false);
  ASSERT_EQ(write_back(kJob, std::string(2048, 'm')), "ok");
  // A non-empty folder in the place of voices.json cannot be replaced by a file, so saving the
  // library fails at the very end of the commit. The voice folder must then be taken back, or it
  // would lie there without a library entry.
  fs::create_directories(services_.voice_library_file / "blocked");
  EXPECT_EQ(commit_import_job(state_, services_, kJob, "Alto").error(), kImportLibrarySaveFailed);
  for (const auto& e : fs::directory_iterator(services_.voices_dir)) {
    EXPECT_EQ(e.path().filename(), "_vocarium_import_jobs");
  }
}

TEST_F(ImportTest, VoiceFolderNamesComeFromEveryCatalogueIdForm) {
  struct Case {
    std::string catalog_id;
    std::string prefix;
  };
  // The prefix is the first twelve digits once braces, urn prefix and hyphens are gone, with
  // letter case kept as the manifest had it: 0F1e2d3c-4b5a gives 0F1e2d3c4b5a.
  const Case cases[] = {
      {"0F1E2D3C4B5A49788796A5B4C3D2E1F0", "vocarium_0F1E2D3C4B5A_"},
      {"0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0", "vocarium_0f1e2d3c4b5a_"},
      {"{0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0}", "vocarium_0f1e2d3c4b5a_"},
      {"URN:uuid:0F1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0", "vocarium_0F1e2d3c4b5a_"},
  };
  for (const Case& c : cases) {
    // Each commit uses the job up, so the same id can be stored again. The voices stay installed,
    // though: the second and third rows share a prefix and need the rest of the id to tell their
    // folders apart, and the repeated name "Alto" must not be refused.
    store_job(kJob, false, c.catalog_id);
    ASSERT_EQ(write_back(kJob, std::string(2048, 'm')), "ok");
    auto committed = commit_import_job(state_, services_, kJob, "Alto");
    ASSERT_TRUE(committed.has_value()) << c.catalog_id;
    const std::string id = (*base::json::parse(*committed))["id"];
    EXPECT_TRUE(id.starts_with(c.prefix)) << id;
    EXPECT_EQ(id.size(), 54u);
  }
}

TEST_F(ImportTest, CancelRemovesPreparedJobsAndMarksOthers) {
  EXPECT_EQ(cancel_import_job(state_, "abc").error(), kImportJobInvalid);
  // A malformed id must not leave a mark.
  EXPECT_TRUE(state_.cancelled.empty());
  store_job();
  // Well past the one-hour expiry, yet cancelling still removes the record and the folder. Since a
  // prepared job was found, no mark is left for a later preparation.
  clock_.advance(2h);
  ASSERT_TRUE(cancel_import_job(state_, "11111111222243338444555555555555").has_value());
  EXPECT_TRUE(state_.jobs.empty());
  EXPECT_FALSE(fs::exists(job_folder()));
  EXPECT_TRUE(state_.cancelled.empty());
  // Sixteen unknown ids leave sixteen marks. The seventeenth finds the set full, which empties it
  // before the new mark goes in, hence a size of 1 and not 17; the older cancellations are
  // forgotten.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(cancel_import_job(state_, fmt::format("{:08x}-0000-4000-8000-000000000000", i)).has_value());
  EXPECT_EQ(state_.cancelled.size(), 16u);
  ASSERT_TRUE(cancel_import_job(state_, "ffffffff-0000-4000-8000-000000000000").has_value());
  EXPECT_EQ(state_.cancelled.size(), 1u);
}

}  // namespace
}  // namespace kivo::app::vocarium_import_test
