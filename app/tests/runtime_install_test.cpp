// Installing the optional runtime: the one running operation with its stage and cancellation,
// the download's address, header, redirect, size and time rules against a local HTTPS server, and
// the whole install with its state changes, events and clean-up.

#include "app/gpu_runtime/runtime_setup/runtime_install.h"

#include <zip.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/tests/config_test_support.h"
#include "app/tests/https_download_server.h"
#include "app/tests/runtime_archive_test_support.h"
#include "kivo-base/poison_mutex.h"

namespace kivo::app::runtime_install_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Code = RuntimeDistributionError::Code;
using https_test_support::HttpsDownloadServer;

// Tests the install from the inside out: the coordinators that let one operation run at a time,
// then the address and header rules as plain calls, then single downloads, and last
// install_optional_runtime as a whole. The local server follows a JSON script of paths and
// replies, and the transport built from its client options leads requests for cdn.test to it.
// RuntimeServerTest supplies server and transport; RuntimeInstallTest adds signed packages, the
// state record and an event log. In the cancel tests a progress event is the signal that the
// download has got far enough to be stopped.
const std::string kVersion = "1.24.4-cu12-cudnn9.1";
// Written out in full, so the address test compares the composed URLs with text that the same code
// did not build. The version in both paths has to change together with kVersion.
const std::string kManifestPath = "/optional-runtimes/nvidia-cuda/1.24.4-cu12-cudnn9.1/linux-x64/runtime-manifest.json";
const std::string kArchivePath =
    "/optional-runtimes/nvidia-cuda/1.24.4-cu12-cudnn9.1/linux-x64/optional-nvidia-runtime-1.24.4-cu12-cudnn9.1-linux-x64.zip";
// The tampering test alters the third file; "cuda provider" and its replacement both have 13
// characters.
const std::vector<std::pair<std::string, std::string>> kFiles{
    {"libonnxruntime.so", "onnx runtime library"},
    {"libonnxruntime_providers_shared.so", "shared provider"},
    {"libonnxruntime_providers_cuda.so", "cuda provider"},
};
const std::string kLicense = "MIT licence text";

RuntimeDistributionError err(Code code, bool retryable) { return {code, retryable}; }

// toupper is undefined for negative values other than EOF, and a plain char can be negative, hence
// the cast to unsigned char first.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(RuntimeOperationsTest, OneOperationAtATime) {
  RuntimeDistributionCoordinator coordinator;
  RuntimeMutationCoordinator mutation;
  // The guard is the caller's handle and the coordinator keeps the record of the running
  // operation. A stage set through the guard is read back from the coordinator below.
  auto download = begin_runtime_operation(coordinator, &mutation, kVersion, RuntimeOperation::distribution,
                                          RuntimeStage::downloading_manifest);
  ASSERT_TRUE(download);
  // A preparation meanwhile is refused and the download goes on.
  auto preparation = begin_runtime_operation(coordinator, &mutation, kVersion, RuntimeOperation::preparation,
                                             RuntimeStage::resolving_device);
  ASSERT_FALSE(preparation);
  EXPECT_EQ(preparation.error(), err(Code::ALREADY_RUNNING, true));
  download->set_stage(RuntimeStage::downloading_archive);
  EXPECT_EQ(runtime_operation_snapshot(coordinator)->stage, RuntimeStage::downloading_archive);

  // A late stage change or finish of an ended operation touches nothing, also after another began.
  RuntimeOperationGuard ended = std::move(*download);
  // The id is kept because it is what links a guard to its record once the operation has ended.
  const std::string ended_id = ended.operation_id();
  ended.finish();
  EXPECT_FALSE(runtime_operation_snapshot(coordinator));
  auto removal = begin_maintenance_operation(coordinator, &mutation, kVersion, RuntimeStage::scheduling_removal);
  ASSERT_TRUE(removal);
  // A guard made by hand with the ended operation's id and an unrelated stop source, as a late
  // worker might hold. If it went by the coordinator alone, its finish would end the removal that
  // now runs.
  RuntimeOperationGuard stale(coordinator, std::stop_source(), ended_id);
  stale.set_stage(RuntimeStage::installing);
  stale.finish();
  const auto running = runtime_operation_snapshot(coordinator);
  ASSERT_TRUE(running);
  EXPECT_EQ(running->operation, RuntimeOperation::maintenance);
  EXPECT_EQ(running->stage, RuntimeStage::scheduling_removal);

  // The cancel raises the running record's token only.
  EXPECT_TRUE(cancel_optional_runtime_operation(coordinator));
  // A cancel merely raises the request. The operation stays registered until finish, and from then
  // on a cancel returns false because nothing is left to stop.
  EXPECT_TRUE(removal->cancelled());
  removal->finish();
  EXPECT_FALSE(cancel_optional_runtime_operation(coordinator));

  // A maintenance version that is no safe folder name is an invalid state.
  EXPECT_EQ(begin_maintenance_operation(coordinator, &mutation, "../x", RuntimeStage::verifying_repair).error(),
            (MaintenanceFailure{false, RuntimeMaintenanceCode::InvalidState}));
}

