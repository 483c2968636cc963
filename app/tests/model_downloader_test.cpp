// The shared downloader against a scripted server on 127.0.0.1: the free-space preflight, retries
// and their waits, refused and mismatched replies, digests, a full disk, cancellation, redirects,
// progress throttling and payloads, the failure sentences and the volume lookup.
#include "app/inference/model_downloader/model_downloader.h"

#include <fcntl.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config_test_support.h"
#include "download_test_server.h"
#include "kivo-base/sha256.h"

namespace kivo::app::model_downloader_test {
namespace {

namespace fs = std::filesystem;
using download_test_support::http_reply;
using download_test_support::ScriptedServer;

constexpr std::uint64_t kGiB = 1'073'741'824;

struct Emitted {
  std::string event;
  base::json::Value payload;
};

// Gives each test a temporary folder, a manual clock and services that record instead of acting:
// events go to emitted_ and retry waits to waits_. Tests copy the services and replace the one
// function they are about.
class ModelDownloaderTest : public testing::TempFolderTest {
 protected:
  // The returned services point at this fixture's clock and lists, so they must not outlive it.
  DownloadServices services() {
    DownloadServices services;
    services.clock = &clock_;
    services.emit = [this](std::string event, base::json::Value payload) {
      emitted_.push_back({std::move(event), std::move(payload)});
    };
    // Plenty of free space, so the preflight passes unless a test supplies its own figure.
    services.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(64 * kGiB); };
    // Recording the wait without sleeping lets retry tests finish at once and compare the exact
    // seconds asked for.
    services.wait = [this](std::chrono::seconds wait) { waits_.push_back(static_cast<int>(wait.count())); };
    return services;
  }
  // The client is built from the same services as the download, so a replaced service reaches
  // both.
  std::expected<void, std::string> download(const DownloadServices& services, DownloadRequest request) {
    auto client = download_http_client(services);
    EXPECT_TRUE(client);
    return download_file_with_progress(services, *client, request);
  }
  // Progress 1 of 2 comes back in the payload as modelIndex and totalModels. No digest is set
  // here, so a test that wants one adds it to the returned request.
  DownloadRequest request(const ScriptedServer& server, std::uint64_t expected_size) {
    return DownloadRequest{.url = server.url("/models/core/rmvpe.onnx"),
                           .temporary_path = temporary(),
                           .display_name = "RMVPE Pitch Extractor",
                           .expected_size = expected_size,
                           .progress = ModelSetProgress{1, 2}};
  }
  fs::path temporary() const { return folder_ / "rmvpe.onnx.downloading"; }

  base::ManualClock clock_;
  std::vector<Emitted> emitted_;
  std::vector<int> waits_;
};

// A length of 1000 keeps the expected figures easy to follow, such as downloaded 1000 and
// DISK_SIZE_BYTES=1000.
const std::string kBody(1000, 'm');

TEST_F(ModelDownloaderTest, VerifiedDownloadLeavesTheBytesAndReportsCompletion) {
  ScriptedServer server({http_reply("200 OK", kBody)});
  DownloadRequest want = request(server, kBody.size());
  want.expected_sha256 = base::sha256_hex(base::sha256(kBody));
  ASSERT_TRUE(download(services(), want));
  std::ifstream in(temporary(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kBody);
  // Earlier progress events may vary in number, so the test looks at the last one, which has to
  // show the full size and 100 percent.
  ASSERT_FALSE(emitted_.empty());
  EXPECT_EQ(emitted_.back().event, "download-progress");
  EXPECT_EQ(emitted_.back().payload, base::json::Value::parse(
      R"({"model":"RMVPE Pitch Extractor","downloaded":1000,"total":1000,"percent":100.0,"modelIndex":1,"totalModels":2})"));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0], "GET /models/core/rmvpe.onnx HTTP/1.1");
}

