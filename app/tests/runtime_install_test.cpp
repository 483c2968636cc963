// Installing the optional runtime: the one running operation with its stage and cancellation,
// the download's address, header, redirect, size and time rules against a local HTTPS server, and
// the whole install with its state changes, events and clean-up.

#include "app/gpu_runtime/runtime_install.h"

#include <zip.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/tests/config_test_support.h"
#include "app/tests/https_download_server.h"
#include "app/tests/runtime_archive_test_support.h"
#include "app/state/app_state.h"

namespace kivo::app::runtime_install_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Code = RuntimeDistributionError::Code;
using https_test_support::HttpsDownloadServer;

const std::string kVersion = "1.24.4-cu12-cudnn9.1";
const std::string kManifestPath = "/optional-runtimes/nvidia-cuda/1.24.4-cu12-cudnn9.1/linux-x64/runtime-manifest.json";
const std::string kArchivePath =
    "/optional-runtimes/nvidia-cuda/1.24.4-cu12-cudnn9.1/linux-x64/optional-nvidia-runtime-1.24.4-cu12-cudnn9.1-linux-x64.zip";
const std::vector<std::pair<std::string, std::string>> kFiles{
    {"libonnxruntime.so", "onnx runtime library"},
    {"libonnxruntime_providers_shared.so", "shared provider"},
    {"libonnxruntime_providers_cuda.so", "cuda provider"},
};
const std::string kLicense = "MIT licence text";

RuntimeDistributionError err(Code code, bool retryable) { return {code, retryable}; }

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(RuntimeOperationsTest, OneOperationAtATime) {
  RuntimeDistributionCoordinator coordinator;
  RuntimeMutationCoordinator mutation;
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
  const std::string ended_id = ended.operation_id();
  ended.finish();
  EXPECT_FALSE(runtime_operation_snapshot(coordinator));
  auto removal = begin_maintenance_operation(coordinator, &mutation, kVersion, RuntimeStage::scheduling_removal);
  ASSERT_TRUE(removal);
  RuntimeOperationGuard stale(coordinator, std::stop_source(), ended_id);
  stale.set_stage(RuntimeStage::installing);
  stale.finish();
  const auto running = runtime_operation_snapshot(coordinator);
  ASSERT_TRUE(running);
  EXPECT_EQ(running->operation, RuntimeOperation::maintenance);
  EXPECT_EQ(running->stage, RuntimeStage::scheduling_removal);

  // The cancel raises the running record's token only.
  EXPECT_TRUE(cancel_optional_runtime_operation(coordinator));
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
  hold(mutation.inner)->users = 1;
  EXPECT_EQ(try_begin_mutation(mutation).error(), (MaintenanceFailure{true, RuntimeMaintenanceCode::AlreadyRunning}));
  hold(mutation.inner)->users = 0;
  auto change = try_begin_mutation(mutation);
  ASSERT_TRUE(change);
  EXPECT_FALSE(try_begin_mutation(mutation));
  // While a mutation (the start-up pass) runs, no install, preparation or removal may begin.
  EXPECT_EQ(begin_runtime_operation(coordinator, &mutation, kVersion, RuntimeOperation::distribution,
                                    RuntimeStage::downloading_manifest)
                .error(),
            err(Code::ALREADY_RUNNING, true));
  end_mutation(*change);
  EXPECT_FALSE(hold(mutation.inner)->changing);
  EXPECT_TRUE(begin_runtime_operation(coordinator, &mutation, kVersion, RuntimeOperation::distribution,
                                      RuntimeStage::downloading_manifest));
}