TEST(RuntimeOperationsTest, MutationsAndUsersExcludeEachOther) {
  RuntimeDistributionCoordinator coordinator;
  RuntimeMutationCoordinator mutation;
  // The lock from hold is a temporary that ends with the statement. Kept in a named variable, it
  // would still be held when try_begin_mutation needs the same mutex.
  hold(mutation.inner)->users = 1;
  EXPECT_EQ(try_begin_mutation(mutation).error(), (MaintenanceFailure{true, RuntimeMaintenanceCode::AlreadyRunning}));
  hold(mutation.inner)->users = 0;
  auto change = try_begin_mutation(mutation);
  ASSERT_TRUE(change);
  // The first mutation is still open, so a second one is refused even though there are no users.
  EXPECT_FALSE(try_begin_mutation(mutation));
  // While a mutation (the start-up pass) runs, no install, preparation or removal may begin.
  EXPECT_EQ(begin_runtime_operation(coordinator, &mutation, kVersion, RuntimeOperation::distribution,
                                    RuntimeStage::downloading_manifest)
                .error(),
            err(Code::ALREADY_RUNNING, true));
  // Clears the changing flag, without which the last begin would be refused like the one above.
  end_mutation(*change);
  EXPECT_FALSE(hold(mutation.inner)->changing);
  EXPECT_TRUE(begin_runtime_operation(coordinator, &mutation, kVersion, RuntimeOperation::distribution,
                                      RuntimeStage::downloading_manifest));
}

TEST(RuntimeDistributionTest, Addresses) {
  auto urls = runtime_distribution_urls(1, "downloads.example");
  ASSERT_TRUE(urls);
  EXPECT_EQ(urls->package_version, kVersion);
  EXPECT_EQ(distribution_url_text(urls->manifest_url), "https://downloads.example" + kManifestPath);
  EXPECT_EQ(distribution_url_text(urls->archive_url), "https://downloads.example" + kArchivePath);
  // With no usable package or no host there is no address to ask, so both refusals are final, not
  // retryable.
  EXPECT_EQ(runtime_distribution_urls(0, "downloads.example").error(), err(Code::UNAVAILABLE, false));
  EXPECT_EQ(runtime_distribution_urls(1, "").error(), err(Code::UNAVAILABLE, false));
  // This build names no host by default.
  EXPECT_EQ(runtime_download_host(), "");
  // An address needs https, a host name and not an IP literal, no user part, no query and no
  // fragment. A port is allowed. The suffix is matched without regard to case:
  // RUNTIME-MANIFEST.JSON passes for .json, m.zip does not.
  const struct {
    const char* url;
    bool accepted;
  } cases[] = {
      {"https://h.example/a/runtime-manifest.json", true},
      {"https://h.example/a/RUNTIME-MANIFEST.JSON", true},
      {"https://h.example:8443/a/m.json", true},
      {"http://h.example/a/m.json", false},
      {"https://127.0.0.1/a/m.json", false},
      {"https://[::1]/a/m.json", false},
      {"https://user@h.example/a/m.json", false},
      {"https://user:pw@h.example/a/m.json", false},
      {"https://h.example/a/m.json?x=1", false},
      {"https://h.example/a/m.json#top", false},
      {"https://h.example/a/m.zip", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_distribution_url(c.url, ".json").has_value(), c.accepted) << c.url;
  }
}