TEST_F(ModelDownloaderTest, PreflightNeedsTheSizePlusTheReserve) {
  // Tests both sides of the limit: with exactly size plus reserve the download runs, with one byte
  // less it is refused.
  for (const std::uint64_t missing : {0, 1}) {
    SCOPED_TRACE(missing);
    ScriptedServer server({http_reply("200 OK", kBody)});
    DownloadServices with_space = services();
    with_space.free_space = [&](const fs::path& folder) {
      // Free space is asked for the folder that will hold the temporary file, not for the file
      // itself, which does not exist yet.
      EXPECT_EQ(folder, folder_);
      return std::optional<std::uint64_t>(kBody.size() + kDownloadReserveBytes - missing);
    };
    auto done = download(with_space, request(server, kBody.size()));
    if (missing == 0) {
      EXPECT_TRUE(done);
      continue;
    }
    ASSERT_FALSE(done);
    // The tags carry exact bytes, 1 to free and 1000 to download, while the sentence rounds both
    // up to 1 MB so it never asks for 0 MB.
    EXPECT_EQ(done.error(),
              "[DOWNLOAD_DISK_FULL] [DISK_FREE_UP_BYTES=1][DISK_SIZE_BYTES=1000] Not enough disk space: free up 1 MB "
              "to download RMVPE Pitch Extractor (1 MB), then try again.");
    // The refusal has to come before any network traffic.
    EXPECT_TRUE(server.requests().empty());
  }
}

TEST_F(ModelDownloaderTest, RepliesAndTheirOutcomes) {
  struct Case {
    const char* name;
    std::vector<std::string> script;
    std::string want_error;  // empty: success
    std::vector<int> want_waits;
    std::size_t want_requests;
  };
  const std::string too_long(kBody.size() + 1, 'm');
  // Server errors, 408 and 429 are retried up to three attempts, with waits of 1 and then 2
  // seconds unless Retry-After gives whole seconds. That value is held between 1 and 30, so 0
  // waits 1 and 120 waits 30; a date or -5 falls back to 1 and 2. A short body is retried too, but
  // a 404, a body that is too long or a refused redirect ends the download after one request.
  const Case cases[] = {
      {"404 at once", {http_reply("404 Not Found", "")},
       "[DOWNLOAD_REJECTED] RMVPE Pitch Extractor is not available for download right now. Please refresh and try again.",
       {}, 1},
      {"three 503s", {http_reply("503 Service Unavailable", ""), http_reply("503 Service Unavailable", ""),
                      http_reply("503 Service Unavailable", "")},
       "[DOWNLOAD_SERVER_UNAVAILABLE] RMVPE Pitch Extractor is temporarily unavailable. Please try again shortly.",
       {1, 2}, 3},
      {"Retry-After 0 then 120", {http_reply("503 Service Unavailable", "", "Retry-After: 0\r\n"),
                                  http_reply("429 Too Many Requests", "", "Retry-After: 120\r\n"),
                                  http_reply("200 OK", kBody)},
       "", {1, 30}, 3},
      {"Retry-After +5", {http_reply("408 Request Timeout", "", "Retry-After: +5\r\n"), http_reply("200 OK", kBody)},
       "", {5}, 2},
      {"Retry-After as a date and -5", {http_reply("500 Internal Server Error", "",
                                                   "Retry-After: Fri, 18 Dec 2026 02:00:00 GMT\r\n"),
                                        http_reply("502 Bad Gateway", "", "Retry-After: -5\r\n"),
                                        http_reply("200 OK", kBody)},
       "", {1, 2}, 3},
      {"one byte short without a length", {http_reply("200 OK", kBody.substr(1), "", false),
                                           http_reply("200 OK", kBody.substr(1), "", false),
                                           http_reply("200 OK", kBody.substr(1), "", false)},
       "[DOWNLOAD_VERIFICATION_FAILED] The RMVPE Pitch Extractor download did not pass Kivo's safety checks. Please "
       "try again.",
       {1, 2}, 3},
      {"one byte too many without a length", {http_reply("200 OK", too_long, "", false)},
       "[DOWNLOAD_CATALOG_MISMATCH] The RMVPE Pitch Extractor download did not pass Kivo's safety checks. Please try "
       "again.",
       {}, 1},
      {"declared length differs", {http_reply("200 OK", too_long)},
       "[DOWNLOAD_CATALOG_MISMATCH] The RMVPE Pitch Extractor download did not pass Kivo's safety checks. Please try "
       "again.",
       {}, 1},
      {"relative redirect", {http_reply("302 Found", "", "Location: /elsewhere\r\n"), http_reply("200 OK", kBody)},
       "", {}, 2},
      {"redirect to another scheme", {http_reply("302 Found", "", "Location: ftp://127.0.0.1/x\r\n")},
       "[DOWNLOAD_REJECTED] RMVPE Pitch Extractor is not available for download right now. Please refresh and try again.",
       {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture lives through the whole loop, so the waits of the previous case have to go
    // before the next one is compared.
    waits_.clear();
    ScriptedServer server(c.script);
    int opened = 0;
    DownloadServices counting = services();
    // Opens the real file but counts the calls, which shows whether a reply was refused before the
    // disk was touched.
    counting.open_for_write = [&](const fs::path& path) -> std::expected<int, std::error_code> {
      ++opened;
      return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    };
    auto done = download(counting, request(server, kBody.size()));
    if (c.want_error.empty()) {
      EXPECT_TRUE(done) << done.error();
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), c.want_error);
      // A failed download must not leave a partial file behind.
      EXPECT_FALSE(fs::exists(temporary()));
    }
    EXPECT_EQ(waits_, c.want_waits);
    EXPECT_EQ(server.requests().size(), c.want_requests);
    if (std::string_view(c.name) == "declared length differs") {
      // The Content-Length of 1001 already contradicts the expected 1000, so the reply is refused
      // from its headers and the file is never opened.
      EXPECT_EQ(opened, 0);
    }
  }
}