TEST(RuntimeDistributionTest, Addresses) {
  auto urls = runtime_distribution_urls(1, "downloads.example");
  ASSERT_TRUE(urls);
  EXPECT_EQ(urls->package_version, kVersion);
  EXPECT_EQ(urls->manifest_url.url, "https://downloads.example" + kManifestPath);
  EXPECT_EQ(urls->archive_url.url, "https://downloads.example" + kArchivePath);
  EXPECT_EQ(runtime_distribution_urls(0, "downloads.example").error(), err(Code::UNAVAILABLE, false));
  EXPECT_EQ(runtime_distribution_urls(1, "").error(), err(Code::UNAVAILABLE, false));
  // This build names no host by default.
  EXPECT_EQ(runtime_download_host(), "");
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
      EXPECT_EQ(*parsed, c.length);
    } else {
      EXPECT_EQ(parsed.error(), err(Code::DOWNLOAD_REJECTED, false));
    }
  }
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
  EXPECT_EQ(runtime_download_percent(5, 10), 50u);
  EXPECT_EQ(runtime_download_percent(11, 10), 100u);
  EXPECT_EQ(runtime_download_percent(1, 0), 0u);
  EXPECT_EQ(runtime_download_percent(UINT64_MAX, UINT64_MAX), 1u);  // the product saturates first
}

class RuntimeServerTest : public testing::TempFolderTest {
 protected:
  void serve(const std::string& script) { server_ = std::make_unique<HttpsDownloadServer>(folder_ / "server", script); }
  RuntimeDownloadTransport transport() const {
    RuntimeDownloadTransport t;
    t.client = server_->client_options();
    t.limits.read_stall = 1500ms;
    return t;
  }
  static base::UrlParts at(const std::string& path) { return *base::parse_absolute_url("https://cdn.test" + path); }
  std::unique_ptr<HttpsDownloadServer> server_;
};

TEST_F(RuntimeServerTest, ManifestFetchOutcomes) {
  const std::string big = (folder_ / "big.bin").string();
  testing::write_bytes(big, std::string(1'048'577, 'x'));
  const std::string fine = (folder_ / "fine.bin").string();
  testing::write_bytes(fine, std::string(42, 'm'));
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
    ASSERT_EQ(fetched.has_value(), !c.error) << (fetched ? "" : std::string(fetched.error().code_name()));
    if (c.error) {
      EXPECT_EQ(fetched.error(), *c.error);
    }
  }
  // A cancel raised before the request sends nothing.
  std::stop_source cancelled;
  cancelled.request_stop();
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
  testing::write_bytes(short_file, body.substr(1));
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
  const RuntimeEventSink emit = [&](std::string_view event, base::json::Value payload) {
    EXPECT_EQ(event, "optional-runtime-download-progress");
    std::lock_guard lock(events_mutex);
    percents.push_back(payload["percent"].get<std::uint64_t>());
  };
  int n = 0;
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
    auto [done, target] = download("/ok", upper(sha));
    ASSERT_TRUE(done) << done.error().code_name();
    EXPECT_EQ(testing::read_bytes(target), body);
    // One event per percent step, rising to 100.
    EXPECT_EQ(percents.back(), 100u);
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    EXPECT_EQ(std::adjacent_find(percents.begin(), percents.end()), percents.end());
  }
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
    testing::write_bytes(folder_ / "taken", "x");
    EXPECT_EQ(download_runtime_archive(transport(), at("/ok"), *guard, folder_ / "taken", body.size(), sha, emit).error(),
              err(Code::STORAGE_FAILURE, true));
  }
  {
    SCOPED_TRACE("cancelled while waiting for the next piece");
    auto guard = begin_runtime_operation(coordinator, nullptr, kVersion, RuntimeOperation::distribution,
                                         RuntimeStage::downloading_archive);
    std::jthread canceller([&] {
      std::this_thread::sleep_for(300ms);
      cancel_optional_runtime_operation(coordinator);
    });
    RuntimeDownloadTransport slow = transport();
    slow.limits.read_stall = 30s;
    EXPECT_EQ(download_runtime_archive(slow, at("/stall"), *guard, folder_ / "cancelled", body.size(), sha, emit).error(),
              err(Code::CANCELLED, true));
  }
}

}  // namespace
}  // namespace kivo::app::runtime_install_test