TEST(RuntimeDistributionTest, HeaderRules) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // A missing header is accepted with no length. Names are matched without regard to case, and a
  // repeated header is refused even when both values agree. 18446744073709551615 is 2^64 - 1 and
  // still fits; one more does not.
  const struct {
    const char* name;
    Headers headers;
    bool accepted;
    std::optional<std::uint64_t> length;
  } lengths[] = {
      {"absent", {}, true, std::nullopt},
      {"plain", {{"Content-Length", "42"}}, true, 42},
      {"a plus sign", {{"content-length", "+42"}}, true, 42},
      {"a leading space", {{"Content-Length", " 42"}}, false, std::nullopt},
      {"a space inside", {{"Content-Length", "4 2"}}, false, std::nullopt},
      {"only a sign", {{"Content-Length", "+"}}, false, std::nullopt},
      {"negative", {{"Content-Length", "-1"}}, false, std::nullopt},
      {"empty", {{"Content-Length", ""}}, false, std::nullopt},
      {"twice", {{"Content-Length", "42"}, {"Content-Length", "42"}}, false, std::nullopt},
      {"past 64 bits", {{"Content-Length", "18446744073709551616"}}, false, std::nullopt},
      {"the largest", {{"Content-Length", "18446744073709551615"}}, true, 18446744073709551615ull},
  };
  for (const auto& c : lengths) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_content_length(c.headers);
    ASSERT_EQ(parsed.has_value(), c.accepted);
    if (parsed) {
      // Compares optionals, so an absent header must come back empty and not as 0, which would be
      // a stated length.
      EXPECT_EQ(*parsed, c.length);
    } else {
      EXPECT_EQ(parsed.error(), err(Code::DOWNLOAD_REJECTED, false));
    }
  }
  // No header or a single identity passes, with case ignored and blanks around it trimmed. A
  // control character is not trimmed, and two headers are refused although both say identity.
  const struct {
    Headers headers;
    bool accepted;
  } encodings[] = {
      {{}, true},
      {{{"Content-Encoding", "identity"}}, true},
      {{{"Content-Encoding", " Identity\t"}}, true},
      {{{"Content-Encoding", "gzip"}}, false},
      {{{"Content-Encoding", "identity"}, {"Content-Encoding", "identity"}}, false},
      {{{"Content-Encoding", "identity\x01"}}, false},
  };
  for (const auto& c : encodings) EXPECT_EQ(check_identity_content_encoding(c.headers).has_value(), c.accepted);
  // 5 of 10 gives 50, more than the total is capped at 100, and a total of 0 gives 0 where a plain
  // division would fail.
  EXPECT_EQ(runtime_download_percent(5, 10), 50u);
  EXPECT_EQ(runtime_download_percent(11, 10), 100u);
  EXPECT_EQ(runtime_download_percent(1, 0), 0u);
  // Multiplying by 100 would pass 64 bits, so the product stays at UINT64_MAX; divided by
  // UINT64_MAX that gives 1, not 100.
  EXPECT_EQ(runtime_download_percent(UINT64_MAX, UINT64_MAX), 1u);  // the product saturates first
}

class RuntimeServerTest : public testing::TempFolderTest {
 protected:
  void serve(const std::string& script) { server_ = std::make_unique<HttpsDownloadServer>(folder_ / "server", script); }
  // Reads server_, so serve has to be called first. The 1,500 ms limit lets the stall cases end
  // quickly; a test that means to cancel a stalled body raises it.
  RuntimeDownloadTransport transport() const {
    RuntimeDownloadTransport t;
    t.client = server_->client_options();
    t.limits.read_stall = 1500ms;
    return t;
  }
  static base::Url at(const std::string& path) { return *base::parse_url("https://cdn.test" + path); }
  std::unique_ptr<HttpsDownloadServer> server_;
};