TEST_F(ModelDownloaderTest, UpperCaseDigestNeverMatches) {
  // A digest mismatch counts as a failed verification, which can be retried, so there is a reply
  // ready for each of three attempts.
  ScriptedServer server({http_reply("200 OK", kBody), http_reply("200 OK", kBody), http_reply("200 OK", kBody)});
  DownloadRequest want = request(server, kBody.size());
  std::string upper = base::sha256_hex(base::sha256(kBody));
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF. The digest stays correct apart from its case, so the comparison must be exact on
  // lower-case hex.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  want.expected_sha256 = upper;
  auto done = download(services(), want);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with("[DOWNLOAD_VERIFICATION_FAILED] ")) << done.error();
}

TEST_F(ModelDownloaderTest, FullDiskWhileWritingGivesTheShortSentence) {
  ScriptedServer server({http_reply("200 OK", kBody)});
  DownloadServices full = services();
  full.open_for_write = [](const fs::path&) -> std::expected<int, std::error_code> {
    // On Linux each write to /dev/full fails with ENOSPC, which imitates a disk that fills up
    // after the preflight has passed.
    return ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  };
  auto done = download(full, request(server, kBody.size()));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(),
            "[DOWNLOAD_DISK_FULL] Not enough disk space to download RMVPE Pitch Extractor. Free up some space, then "
            "try again.");
  // A full disk is not retried, since another attempt would meet the same lack of space.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ModelDownloaderTest, CancelWhileWaitingEndsTheNextAttempt) {
  ScriptedServer server({http_reply("503 Service Unavailable", ""), http_reply("200 OK", kBody)});
  DownloadRequest want = request(server, kBody.size());
  want.cancel = std::make_shared<std::atomic<bool>>(false);
  DownloadServices cancelling = services();
  // Cancels during the wait after the 503. The next attempt has to notice the flag before it sends
  // anything, so the scripted 200 reply stays unused and the server sees one request.
  cancelling.wait = [&](std::chrono::seconds) { want.cancel->store(true); };
  auto done = download(cancelling, want);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Download cancelled");
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_FALSE(fs::exists(temporary()));
}

