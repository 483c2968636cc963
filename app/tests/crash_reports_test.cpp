// Crash reports: the panic details an event carries, the address rules, the posted document, and
// end to end a panicking program whose report reaches an ingest server on 127.0.0.1.
#include "app/base/crash_reports/crash_reports.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/tests/entry_test_support.h"
#include "components/kivo-base/tests/local_http_server.h"
#include "kivo-base/files.h"
#include "kivo-base/json.h"
#include "kivo-base/named_thread.h"
#include "kivo_test_paths.h"

namespace kivo::app::crash_reports_test {
namespace {

base::PanicInfo panic_at(std::string thread_name, bool main_thread) {
  return base::PanicInfo{.message = "boom",
                         .location = std::source_location::current(),
                         .thread_name = std::move(thread_name),
                         .on_main_thread = main_thread};
}

TEST(CrashReportDetailsTest, ReleaseIdentifier) { EXPECT_EQ(release_id(), "kivo-daze@1.4.0"); }

TEST(CrashReportDetailsTest, PanicFileIsTheBareNameCutTo128Characters) {
  const std::string long_name(200, 'f');
  std::string multibyte(127, 'a');
  multibyte += "\xC3\xA9\xC3\xA9.cpp";  // "éé.cpp": the 128th character is the first é
  struct Case {
    std::string file;
    std::string expected;
  };
  const Case cases[] = {
      {"/home/dev/kivo/app/entry/program_entry.cpp", "program_entry.cpp"},
      {"C:\\src\\kivo\\app\\lib.rs", "lib.rs"},
      {"mixed/path\\to/file.cpp", "file.cpp"},
      {"bare.cpp", "bare.cpp"},
      {"dir/", ""},
      {"", ""},
      {"/src/" + long_name, long_name.substr(0, 128)},
      {"/src/" + multibyte, std::string(127, 'a') + "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto name = panic_file_name(c.file);
    EXPECT_EQ(name, c.expected);
    EXPECT_TRUE(base::is_valid_utf8(name));
  }
}

TEST(CrashReportDetailsTest, ThreadKindFromTheThreadsName) {
  struct Case {
    std::string name;
    bool main_thread;
    std::string_view kind;
  };
  const Case cases[] = {
      {"", true, "main"},
      {"", false, "unnamed"},
      {"main", false, "main"},
      {"main", true, "main"},
      {std::string(base::kAsyncWorkerThreadName), false, "async_worker"},
      {"ui-startup-watchdog", false, "background"},
      {"ui-startup-watchdog", true, "background"},
      {"Main", false, "background"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (c.main_thread ? " (main thread)" : ""));
    EXPECT_EQ(panic_thread_kind(panic_at(c.name, c.main_thread)), c.kind);
  }
}

TEST(CrashReportDetailsTest, ExtractorAddsTheFourValuesInOrder) {
  const auto info = panic_at("ui-startup-watchdog", false);
  const auto event = extract_panic_event(info);
  EXPECT_EQ(event.message, "boom");
  EXPECT_EQ(event.event_id.size(), 32u);
  EXPECT_FALSE(event.stack.empty());
  ASSERT_EQ(event.extra.size(), 4u);
  EXPECT_EQ(event.extra[0].first, "panic_file");
  EXPECT_EQ(std::get<std::string>(event.extra[0].second), "crash_reports_test.cpp");
  EXPECT_EQ(event.extra[1].first, "panic_line");
  EXPECT_EQ(std::get<std::uint64_t>(event.extra[1].second), info.location->line());
  EXPECT_EQ(event.extra[2].first, "panic_column");
  EXPECT_EQ(std::get<std::uint64_t>(event.extra[2].second), info.location->column());
  EXPECT_EQ(event.extra[3].first, "panic_thread_kind");
  EXPECT_EQ(std::get<std::string>(event.extra[3].second), "background");

  // An exception that was not a Panic has no location.
  base::PanicInfo plain{.message = "std::bad_alloc", .location = std::nullopt, .thread_name = "", .on_main_thread = true};
  const auto without = extract_panic_event(plain);
  ASSERT_EQ(without.extra.size(), 4u);
  EXPECT_EQ(std::get<std::string>(without.extra[0].second), "");
  EXPECT_EQ(std::get<std::uint64_t>(without.extra[1].second), 0u);
  EXPECT_EQ(std::get<std::string>(without.extra[3].second), "main");

  const std::string json = crash_event_json(event, release_id());
  EXPECT_NE(json.find(R"("extra":{"panic_file":"crash_reports_test.cpp","panic_line":)"), std::string::npos) << json;
  auto document = base::json::parse(json);
  ASSERT_TRUE(document) << json;
  EXPECT_EQ((*document)["release"], "kivo-daze@1.4.0");
  EXPECT_EQ((*document)["event_id"], event.event_id);
  EXPECT_EQ((*document)["exception"]["values"][0]["value"], "boom");
  EXPECT_EQ((*document)["extra"]["panic_thread_kind"], "background");
  EXPECT_EQ((*document)["tags"]["thread"], "ui-startup-watchdog");
  EXPECT_EQ((*document)["exception"]["values"][0]["stacktrace"]["frames"].size(), event.stack.size());
}

TEST(CrashReportAddressTest, AddressesAndTheirStoreUrls) {
  struct Case {
    std::string dsn;
    std::optional<CrashReportDsn> parsed;
  };
  const Case cases[] = {
      {"https://abc123@o1.ingest.example/42", CrashReportDsn{"abc123", "https://o1.ingest.example/api/42/store/"}},
      {"http://key@127.0.0.1:9000/7", CrashReportDsn{"key", "http://127.0.0.1:9000/api/7/store/"}},
      {"https://key:secret@host/prefix/path/3", CrashReportDsn{"key", "https://host/prefix/path/api/3/store/"}},
      {"", std::nullopt},
      {"host/42", std::nullopt},
      {"ftp://key@host/42", std::nullopt},
      {"https://host/42", std::nullopt},
      {"https://@host/42", std::nullopt},
      {"https://key@/42", std::nullopt},
      {"https://key@host/", std::nullopt},
      {"https://key@host", std::nullopt},
      {"https://key@host/4 2", std::nullopt},
      {"https://key@host/42?x=1", std::nullopt},
      {"https://k\r\ney@host/42", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    EXPECT_EQ(parse_crash_report_dsn(c.dsn), c.parsed);
  }
}

TEST(CrashReportClientTest, EmptyAddressDisablesAndBadAddressPanics) {
  EXPECT_EQ(crash_report_dsn(), "");  // this build sets none
  {
    auto guard = init_crash_reports_from_build();
    EXPECT_FALSE(guard.enabled());
    EXPECT_FALSE(capture_crash_event(CrashEvent{}));
    EXPECT_TRUE(flush_crash_reports(std::chrono::milliseconds(0)));
  }
  EXPECT_THROW((void)init_crash_reports({.dsn = "not an address", .release = release_id()}), base::Panic);
}

TEST(CrashReportClientTest, GuardEndsWithinItsTimeOutWhenTheIngestHangs) {
  base::http_test_support::LocalServer silent;  // accepts and never answers
  const std::string address = "http://key@127.0.0.1:" + std::to_string(silent.port()) + "/1";
  base::ManualClock clock;
  std::optional<CrashReportGuard> guard(init_crash_reports({.dsn = address, .release = release_id(), .clock = &clock}));
  ASSERT_TRUE(guard->enabled());
  EXPECT_FALSE(init_crash_reports({.dsn = address, .release = release_id()}).enabled());  // one client
  EXPECT_TRUE(capture_crash_event(extract_panic_event(panic_at("main", true))));

  const auto started = std::chrono::steady_clock::now();
  std::thread ending([&] { guard.reset(); });
  while (clock.waiter_count() == 0) std::this_thread::yield();
  clock.advance(std::chrono::milliseconds(2'000));  // the shutdown time-out passes with the post hanging
  ending.join();
  // The post's own time-out is 10 s: ending sooner means stopping abandoned it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_FALSE(capture_crash_event(CrashEvent{}));
}

// The ingest server started with python3; its lines are read with a deadline so a report that
// never comes fails the test instead of hanging it.
class IngestServer {
 public:
  explicit IngestServer(int requests) {
    const auto spawned = entry_test_support::spawn_piped({KIVO_PYTHON, INGEST_SERVER_SCRIPT, std::to_string(requests)},
                                                         {}, /*with_errors=*/false);
    pid_ = spawned.pid;
    fd_ = spawned.output;
    port_ = next_line();
  }
  ~IngestServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    ::close(fd_);
  }

  std::string address() const { return "http://testkey@127.0.0.1:" + port_ + "/42"; }

  // The next line the server printed, or "" after 20 s without one.
  std::string next_line() {
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
      if (::poll(&ready, 1, 20'000) <= 0) return "";
      char chunk[4096];
      const auto n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = 0;
  int fd_ = -1;
  std::string port_;
  std::string buffer_;
};

int run_probe(const std::string& address, const char* mode) {
  const auto spawned = entry_test_support::spawn_piped({CRASH_REPORT_PROBE, address, mode}, {}, /*with_errors=*/false);
  ::close(spawned.output);
  return entry_test_support::wait_exit_code(spawned.pid);
}

TEST(CrashReportIngestTest, PanicsReachTheIngestServer) {
  struct Case {
    const char* mode;
    int exit_code;
    const char* message;
    const char* thread_kind;
  };
  const Case cases[] = {
      {"thread", 0, "probe panic on a thread", "background"},
      {"terminate", 128 + SIGABRT, "probe panic that nothing catches", "main"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    IngestServer server(1);
    ASSERT_FALSE(server.address().ends_with(":/42"));
    EXPECT_EQ(run_probe(server.address(), c.mode), c.exit_code);
    const std::string line = server.next_line();
    auto request = base::json::parse(line);
    ASSERT_TRUE(request) << line;
    EXPECT_EQ((*request)["path"], "/api/42/store/");
    EXPECT_TRUE((*request)["auth"].get<std::string>().ends_with("sentry_key=testkey"));
    const auto& body = (*request)["body"];
    EXPECT_EQ(body["release"], "kivo-daze@1.4.0");
    EXPECT_EQ(body["exception"]["values"][0]["value"], c.message);
    EXPECT_EQ(body["extra"]["panic_file"], "crash_report_probe.cpp");
    EXPECT_GT(body["extra"]["panic_line"].get<std::uint64_t>(), 0u);
    EXPECT_GT(body["extra"]["panic_column"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(body["extra"]["panic_thread_kind"], c.thread_kind);
  }
}

}  // namespace
}  // namespace kivo::app::crash_reports_test