TEST_F(RuntimeServerTest, ManifestFetchOutcomes) {
  const std::string big = (folder_ / "big.bin").string();
  // One byte more than 1 MiB. /too-long states that length and can be refused from its header,
  // while /grows sends the bytes with no length, so the limit has to be kept while reading as
  // well.
  testing::write_bytes(big, std::string(1'048'577, 'x'));
  const std::string fine = (folder_ / "fine.bin").string();
  testing::write_bytes(fine, std::string(42, 'm'));
  // /r1 reaches /ok in three redirects, and /r0 puts a fourth in front. A list with one reply
  // answers repeated requests: /ok is fetched directly and again through /r1.
  serve(R"({
    "/503": [{"status": 503}], "/403": [{"status": 403}], "/404": [{"status": 404}],
    "/ok": [{"status": 200, "body": "{}"}],
    "/r1": [{"status": 302, "headers": {"Location": "/r2"}}],
    "/r2": [{"status": 302, "headers": {"Location": "/r3"}}],
    "/r3": [{"status": 302, "headers": {"Location": "/ok"}}],
    "/r0": [{"status": 302, "headers": {"Location": "/r1"}}],
    "/other-host": [{"status": 302, "headers": {"Location": "https://web.test/ok"}}],
    "/plain-http": [{"status": 302, "headers": {"Location": "http://cdn.test/ok"}}],
    "/with-query": [{"status": 302, "headers": {"Location": "/ok?x=1"}}],
    "/zero": [{"status": 200, "body": "", "length": "0"}],
    "/too-long": [{"status": 200, "body": "{}", "length": "1048577"}],
    "/grows": [{"status": 200, "body_file": ")" + big + R"(", "length": null}],
    "/plus": [{"status": 200, "body_file": ")" + fine + R"(", "length": "+42"}],
    "/gzip": [{"status": 200, "body": "{}", "headers": {"Content-Encoding": "gzip"}}],
    "/Identity": [{"status": 200, "body": "{}", "headers": {"Content-Encoding": "Identity"}}],
    "/stall": [{"status": 200, "body": "0123456789", "stall_after": 4}]
  })");
  // 503 and 404 may be tried again, 403 may not. A redirect to another host, to plain http or to
  // an address with a query is not followed. A reply that breaks the size or encoding rules is
  // rejected for good, whereas /stall, which sends 4 of its 10 bytes and then nothing, counts as a
  // network fault and is retryable.
  const struct {
    const char* path;
    std::optional<RuntimeDistributionError> error;
  } cases[] = {
      {"/ok", std::nullopt},
      {"/503", err(Code::DOWNLOAD_UNAVAILABLE, true)},
      {"/404", err(Code::DOWNLOAD_UNAVAILABLE, true)},
      {"/403", err(Code::DOWNLOAD_UNAVAILABLE, false)},
      {"/r1", std::nullopt},                                  // three redirects are followed
      {"/r0", err(Code::DOWNLOAD_UNAVAILABLE, false)},        // the fourth is not
      {"/other-host", err(Code::DOWNLOAD_UNAVAILABLE, false)},
      {"/plain-http", err(Code::DOWNLOAD_UNAVAILABLE, false)},
      {"/with-query", err(Code::DOWNLOAD_UNAVAILABLE, false)},
      {"/zero", err(Code::DOWNLOAD_REJECTED, false)},
      {"/too-long", err(Code::DOWNLOAD_REJECTED, false)},
      {"/grows", err(Code::DOWNLOAD_REJECTED, false)},
      {"/plus", std::nullopt},
      {"/gzip", err(Code::DOWNLOAD_REJECTED, false)},
      {"/Identity", std::nullopt},
      {"/stall", err(Code::NETWORK_UNAVAILABLE, true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto fetched = fetch_runtime_manifest(transport(), at(c.path), {});
    // The message is built when the expectation fails, which includes a success that was not
    // expected; error() has no value then, hence the conditional.
    ASSERT_EQ(fetched.has_value(), !c.error) << (fetched ? "" : std::string(fetched.error().code_name()));
    if (c.error) {
      EXPECT_EQ(fetched.error(), *c.error);
    }
  }
  // A cancel raised before the request sends nothing.
  std::stop_source cancelled;
  cancelled.request_stop();
  // The cases above have already made requests, so the count is compared with its value here and
  // not with zero.
  const auto before = server_->requests().size();
  EXPECT_EQ(fetch_runtime_manifest(transport(), at("/ok"), cancelled.get_token()).error(), err(Code::CANCELLED, true));
  EXPECT_EQ(server_->requests().size(), before);
}

TEST_F(RuntimeServerTest, ArchiveDownloadOutcomes) {
  const std::string body(100'000, 'a');
  const std::string sha = base::sha256_hex(base::sha256(body));
  const std::string file = (folder_ / "archive.bin").string();
  testing::write_bytes(file, body);
  const std::string short_file = (folder_ / "short.bin").string();
  // 99,999 bytes, served under a stated length of 100,000.
  testing::write_bytes(short_file, body.substr(1));
  // The caller expects 100,000 bytes from each path. /one-more has exactly that body but states
  // 100,001, so it is refused for its header; /no-length has the right body too and is refused for
  // stating nothing.
  serve(R"({
    "/ok": [{"status": 200, "body_file": ")" + file + R"("}],
    "/no-length": [{"status": 200, "body_file": ")" + file + R"(", "length": null}],
    "/one-more": [{"status": 200, "body_file": ")" + file + R"(", "length": "100001"}],
    "/one-less": [{"status": 200, "body_file": ")" + short_file + R"(", "length": "100000"}],
    "/stall": [{"status": 200, "body_file": ")" + file + R"(", "stall_after": 1000}]
  })");
  RuntimeDistributionCoordinator coordinator;
  std::mutex events_mutex;
  std::vector<std::uint64_t> percents;
  // The lock keeps percents whole should the download call the sink from a thread other than the
  // test's.
  const RuntimeEventSink emit = [&](std::string_view event, base::json::Value payload) {
    EXPECT_EQ(event, "optional-runtime-download-progress");
    std::lock_guard lock(events_mutex);
    percents.push_back(payload["percent"].get<std::uint64_t>());
  };
  int n = 0;
  // The guard lives for one call, so the next download finds no operation running. The counter
  // gives each call a target that does not exist yet, because a download refuses to write over a
  // file.
  auto download = [&](const std::string& path, std::string_view digest, std::stop_source cancel = {}) {
    auto guard = begin_runtime_operation(coordinator, nullptr, kVersion, RuntimeOperation::distribution,
                                         RuntimeStage::downloading_archive);
    EXPECT_TRUE(guard);
    if (cancel.stop_requested()) cancel_optional_runtime_operation(coordinator);
    const fs::path target = folder_ / ("target-" + std::to_string(++n));
    return std::make_pair(download_runtime_archive(transport(), at(path), *guard, target, body.size(), digest, emit),
                          target);
  };
  {
    // The digest is passed in capitals and must match all the same.
    auto [done, target] = download("/ok", upper(sha));
    ASSERT_TRUE(done) << done.error().code_name();
    EXPECT_EQ(testing::read_bytes(target), body);
    // One event per percent step, rising to 100.
    EXPECT_EQ(percents.back(), 100u);
    // Sorted and without equal neighbours together mean strictly rising: 1, 1, 2 would pass the
    // first check and fail the second.
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    EXPECT_EQ(std::adjacent_find(percents.begin(), percents.end()), percents.end());
  }
  // percents goes on growing through these downloads, which is why its checks come before them.
  // The /ok case gets the complete body under a well-formed digest of other content, so the digest
  // alone refuses it.
  const struct {
    const char* path;
    std::string digest;
    RuntimeDistributionError error;
  } failures[] = {
      {"/no-length", sha, err(Code::DOWNLOAD_REJECTED, false)},
      {"/one-more", sha, err(Code::DOWNLOAD_REJECTED, false)},
      // libcurl ends a body shorter than its Content-Length as a failed transfer itself.
      {"/one-less", sha, err(Code::NETWORK_UNAVAILABLE, true)},
      {"/ok", std::string(64, '0'), err(Code::DOWNLOAD_REJECTED, false)},
      {"/stall", sha, err(Code::NETWORK_UNAVAILABLE, true)},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.path);
    auto [done, target] = download(c.path, c.digest);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.error) << done.error().code_name();
  }
  {
    SCOPED_TRACE("the target exists: files are created new");
    auto guard = begin_runtime_operation(coordinator, nullptr, kVersion, RuntimeOperation::distribution,
                                         RuntimeStage::downloading_archive);
    // A file already in the way is reported as a storage failure, though the server would have
    // sent a good archive.
    testing::write_bytes(folder_ / "taken", "x");
    EXPECT_EQ(download_runtime_archive(transport(), at("/ok"), *guard, folder_ / "taken", body.size(), sha, emit).error(),
              err(Code::STORAGE_FAILURE, true));
  }
  {
    SCOPED_TRACE("cancelled while waiting for the next piece");
    auto guard = begin_runtime_operation(coordinator, nullptr, kVersion, RuntimeOperation::distribution,
                                         RuntimeStage::downloading_archive);
    // The first piece's progress event: from then on the server holds the rest back.
    std::mutex piece_mutex;
    std::condition_variable piece_came;
    // The event may come before the canceller begins to wait, and a notification with no one
    // waiting is lost. The flag records it, and the wait tests the flag first.
    bool has_piece = false;
    const RuntimeEventSink on_piece = [&](std::string_view event, base::json::Value) {
      EXPECT_EQ(event, "optional-runtime-download-progress");
      {
        std::lock_guard lock(piece_mutex);
        has_piece = true;
      }
      piece_came.notify_all();
    };
    // The download blocks the test's thread, so the cancel has to come from another. Declared
    // after the mutex, condition variable and flag, the jthread is joined before they are
    // destroyed.
    std::jthread canceller([&] {
      {
        std::unique_lock lock(piece_mutex);
        EXPECT_TRUE(piece_came.wait_for(lock, 20s, [&] { return has_piece; }));
      }
      // Runs after a timed-out wait as well, so the download does not have to run into its stall
      // limit.
      cancel_optional_runtime_operation(coordinator);
    });
    RuntimeDownloadTransport slow = transport();
    // Longer than the canceller's 20 s wait, so the cancel ends the transfer. With the usual 1,500
    // ms the stall could be reported first, as a network fault.
    slow.limits.read_stall = 30s;
    EXPECT_EQ(
        download_runtime_archive(slow, at("/stall"), *guard, folder_ / "cancelled", body.size(), sha, on_piece).error(),
        err(Code::CANCELLED, true));
  }
}