TEST_F(ModelDownloaderTest, WaitsRunOnTheInjectedClock) {
  ScriptedServer server({http_reply("503 Service Unavailable", "", "Retry-After: 7\r\n"), http_reply("200 OK", kBody)});
  DownloadServices on_clock = services();
  // Without a wait function the downloader waits on the services' clock, which is the manual one
  // here.
  on_clock.wait = nullptr;
  std::expected<void, std::string> done;
  // The download blocks until the clock is advanced, so it runs on its own thread while the test
  // moves the time.
  std::jthread worker([&] { done = download(on_clock, request(server, kBody.size())); });
  // The clock may be advanced only once the worker is waiting on it; advancing earlier would move
  // the time before the wait had begun, and the worker would then wait for good.
  ASSERT_TRUE(clock_.wait_for_waiter_count(1, std::chrono::seconds(20)));
  // Six of the seven seconds must not release the wait, and the seventh must. The join afterwards
  // makes it valid to read done here.
  clock_.advance(std::chrono::seconds(6));
  EXPECT_EQ(server.requests().size(), 1u);
  clock_.advance(std::chrono::seconds(1));
  worker.join();
  EXPECT_TRUE(done) << done.error();
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(ProgressThrottleTest, StepOfTwoOverOneHundredChunks) {
  ProgressThrottle throttle(2.0f);
  std::vector<int> reported;
  for (int chunk = 1; chunk <= 100; ++chunk) {
    // Each chunk is one percent of the total. With a step of 2 the reports fall on about every
    // second chunk, near 50 in all; the bounds of 45 and 55 leave room for floating-point
    // rounding.
    if (throttle.is_due(static_cast<std::uint64_t>(chunk) * 1000, 100'000)) reported.push_back(chunk);
  }
  EXPECT_GE(reported.size(), 45u);
  EXPECT_LE(reported.size(), 55u);
  EXPECT_EQ(reported.front(), 1);  // from -1 % the first 1 % is a rise of 2
  // The end is reported even if the rise since the last report is smaller than the step, so a
  // progress bar does not stop at 99.
  EXPECT_EQ(reported.back(), 100);
}

TEST(DownloadProgressPayloadTest, EachKindsPayload) {
  using base::json::Value;
  // 999 of 1000 is 99.9 percent and is cut to 99, not rounded, so 100 is not shown before the last
  // byte.
  EXPECT_EQ(download_progress_payload(CommunityVoiceProgress{"a.b c"}, "Voice", 999, 1000),
            Value::parse(R"({"voice_id":"a.b c","percent":99,"downloaded":999,"total":1000})"));
  EXPECT_EQ(download_progress_event(CommunityVoiceProgress{}), "community-voice-download-progress");

  // Hyperlite: the whole set's share, never above 100.
  const Value hyper = download_progress_payload(HyperliteProgress{"v", 900, 1000}, "f", 500, 500);
  // The 900 bytes finished earlier and the 500 of this file add up to 1400. That would be 140
  // percent of the set's 1000, so the percentage is capped while the byte count is not.
  EXPECT_EQ(hyper["downloaded"], 1400);
  EXPECT_EQ(hyper["percent"], 100.0);
  EXPECT_EQ(download_progress_event(HyperliteProgress{}), "hyperlite-download-progress");

  const Value tts =
      download_progress_payload(TtsProgress{"kokoro", "voices.bin", 1, 3, 1'048'576, 4'194'304}, "x", 524'288, 1'048'576);
  // The part is counted from one and the file index from zero, so index 1 is part 2.
  EXPECT_EQ(tts["part"], 2);
  EXPECT_EQ(tts["fileIndex"], 1);
  EXPECT_EQ(tts["totalParts"], 3);
  // 1,048,576 bytes done before plus 524,288 of this file make 1,572,864, which is 1.5 MB in units
  // of 1,048,576 bytes. Out of 4 MB that is 37.5 percent.
  EXPECT_EQ(tts["downloaded"], 1'572'864);
  EXPECT_EQ(tts["downloadedMb"], 1.5);
  EXPECT_EQ(tts["totalMb"], 4.0);
  EXPECT_EQ(tts["percent"], 37.5);
  EXPECT_EQ(tts["percent"], tts["overallPercent"]);
  EXPECT_EQ(download_progress_event(TtsProgress{}), "tts-download-progress");
}

TEST(DownloadErrorMessageTest, DiskFullSentences) {
  struct Case {
    const char* detail;
    const char* want;
  };
  // The sentence is built from the available and required figures found in the detail text.
  // 875000000 less 5 leaves 874999995 to free, shown rounded up as 835 MB. The download size is
  // the required figure less 134217728, giving 740782272, and is at least 1, as 20 required shows.
  // A number too large to hold is skipped, so the last case uses 10 and 20. Without two figures
  // the short sentence is used.
  const Case cases[] = {
      {"no numbers", "Not enough disk space to download X. Free up some space, then try again."},
      {"5 bytes available; 875000000 required",
       "[DISK_FREE_UP_BYTES=874999995][DISK_SIZE_BYTES=740782272] Not enough disk space: free up 835 MB to download X "
       "(707 MB), then try again."},
      {"0 bytes available; 3355443200 required",
       "[DISK_FREE_UP_BYTES=3355443200][DISK_SIZE_BYTES=3221225472] Not enough disk space: free up 3.1 GB to "
       "download X (3.0 GB), then try again."},
      {"99999999999999999999999 overflow 10 and 20",
       "[DISK_FREE_UP_BYTES=10][DISK_SIZE_BYTES=1] Not enough disk space: free up 1 MB to download X (1 MB), then "
       "try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    EXPECT_EQ(download_error_message(DownloadFailureKind::DiskFull, "X", c.detail), c.want);
  }
  EXPECT_EQ(storage_failure_from_io_error(std::error_code(ENOSPC, std::system_category())).kind,
            DownloadFailureKind::DiskFull);
  // An exhausted disk quota is treated like a full disk, since freeing space helps in both cases.
  EXPECT_EQ(storage_failure_from_io_error(std::error_code(EDQUOT, std::system_category())).kind,
            DownloadFailureKind::DiskFull);
  EXPECT_EQ(storage_failure_from_io_error(std::error_code(EACCES, std::system_category())).kind,
            DownloadFailureKind::StorageUnavailable);
}

TEST(RetryAfterTest, OnlyWholeSecondsCountClampedToThirty) {
  struct Case {
    std::string_view value;
    std::optional<std::uint32_t> want;
  };
  // A leading plus sign is accepted, and a number too large to hold still gives 30. A minus sign,
  // a date, an empty value or anything after the digits gives no value, which leaves the
  // downloader on its own waits.
  const Case cases[] = {{"0", 1},     {"120", 30},          {"+5", 5},         {"30", 30},
                        {"-5", {}},   {"Fri, 18 Dec 2026 02:00:00 GMT", {}}, {"", {}},
                        {"5s", {}},   {"99999999999999999999999", 30},     {"4\x7f", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(retry_after_seconds(c.value), c.want);
  }
}

TEST(RedirectTargetTest, OnlyHttpsOrTheSameOrigin) {
  struct Case {
    const char* location;
    bool began_https;
    std::optional<std::string> want;
  };
  // A path with one leading slash keeps the scheme, host and port of the current address. Two
  // slashes would name another host and are refused, as is a path without a slash. The scheme is
  // compared without regard to case but returned as written. Plain http is followed only if the
  // download did not begin with https.
  const Case cases[] = {
      {"https://cdn.example/a", true, "https://cdn.example/a"},
      {"HTTPS://cdn.example/a", true, "HTTPS://cdn.example/a"},
      {"/b?x=1", true, "https://hub.example:8443/b?x=1"},
      {"http://cdn.example/a", true, std::nullopt},
      {"//cdn.example/a", true, std::nullopt},
      {"ftp://cdn.example/a", true, std::nullopt},
      {"relative", true, std::nullopt},
      {"http://cdn.example/a", false, "http://cdn.example/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    EXPECT_EQ(redirect_target("https://hub.example:8443/a/b", c.location, c.began_https), c.want);
  }
}

TEST(MountPointTest, LongestWholeComponentPrefixLaterOnTies) {
  // Mountinfo writes a space inside a path as the octal escape \040, which has to be decoded
  // before it is compared with a real path. The last line mounts over /mnt/a a second time.
  const std::string mountinfo =
      "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "23 22 8:2 / /mnt/a rw - ext4 /dev/sda2 rw\n"
      "24 22 8:3 / /mnt/my\\040disk rw - ext4 /dev/sda3 rw\n"
      "25 22 8:4 / /mnt/a rw - tmpfs tmpfs rw\n";
  struct Case {
    const char* path;
    const char* want;
  };
  // /mnt/ab must not match /mnt/a, because a mount point has to end where a path component ends;
  // it falls back to the root.
  const Case cases[] = {{"/mnt/a/models", "/mnt/a"}, {"/mnt/ab/models", "/"}, {"/mnt/my disk/x", "/mnt/my disk"},
                        {"/home/u", "/"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(mount_point_for(mountinfo, c.path), fs::path(c.want));
  }
  // Without a root entry nothing covers /home, so there is no answer.
  EXPECT_EQ(mount_point_for("23 22 8:2 / /mnt/a rw - ext4 /dev/sda2 rw\n", "/home"), std::nullopt);
  EXPECT_TRUE(available_disk_space_for(fs::temp_directory_path()).has_value());
}

TEST(TicketLockTest, WaitersAreServedInOrder) {
  TicketLock lock;
  // The test holds the lock first, so the four threads have to queue behind it.
  lock.lock();
  std::vector<int> order;
  // Guards the list separately, so that recording the order does not depend on the lock being
  // tested.
  std::mutex order_mutex;
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      lock.lock();
      {
        std::lock_guard guard(order_mutex);
        order.push_back(i);
      }
      lock.unlock();
    });
    // Each waiter draws its ticket before the next starts.
    while (lock.queued() != static_cast<std::uint64_t>(i) + 2) std::this_thread::yield();
  }
  lock.unlock();
  // Destroying the jthreads joins them, after which order can be read without its mutex.
  waiters.clear();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

}  // namespace
}  // namespace kivo::app::model_downloader_test