class RuntimeInstallTest : public RuntimeServerTest {
 protected:
  void SetUp() override {
    RuntimeServerTest::SetUp();
    // Not created here: a fresh profile has no such folder, and the test without a host relies on
    // its absence.
    packs_ = folder_ / "data" / "runtime-packs";
    archive_ = folder_ / "served.zip";
    manifest_file_ = folder_ / "served-manifest.json";
  }
  // Serves a package archive with `entries` and a manifest for kFiles signed by `signer`.
  void serve_package(const std::vector<testing::ArchiveEntry>& entries, const testing::RuntimeKeyPair& signer,
                     const std::string& archive_reply_extra = "", const std::string& version = kVersion) {
    // The archive is written first because the manifest holds its size and digest. The file
    // digests come from kFiles and not from entries, so altered entries give a package that
    // matches as a whole but is wrong in one file.
    testing::write_zip(archive_, entries);
    testing::write_bytes(manifest_file_, testing::manifest_for_archive(archive_, kFiles, kLicense, signer, version));
    // archive_reply_extra lands inside the archive's reply object and so has to begin with a
    // comma.
    serve(R"({")" + kManifestPath + R"(": [{"status": 200, "body_file": ")" + manifest_file_.string() + R"("}], ")" +
          kArchivePath + R"(": [{"status": 200, "body_file": ")" + archive_.string() + R"(")" + archive_reply_extra +
          "}]}");
  }
  static std::vector<testing::ArchiveEntry> entries() {
    std::vector<testing::ArchiveEntry> list;
    for (const auto& [name, content] : kFiles) list.push_back({"linux-x64/" + name, content});
    list.push_back({"licenses/LICENSE.txt", kLicense});
    return list;
  }
  // Built anew on each call, so it follows the server that is running now. The sink captures this,
  // so an install on another thread must end before the fixture does.
  RuntimeInstallServices services() {
    RuntimeInstallServices s;
    s.transport = transport();
    s.host = "cdn.test";
    s.keys = keys_;
    // Keeps stage and percent as one text, such as "archive 0". The mutex is needed because a test
    // may run an install on a thread of its own.
    s.emit = [this](std::string_view, base::json::Value payload) {
      std::lock_guard lock(events_mutex_);
      events_.push_back(payload["stage"].get<std::string>() + " " + std::to_string(payload["percent"].get<int>()));
    };
    return s;
  }
  std::expected<RuntimeSelectionState, RuntimeDistributionError> install() {
    return install_optional_runtime(coordinator_, &mutation_, packs_, services());
  }
  // Looks for work files directly in packs_ and in the folder that holds the versions. A folder
  // that is missing is passed over, since directory_iterator would throw on it.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const fs::path& dir : {packs_, packs_ / "nvidia-cuda"}) {
      if (!fs::exists(dir)) continue;
      for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".runtime-download-") || name.starts_with(".install-")) names.push_back(name);
      }
    }
    return names;
  }
  // Gives each state the fields that go with it: a version unless absent, a failure code when
  // quarantined, a last good version and a device when active.
  void write_state(RuntimePackageState state) {
    fs::create_directories(packs_);
    RuntimeSelectionState record;
    record.state = state;
    if (state != RuntimePackageState::absent) record.selected_package_version = kVersion;
    if (state == RuntimePackageState::quarantined) record.failure_code = "SOMETHING_FAILED";
    if (state == RuntimePackageState::active) {
      record.last_known_good_package_version = kVersion;
      record.device_selection = RuntimeDeviceSelection{"00000000:0000ABCD", 0, 0};
    }
    // A record that save refuses would leave the case without its starting state, so this failure
    // is reported here.
    ASSERT_TRUE(RuntimeSelectionState::save(packs_ / "runtime-state.json", record));
  }

  testing::RuntimeKeyPair key_ = testing::make_runtime_key("kivo-test-signing-01");
  std::vector<TrustedRuntimeKey> keys_{key_.trusted};
  RuntimeDistributionCoordinator coordinator_;
  RuntimeMutationCoordinator mutation_;
  fs::path packs_, archive_, manifest_file_;
  std::mutex events_mutex_;
  std::vector<std::string> events_;
};

TEST_F(RuntimeInstallTest, AFreshProfileInstallsAndRecordsTheUnverifiedPackage) {
  serve_package(entries(), key_);
  auto installed = install();
  ASSERT_TRUE(installed) << installed.error().serialize();
  EXPECT_EQ(installed->state, RuntimePackageState::installed_unverified);
  EXPECT_EQ(installed->selected_package_version, kVersion);
  // No device belongs to the record until the package has been verified.
  EXPECT_FALSE(installed->device_selection);
  // What the caller gets and what the next start would load must be the same record.
  EXPECT_EQ(RuntimeSelectionState::load(packs_ / "runtime-state.json").value(), *installed);
  const fs::path version_dir = packs_ / "nvidia-cuda" / kVersion;
  EXPECT_EQ(testing::read_bytes(version_dir / "runtime-manifest.json"), testing::read_bytes(manifest_file_));
  EXPECT_TRUE(fs::is_directory(version_dir / "linux-x64"));
  EXPECT_TRUE(fs::is_directory(version_dir / "licenses"));
  EXPECT_TRUE(leftovers().empty());
  // The operation is no longer registered when the install returns, so another can begin at once.
  EXPECT_FALSE(runtime_operation_snapshot(coordinator_));
  // How many archive events fall between 0 and 100 depends on how the body arrives, so the fixed
  // ones are checked from both ends. The assertion also keeps size() - 3 from wrapping below zero.
  ASSERT_GE(events_.size(), 5u);
  EXPECT_EQ(events_.front(), "manifest 100");
  EXPECT_EQ(events_[1], "archive 0");
  EXPECT_EQ(events_[events_.size() - 3], "archive 100");
  EXPECT_EQ(events_[events_.size() - 2], "installing 0");
  EXPECT_EQ(events_.back(), "installing 100");
}

TEST_F(RuntimeInstallTest, RefusalsBeforeTheDownloadChangeNothing) {
  const testing::RuntimeKeyPair stranger = testing::make_runtime_key("someone-else");
  struct Case {
    const char* name;
    const testing::RuntimeKeyPair* signer;
    std::string version;
    // Empty means that no record is on disk at all.
    std::optional<RuntimePackageState> state;
    RuntimeDistributionError error;
  };
  // The first two fail on the manifest: one has a signer outside keys_, the other is properly
  // signed but names a version other than the one asked for. The other three have a good manifest
  // and fail on the record already on disk.
  const Case cases[] = {
      {"an untrusted key", &stranger, kVersion, std::nullopt, err(Code::DOWNLOAD_REJECTED, false)},
      {"another package version", &key_, "1.25.0-cu12", std::nullopt, err(Code::DOWNLOAD_REJECTED, false)},
      {"quarantined", &key_, kVersion, RuntimePackageState::quarantined, err(Code::INSTALLATION_FAILED, false)},
      {"installed", &key_, kVersion, RuntimePackageState::installed_unverified, err(Code::INSTALLATION_FAILED, false)},
      {"active", &key_, kVersion, RuntimePackageState::active, err(Code::INSTALLATION_FAILED, false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(packs_);
    if (c.state) write_state(*c.state);
    // The raw bytes are compared, so a record written anew would show even if it still loaded as
    // the same state.
    const std::string before = c.state ? testing::read_bytes(packs_ / "runtime-state.json") : "";
    serve_package(entries(), *c.signer, "", c.version);
    auto installed = install();
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), c.error);
    EXPECT_EQ(c.state ? testing::read_bytes(packs_ / "runtime-state.json") : "", before);
    // A case that began without a record must not have gained one.
    EXPECT_FALSE(fs::exists(packs_ / "runtime-state.json") && !c.state);
    // The archive was never asked for.
    const auto asked = server_->requests();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), kArchivePath), 0);
    // Assigning to server_ in serve would construct the new server before destroying the old one,
    // with both in the same folder. The reset ends the old one first.
    server_.reset();
  }
}

TEST_F(RuntimeInstallTest, ATamperedPackageIsQuarantined) {
  auto tampered = entries();
  tampered[2].content = "CUDA provider";  // the signed size, other bytes
  serve_package(tampered, key_);
  auto installed = install();
  ASSERT_FALSE(installed);
  // Not DOWNLOAD_REJECTED: the manifest states the tampered archive's own size and digest, so the
  // download passes and the refusal comes from the digest of one file inside.
  EXPECT_EQ(installed.error(), err(Code::INSTALLATION_FAILED, false));
  auto state = RuntimeSelectionState::load(packs_ / "runtime-state.json");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->state, RuntimePackageState::quarantined);
  EXPECT_EQ(state->failure_code, "OPTIONAL_RUNTIME_INSTALL_REJECTED");
  EXPECT_TRUE(leftovers().empty());
  // The quarantine lives in the record alone; no directory with the altered file may remain.
  EXPECT_FALSE(fs::exists(packs_ / "nvidia-cuda" / kVersion));
}

TEST_F(RuntimeInstallTest, ACancelDuringTheArchiveRollsBackAndASecondInstallIsRefused) {
  serve_package(entries(), key_, R"(, "stall_after": 10)");
  // Filled by the thread below and read after join, which orders the write before the read, so it
  // needs no lock.
  std::optional<std::expected<RuntimeSelectionState, RuntimeDistributionError>> first;
  // The archive's first progress event: the operation is in its archive stage from then on.
  std::mutex archive_mutex;
  std::condition_variable archive_came;
  bool in_archive = false;
  std::jthread running([&] {
    RuntimeInstallServices slow = services();
    // Far longer than the 10 s wait below, so the stalled body ends through the cancel and not
    // through its time limit.
    slow.transport.limits.read_stall = 60s;
    // Wraps the fixture's sink. The capture copies the old sink into recorded before slow.emit is
    // replaced, so the new one calls the old one and not itself.
    slow.emit = [&, recorded = slow.emit](std::string_view event, base::json::Value payload) {
      // Read before payload is moved into the recorder, after which its content can no longer be
      // relied on.
      const bool archive = payload["stage"] == "archive";
      recorded(event, std::move(payload));
      if (!archive) return;
      {
        std::lock_guard lock(archive_mutex);
        in_archive = true;
      }
      archive_came.notify_all();
    };
    first = install_optional_runtime(coordinator_, &mutation_, packs_, slow);
  });
  {
    std::unique_lock lock(archive_mutex);
    ASSERT_TRUE(archive_came.wait_for(lock, 10s, [&] { return in_archive; }));
  }
  ASSERT_EQ(runtime_operation_snapshot(coordinator_)->stage, RuntimeStage::downloading_archive);
  // The record is saved as downloading before the archive has arrived, so the cancel has something
  // to take back: further down it must read absent.
  EXPECT_EQ(RuntimeSelectionState::load(packs_ / "runtime-state.json")->state, RuntimePackageState::downloading);
  // Runs on this thread while the first install is held up, and is refused through the shared
  // coordinator_. It must leave the first one alone, whose cancel still returns true on the next
  // line.
  EXPECT_EQ(install().error(), err(Code::ALREADY_RUNNING, true));
  EXPECT_TRUE(cancel_optional_runtime_operation(coordinator_));
  running.join();
  ASSERT_TRUE(first && !*first);
  EXPECT_EQ(first->error(), err(Code::CANCELLED, true));
  EXPECT_EQ(RuntimeSelectionState::load(packs_ / "runtime-state.json")->state, RuntimePackageState::absent);
  // The part file holding the first 10 bytes must be gone as well.
  EXPECT_TRUE(leftovers().empty());
  EXPECT_FALSE(runtime_operation_snapshot(coordinator_));
}

TEST_F(RuntimeInstallTest, WithoutAHostNothingIsAskedFor) {
  serve_package(entries(), key_);
  RuntimeInstallServices defaults = services();
  // This build's host is empty. A good package is being served all the same, so an install that
  // went ahead would show up as a request.
  defaults.host = std::string(runtime_download_host());
  EXPECT_EQ(install_optional_runtime(coordinator_, &mutation_, packs_, defaults).error(), err(Code::UNAVAILABLE, false));
  EXPECT_TRUE(server_->requests().empty());
  // The refusal comes before the install makes any folder.
  EXPECT_FALSE(fs::exists(packs_));
}

TEST_F(RuntimeInstallTest, TheInstallTaskLeavesARecordChangedByAnotherWriterAlone) {
  // Lays out by hand what the task finds when it begins: the folders, the downloaded archive and a
  // record. fs::canonical below also needs both folders to exist.
  fs::create_directories(packs_ / "nvidia-cuda");
  testing::write_zip(archive_, entries());
  const std::string manifest = testing::manifest_for_archive(archive_, kFiles, kLicense, key_, kVersion);
  const fs::path download = packs_ / ".runtime-download-3f2b8c1e-9d4a-4e6f-b1c2-0a9e8d7c6b5a.part";
  fs::copy_file(archive_, download);
  RuntimeSelectionState downloading;
  downloading.state = RuntimePackageState::downloading;
  downloading.selected_package_version = kVersion;
  // Differs from the task's own record in the version alone, as if another writer had replaced it
  // during the download.
  RuntimeSelectionState other = downloading;
  other.selected_package_version = "1.25.0-cu12";
  ASSERT_TRUE(RuntimeSelectionState::save(packs_ / "runtime-state.json", other));
  {
    // The guard is given downloading as the record it expects, while other is what lies on disk;
    // the task has to notice the difference.
    RuntimeDownloadGuard guard({fs::canonical(packs_), fs::canonical(packs_ / "nvidia-cuda")}, download, downloading);
    auto result = run_runtime_install_task(guard, manifest, "1.4.0", keys_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (InstallRecoveryFailure{false, RuntimeInstallRecoveryCode::InvalidState}));
  }
  // Checked after the block, when the guard's destructor has run too.
  EXPECT_FALSE(fs::exists(download));
  // The whole record is compared: the task may neither install over it nor settle it to absent or
  // quarantined.
  EXPECT_EQ(RuntimeSelectionState::load(packs_ / "runtime-state.json").value(), other);
}

}  // namespace
}  // namespace kivo::app::runtime_install_test
