// The control server end to end: turned on, paired and revoked from the real embedded page on the
// test display while the companion client (scripts/control-client, a separate python process that
// pins the discovery file's fingerprint) connects; then the real kivo-daze started with the
// connection on, signed in to by the companion, stopped and started again.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/base/context/application_context.h"
#include "app/base/context/tests/window_harness.h"
#include "app/control/control_server/auth/control_clients.h"
#include "app/control/control_server/transport/control_commands.h"
#include "app/control/control_server/transport/control_pairing.h"
#include "app/control/control_server/transport/control_server.h"
#include "app/live/voice_controls/controls_document.h"
#include "app/tests/command_page_support.h"
#include "app/tests/command_test_support.h"
#include "app/tests/config_test_support.h"
#include "app/tests/entry_test_support.h"
#include "kivo-base/files.h"
#include "kivo-base/json.h"
#include "kivo_test_paths.h"

namespace kivo::app::control_server_page_test {
namespace {

namespace fs = std::filesystem;
namespace shell = platform::shell;
using base::json::Value;
using namespace std::chrono_literals;

// The cap of 1 << 24 is 16 MiB. A failed read gives the fallback instead of an error, so a caller
// can poll for a file that does not exist yet.
std::string file_text(const fs::path& path) { return base::read_file_capped(path, 1 << 24).value_or(""); }

// True when a TCP connection to `address`:`port` is accepted.
bool accepts(const std::string& address, std::uint16_t port) {
  // A colon occurs in the text of an IPv6 address but not in an IPv4 one, so it picks the socket
  // family: "::1" takes the v6 branch.
  const bool v6 = address.find(':') != std::string::npos;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  int result = -1;
  if (v6) {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(port);
    ::inet_pton(AF_INET6, address.c_str(), &to.sin6_addr);
    result = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  } else {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    result = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  ::close(fd);
  // connect succeeds as soon as the kernel completes the TCP handshake for a listening socket.
  // True therefore means that something listens there and says nothing about TLS or the WebSocket
  // upgrade.
  return result == 0;
}

// The companion client started with `arguments`; its lines are read as they come.
class Companion {
 public:
  // The common options come first and the caller's arguments after them, beginning with the
  // client's mode, such as pair, auth, hello, upgrade or hold. The child gets a fresh environment
  // with just PATH.
  explicit Companion(std::vector<std::string> arguments) {
    // A sanitized program on a busy machine may take a while for each step.
    std::vector<std::string> argv = {"/usr/bin/python3", KIVO_CONTROL_CLIENT, "--timeout", "30"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto spawned = entry_test_support::spawn_piped(std::move(argv), {"PATH=/usr/bin:/bin"}, /*with_errors=*/true);
    pid_ = spawned.pid;
    fd_ = spawned.output;
  }
  ~Companion() {
    // rest() sets pid_ to -1 once it has reaped the child. Without this check kill(-1) would
    // signal every process the user may signal, and an old pid could by then belong to another
    // process.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would own the same pid and descriptor, so the two destructors would kill and close
  // twice. Declaring these also leaves the class without a move.
  Companion(const Companion&) = delete;
  Companion& operator=(const Companion&) = delete;

  // The next line as JSON; an empty object when the client ended (or printed something else,
  // kept in `text`), so that reading a member of it fails the expectation, not the test.
  Value next() { return next_line().value_or(Value::object()); }
  // Every remaining line, once the client has ended.
  std::vector<Value> rest() {
    std::vector<Value> lines;
    // Stops at the end of the output or at a line that is not JSON. The wait after it blocks until
    // the client exits, so this is for clients that end by themselves.
    for (auto line = next_line(); line; line = next_line()) lines.push_back(std::move(*line));
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return lines;
  }
  const std::string& text() const { return text_; }

 private:
  // Gives one whole line for each call, blocking until it has arrived. End of output, a read error
  // and a line that is not JSON all give nullopt; text() tells the last one apart, since the line
  // is kept there.
  std::optional<Value> next_line() {
    for (;;) {
      // The buffer is searched before reading because one read may bring several lines or part of
      // one. If a read brings one line and half of the next, the first is returned and the half
      // waits here for the next call.
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        const std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        // Stored before parsing, so that a Python traceback also shows up in the failure messages
        // that print text().
        text_ += line + "\n";
        auto parsed = base::json::parse(line);
        if (!parsed) return std::nullopt;
        return std::move(*parsed);
      }
      char chunk[4096];
      const auto n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  // Bytes already read from the pipe but not yet returned as a line.
  std::string buffer_;
  std::string text_;
};

// The client's last line when the server closed the connection. A client that leaves of its own
// accord prints "left" instead, and the tests rely on that difference.
Value ended_closed() { return Value{{"end", "closed"}}; }

// Serves two kinds of test. One calls open() and drives an application inside this process through
// its page; the others start the real executable and leave window_ null. Both keep their files
// under root_, and TearDown cleans up after either kind, also when an assertion ended the test
// early.
class ControlPage : public ::testing::Test {
 protected:
  // Runs once for the suite, before the first test; the result is kept in a static member because
  // each test gets its own fixture object.
  static void SetUpTestSuite() { has_display_ = context::testing::start_gtk_on_test_display(); }

  void SetUp() override {
    // TearDown still runs after this skip. It then finds no window, no application and no
    // programs, so it has nothing to stop.
    if (!has_display_) GTEST_SKIP() << "no test display (run under the kivo_xvfb fixture)";
    // The pid keeps test processes that run at the same time apart. Tests within one process share
    // the name, so what an earlier one left is removed first.
    root_ = fs::temp_directory_path() / fmt::format("kivo-control-page-{}", ::getpid());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    // This goes through the page, so it must come before app_ is reset. It uses invoke rather than
    // ok because a failure here is not what the test is about.
    if (window_ != nullptr) invoke("control_set_connection_enabled", "{enabled: false}");
    app_.reset();
    // A real program a failed expectation left running: it would hold the test's output open.
    for (const pid_t child : programs_) {
      // With WNOHANG, 0 means a child that is still running. One that was already reaped gives -1,
      // so no signal goes to a pid that is no longer ours.
      if (::waitpid(child, nullptr, WNOHANG) == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
      }
    }
    // The web and network processes of a program that just ended may still write their caches
    // into its home for a moment after it.
    std::error_code removed;
    // The comma expression removes the tree and then tests the error code that removal set. Fifty
    // attempts with 100 ms between them allow about 5 s, after which the last error is reported
    // below.
    for (int attempt = 0; attempt < 50 && (fs::remove_all(root_, removed), removed); ++attempt) {
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_FALSE(removed) << removed.message();
  }

  // Builds the application with its own control services and loads the page. The page's listeners
  // are registered before this returns, so a test that turns the connection on afterwards misses
  // no pairing event. Must be called before invoke, ok or page_value, which use window_.
  void open() {
    auto services = std::make_shared<ControlServices>();
    // Set before the builder receives the services. The companion is a separate Python process,
    // and its start and TLS handshake can be slow on a loaded machine.
    services->limits.tls_handshake = 30s;
    services->limits.sign_in = 30s;
    auto page = testing::open_command_page(context_, root_, root_ / "webview", nullptr,
                                           [services](shell::AppBuilder& builder) {
                                             builder.manage(std::make_shared<ControlTransport>());
                                             builder.manage(services);
                                           });
    ASSERT_TRUE(page) << page.error();
    app_ = std::move(page->app);
    window_ = page->window;
    // The script keeps its results in window.requests and window.changes, where later scripts read
    // them. Neither is reset, so both count from the opening of the page.
    testing::page_script(*window_, R"(
      const bridge = window.__KIVO_BRIDGE__;
      window.requests = [];
      window.changes = 0;
      const listen = async (name, push) => {
        const handler = bridge.transformCallback((e) => push(e.payload));
        await bridge.invoke("plugin:event|listen", {event: name, target: {kind: "Any"}, handler});
      };
      await listen("control-pairing-request", (p) => window.requests.push(p));
      await listen("control-pairing-changed", () => { window.changes += 1; });
      return true;)");
  }

  // Runs a bridge command and returns {"ok": result} or {"error": reason}, so a rejected command
  // comes back as a value. `args` is JavaScript source, not JSON, hence the unquoted keys in the
  // callers; the doubled braces are fmt's escapes for single ones.
  Value invoke(std::string_view name, std::string_view args = "{}") {
    const std::string result = testing::page_script(*window_, fmt::format(R"(
      try {{ return JSON.stringify({{ok: await window.__KIVO_BRIDGE__.invoke("{}", {})}}); }}
      catch (e) {{ return JSON.stringify({{error: e}}); }})",
                                                                           name, args));
    // Parsed twice: the script returns a JavaScript string, which arrives as JSON text, and that
    // string itself holds JSON.
    return testing::json(testing::json(result).get<std::string>());
  }
  // A refused command records a failure and gives a null value, so the test goes on. A command
  // without a result also gives null, which is why the expectation looks for the "ok" member.
  Value ok(std::string_view name, std::string_view args = "{}") {
    Value answer = invoke(name, args);
    EXPECT_TRUE(answer.contains("ok")) << name << ": " << answer.dump();
    return answer.contains("ok") ? answer.at("ok") : Value();
  }
  // Parsed once, unlike invoke, because the expression's value is returned as it is and not made
  // into a string first.
  Value page_value(std::string_view expression) {
    return testing::json(testing::page_script(*window_, fmt::format("return {};", expression)));
  }
  // The page's `nth` pairing request, waiting up to 15 s for it.
  Value pairing_request(std::size_t nth) {
    // `nth` starts at 1 and counts every request since the page was opened, answered ones
    // included: a test's third pairing is number 3 even when the first two are over. A timeout
    // gives null, which the callers assert against.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      const Value requests = page_value("window.requests");
      if (requests.size() >= nth) return requests.at(nth - 1);
      std::this_thread::sleep_for(50ms);
    }
    return Value();
  }
  // Waits for at least `count` events. A caller that wants exactly that many compares
  // window.changes itself afterwards.
  bool page_changes_reach(int count) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (page_value("window.changes").get<int>() >= count) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // A fresh offer's secret, from the text the page copies as the pairing code.
  std::string offer_secret() {
    // The command's result is a string that holds JSON, so it needs a parse of its own after the
    // one in invoke.
    const Value code = ok("control_begin_pairing");
    EXPECT_TRUE(code.is_string()) << code.dump();
    const Value offer = testing::json(code.is_string() ? code.get<std::string>() : "{}");
    return offer.value("secret", "");
  }

  platform::Paths paths() const { return testing::paths_under(root_); }
  std::string discovery() const { return control_discovery_path(paths())->string(); }

  static inline bool has_display_ = false;
  fs::path root_;
  const context::ApplicationContext context_ = context::build_application_context();
  // Owns the application that window_ belongs to; window_ must not be used once this is reset.
  std::unique_ptr<shell::App> app_;
  platform::webview::Window* window_ = nullptr;
  // Each pid is added right after its spawn, so TearDown can end the program even when an
  // assertion leaves the test before its own stop.
  std::vector<pid_t> programs_;  // real programs started by the test
};

TEST_F(ControlPage, ACompanionPairsFromTheWindowSignsInAgainAndEndsSilentlyWhenRefused) {
  // The steps depend on each other. The first pairing yields the id and token that the later
  // sign-ins use, so revoking that client has to come after them, and turning the connection off
  // comes last.
  open();
  const Value status = ok("control_set_connection_enabled", "{enabled: true}");
  // The fallback is the opposite of what is expected, so an answer without the member fails too.
  EXPECT_EQ(status.value("enabled", false), true);
  EXPECT_EQ(status.value("listening", false), true);
  const Value found = testing::json(file_text(discovery()));
  const auto port = found.value("port", std::uint16_t{0});
  ASSERT_NE(port, 0);
  const fs::path private_dir = *control_private_dir_path(paths());
  EXPECT_TRUE(fs::exists(private_dir / "identity.json"));
  // One IPv4 loopback address is served. Another address of the loopback network and the IPv6
  // loopback must be refused, which a listener bound to all addresses would accept.
  EXPECT_TRUE(accepts("127.0.0.1", port));
  EXPECT_FALSE(accepts("127.0.0.2", port));
  EXPECT_FALSE(accepts("::1", port));

  // Pairing: the window approves the request the page was told of.
  Companion deck({"pair", discovery(), "--secret=" + offer_secret(), "--name", "Stream Deck", "--scopes",
                  "state_read,voice_control"});
  EXPECT_EQ(deck.next().value("event", ""), "approval_required") << deck.text();
  const Value request = pairing_request(1);
  ASSERT_FALSE(request.is_null());
  EXPECT_EQ(request.value("name", ""), "Stream Deck");
  EXPECT_EQ(request.at("scopes"), Value({"state_read", "voice_control"}));
  // The id comes from the event the page received, which ties the approval to this request.
  EXPECT_TRUE(ok("control_approve_pairing", fmt::format(R"({{requestId: "{}", allow: true}})", request.value("id", "")))
                  .is_null());
  const Value credentials = deck.next();
  ASSERT_EQ(credentials.value("event", ""), "credentials") << deck.text();
  // Kept for the rest of the test: the sign-ins, the wrong-token case and the revocation use this
  // pair.
  const std::string id = credentials.value("clientId", ""), token = credentials.value("token", "");
  const Value ready = deck.next();
  EXPECT_EQ(ready.value("event", ""), "ready") << deck.text();
  EXPECT_EQ(ready["capabilities"].size(), 19u);
  EXPECT_EQ(deck.rest(), (std::vector<Value>{Value{{"end", "left"}}}));
  // First waits until two events are there, then checks that there are exactly two; a single
  // comparison could run before the second had arrived.
  EXPECT_TRUE(page_changes_reach(2));
  EXPECT_EQ(page_value("window.changes"), 2);
  struct stat info {};
  ASSERT_EQ(::stat((private_dir / "clients.json").c_str(), &info), 0);
  // st_mode also holds the file type, so the mask keeps the permission bits: 0100600 becomes 0600,
  // read and write for the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((private_dir / "identity.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(private_dir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  const Value listed = ok("control_connection_status");
  ASSERT_EQ(listed.at("clients").size(), 1u);
  EXPECT_EQ(listed.at("clients").at(0).value("name", ""), "Stream Deck");

  // A second process signs in with the token the first received.
  Companion again({"auth", discovery(), "--client-id", id, "--token=" + token});
  EXPECT_EQ(again.next().value("event", ""), "ready") << again.text();

  // Each of these ends the connection without a message, or refuses the upgrade with a bare 403.
  const std::string clients_before = file_text(private_dir / "clients.json");
  // `lines` is the client's whole output: rest() collects all of it, so one extra line fails the
  // case.
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<Value> lines;
  };
  // Taken before the refused cases and used by the "Phone" client after them, so the test also
  // shows that an attempt with a wrong secret does not use up the offer.
  const std::string secret = offer_secret();
  // Each case differs from a good request in one respect. The size 65537 is one byte more than 64
  // KiB.
  const std::vector<Case> cases = {
      {"a wrong secret", {"pair", discovery(), "--secret", std::string(43, 'A'), "--name", "Deck"}, {ended_closed()}},
      {"a wrong token", {"auth", discovery(), "--client-id", id, "--token", std::string(43, 'A')}, {ended_closed()}},
      {"an unknown client", {"auth", discovery(), "--client-id", "a0000000-0000-4000-8000-000000000001", "--token=" + token},
       {ended_closed()}},
      {"a 65,537-byte first message", {"hello", discovery(), "--size", "65537"}, {ended_closed()}},
      {"an origin", {"upgrade", discovery(), "--origin", "http://127.0.0.1"}, {Value{{"end", "refused"}, {"status", 403}}}},
      {"a query", {"upgrade", discovery(), "--query", "?x=1"}, {Value{{"end", "refused"}, {"status", 403}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Companion companion(c.arguments);
    EXPECT_EQ(companion.rest(), c.lines) << companion.text();
  }

  // A client that leaves after its credentials is not kept; a denied one ends silently.
  {
    Companion leaving({"pair", discovery(), "--secret=" + secret, "--name", "Phone", "--no-confirm"});
    EXPECT_EQ(leaving.next().value("event", ""), "approval_required") << leaving.text();
    // The second request of the page: the refused cases are expected to raise none, or this would
    // pick up theirs.
    const Value second = pairing_request(2);
    ASSERT_FALSE(second.is_null());
    ok("control_approve_pairing", fmt::format(R"({{requestId: "{}", allow: true}})", second.value("id", "")));
    EXPECT_EQ(leaving.next().value("event", ""), "credentials") << leaving.text();
    EXPECT_EQ(leaving.rest(), (std::vector<Value>{Value{{"end", "left"}}}));
    // The unconfirmed pairing is dropped before the next one can start.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    // Polls until no pairing is pending or 15 s have passed; the question is asked once more
    // below, so a timeout shows as a failure.
    while (!ok("control_connection_status").at("pending").is_null() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(ok("control_connection_status").at("pending").is_null());
  }
  {
    Companion denied({"pair", discovery(), "--secret=" + offer_secret(), "--name", "Tablet"});
    EXPECT_EQ(denied.next().value("event", ""), "approval_required") << denied.text();
    const Value third = pairing_request(3);
    ASSERT_FALSE(third.is_null());
    ok("control_approve_pairing", fmt::format(R"({{requestId: "{}", allow: false}})", third.value("id", "")));
    // The denied client sees the same plain close as one with a wrong secret; no line tells it
    // that the user refused.
    EXPECT_EQ(denied.rest(), std::vector<Value>{ended_closed()}) << denied.text();
  }
  EXPECT_EQ(file_text(private_dir / "clients.json"), clients_before);

  // Eight connections waiting for their first message hold no session slot: a ninth still upgrades.
  {
    // Held through pointers because a Companion can be neither copied nor moved. Leaving the block
    // kills all of them.
    std::vector<std::unique_ptr<Companion>> held;
    for (int i = 0; i < 8; ++i) {
      held.push_back(std::make_unique<Companion>(std::vector<std::string>{"hold", discovery(), "--seconds", "20"}));
    }
    // Waiting for every upgrade matters: the ninth client must start while the other eight are
    // really connected, not while they are still starting.
    for (auto& companion : held) EXPECT_EQ(companion->next().value("upgraded", ""), "kivo-control.v1") << companion->text();
    Companion ninth({"upgrade", discovery()});
    EXPECT_EQ(ninth.rest(), (std::vector<Value>{Value{{"upgraded", "kivo-control.v1"}}}));
  }

  // Revoking ends the signed-in session at once.
  {
    // Staying 30 s is longer than the 10 s allowed below, so an end in time comes from the
    // revocation. The client would print "left" if it had gone by itself.
    Companion signed_in({"auth", discovery(), "--client-id", id, "--token=" + token, "--stay", "30"});
    EXPECT_EQ(signed_in.next().value("event", ""), "ready") << signed_in.text();
    const auto revoked_at = std::chrono::steady_clock::now();
    ok("control_revoke_client", fmt::format(R"({{clientId: "{}"}})", id));
    EXPECT_EQ(signed_in.rest(), std::vector<Value>{ended_closed()}) << signed_in.text();
    EXPECT_LT(std::chrono::steady_clock::now() - revoked_at, 10s);
  }
  // This client was read only as far as "ready"; here its remaining output is taken and the
  // process reaped.
  again.rest();

  // Turning off removes the discovery file and closes the port.
  EXPECT_EQ(ok("control_set_connection_enabled", "{enabled: false}").value("listening", true), false);
  EXPECT_FALSE(fs::exists(discovery()));
  EXPECT_FALSE(accepts("127.0.0.1", port));
}

// The real program, started with fresh folders where the connection was left on and one client
// paired: it listens at start, the client signs in, after SIGTERM nothing listens on the port any
// more, and a second start listens again with the same certificate; its log holds no secret.
TEST_F(ControlPage, TheRealProgramListensAtStartAndAgainAfterARestart) {
  // open() is not called, so the server under test lives in the child process. Everything it
  // should find at start has to be on disk before it is spawned.
  const platform::Paths here = paths();
  ASSERT_TRUE(save_voice_controls(here, [](ControlsDocument& d) { d.connection_enabled = true; }).has_value());
  const std::string token = *random_control_secret();
  const std::string id = "a0000000-0000-4000-8000-0000000000aa";
  ASSERT_TRUE(ensure_control_private_dir(here).has_value());
  // The file gets the token's digest while the companion presents the token itself. The map's key
  // and the client's own id must be the same.
  ASSERT_TRUE(save_control_clients(here, {{id, Client{id, "Deck", {ControlScope::kStateRead}, control_secret_digest(token), 0, true}}})
                  .has_value());

  std::string display;
  std::ifstream(std::getenv("KIVO_TEST_DISPLAY_FILE")) >> display;
  auto start = [&] {
    // The environment is built from nothing, with the home and XDG folders under root_, so the
    // program works on the files prepared above and not on the user's. The sanitizer options are
    // passed on so that the child runs under the same settings.
    std::vector<std::string> variables = {"HOME=" + root_.string(), "XDG_DATA_HOME=" + (root_ / "data").string(),
                                          "XDG_STATE_HOME=" + (root_ / "state").string(),
                                          "XDG_CONFIG_HOME=" + (root_ / "config").string(),
                                          "XDG_RUNTIME_DIR=" + root_.string(), "PATH=/usr/bin:/bin", "DISPLAY=" + display};
    for (const char* kept : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(kept); value != nullptr) variables.push_back(std::string(kept) + "=" + value);
    }
    std::vector<char*> environment;
    // These pointers lead into the strings of `variables`, which must not grow or change from here
    // until the spawn. The list ends with a null pointer, as the spawn requires.
    for (auto& variable : variables) environment.push_back(variable.data());
    environment.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string errors = (root_ / "stderr.txt").string();
    // Opened for appending, so the second start adds to the first one's errors instead of
    // replacing them.
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::string program = KIVO_DAZE_EXECUTABLE;
    std::vector<char*> arguments = {program.data(), nullptr};
    pid_t child = -1;
    // EXPECT and not ASSERT, since a fatal assertion returns without a value and this lambda
    // returns the pid.
    EXPECT_EQ(::posix_spawn(&child, program.c_str(), &actions, nullptr, arguments.data(), environment.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    programs_.push_back(child);
    return child;
  };
  // The discovery file of a run other than `earlier`'s.
  auto wait_for_discovery = [&](pid_t child, const std::string& earlier = {}) -> Value {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      // A file that is missing, incomplete or without a port is tried again. Comparing the
      // instance id keeps a file left by the earlier run from passing for the new one.
      if (auto found = base::json::parse(file_text(discovery()));
          found && found->contains("port") && found->value("instanceId", "") != earlier) {
        return *found;
      }
      // A program that ended early is noticed here and reaped, so the test fails at once rather
      // than after 60 s.
      if (::waitpid(child, nullptr, WNOHANG) == child) return Value();
      std::this_thread::sleep_for(50ms);
    }
    return Value();
  };
  auto stop = [](pid_t child) {
    ::kill(child, SIGTERM);
    return entry_test_support::wait_exit_code(child);
  };

  const pid_t first = start();
  const Value found = wait_for_discovery(first);
  ASSERT_FALSE(found.is_null()) << file_text(root_ / "stderr.txt");
  const auto port = found.value("port", std::uint16_t{0});
  EXPECT_FALSE(accepts("127.0.0.2", port));
  {
    Companion deck({"auth", discovery(), "--client-id", id, "--token=" + token});
    const Value ready = deck.next();
    EXPECT_EQ(ready.value("event", ""), "ready") << deck.text();
    EXPECT_EQ(ready.at("scopes"), Value({"state_read"}));
  }
  EXPECT_EQ(stop(first), 0);
  // The exit code alone would not show this: a helper process that inherited the listening socket
  // would keep the port open after the program itself had ended.
  EXPECT_FALSE(accepts("127.0.0.1", port)) << "no process started by the program keeps the port";

  const pid_t second = start();
  const Value again = wait_for_discovery(second, found.value("instanceId", ""));
  ASSERT_FALSE(again.is_null()) << file_text(root_ / "stderr.txt");
  // The companion pins the fingerprint, so an identity made anew at each start would cut off
  // clients that are already paired.
  EXPECT_EQ(again.value("fingerprint", ""), found.value("fingerprint", ""));
  {
    Companion deck({"auth", discovery(), "--client-id", id, "--token=" + token});
    EXPECT_EQ(deck.next().value("event", ""), "ready") << deck.text();
  }
  EXPECT_EQ(stop(second), 0);

  // Nothing secret reaches the log: the token, its digest, the key or the certificate's body.
  const std::string log = file_text(root_ / "state" / "daze.marlquist.app" / "logs" / "kivorvc.log");
  // An empty or missing log would pass every search below without proving anything.
  ASSERT_FALSE(log.empty());
  const Value identity = testing::json(file_text(*control_private_dir_path(here) / "identity.json"));
  std::vector<std::string> secrets = {token, control_secret_digest(token)};
  for (const auto& [name, value] : identity.items()) {
    // Takes long strings only, and just their first 40 characters, so that a log line holding the
    // beginning of a key is found as well. A string of 41 characters is searched for; one of 40 is
    // not.
    if (value.is_string() && value.get<std::string>().size() > 40) secrets.push_back(value.get<std::string>().substr(0, 40));
  }
  // Two entries are there from the start, so a third means that at least one long string came from
  // the identity file.
  EXPECT_GE(secrets.size(), 3u) << "the identity's key was found";
  for (const std::string& secret : secrets) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// The real program's sessions: a companion subscribes, changes the voice volume (saved to
// config.json), is refused what its scopes do not allow, is rate limited and ended by a ping flood.
TEST_F(ControlPage, TheRealProgramServesSessionRequests) {
  const platform::Paths here = paths();
  ASSERT_TRUE(save_voice_controls(here, [](ControlsDocument& d) { d.connection_enabled = true; }).has_value());
  const std::string token = *random_control_secret();
  const std::string id = "a0000000-0000-4000-8000-0000000000bb";
  const std::string reader_id = "a0000000-0000-4000-8000-0000000000cc";
  ASSERT_TRUE(ensure_control_private_dir(here).has_value());
  // Both clients have the same token and differ in id and scopes, so what one may do and the other
  // may not comes down to the scopes.
  ASSERT_TRUE(save_control_clients(
                  here, {{id, Client{id, "Deck",
                                     {ControlScope::kStateRead, ControlScope::kCatalogRead, ControlScope::kVoiceControl},
                                     control_secret_digest(token), 0, true}},
                         {reader_id, Client{reader_id, "Reader", {ControlScope::kStateRead},
                                            control_secret_digest(token), 0, true}}})
                  .has_value());
  std::string display;
  std::ifstream(std::getenv("KIVO_TEST_DISPLAY_FILE")) >> display;
  std::vector<std::string> variables = {"HOME=" + root_.string(), "XDG_DATA_HOME=" + (root_ / "data").string(),
                                        "XDG_STATE_HOME=" + (root_ / "state").string(),
                                        "XDG_CONFIG_HOME=" + (root_ / "config").string(),
                                        "XDG_RUNTIME_DIR=" + root_.string(), "PATH=/usr/bin:/bin", "DISPLAY=" + display};
  // PULSE_SERVER is passed on as well, so the program reaches the same sound server as the test,
  // if one is set.
  for (const char* kept : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "PULSE_SERVER"}) {
    if (const char* value = std::getenv(kept); value != nullptr) variables.push_back(std::string(kept) + "=" + value);
  }
  std::vector<char*> environment;
  for (auto& variable : variables) environment.push_back(variable.data());
  environment.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string errors = (root_ / "stderr.txt").string();
  posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::string program = KIVO_DAZE_EXECUTABLE;
  std::vector<char*> arguments = {program.data(), nullptr};
  pid_t child = -1;
  ASSERT_EQ(::posix_spawn(&child, program.c_str(), &actions, nullptr, arguments.data(), environment.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  programs_.push_back(child);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Any file that parses will do here: root_ was emptied in SetUp and this is the first start, so
  // there is no earlier run to tell apart.
  while (std::chrono::steady_clock::now() < deadline && !base::json::parse(file_text(discovery())).has_value()) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(base::json::parse(file_text(discovery())).has_value()) << file_text(root_ / "stderr.txt");

  const std::string rid = "0123456789abcdef0123456789abcdef";
  // Wraps a method in the envelope the session expects. The caller chooses the id, which comes
  // back in the answer.
  auto request = [&](const Value& method, const std::string& request_id) {
    return Value{{"id", request_id}, {"request", method}}.dump();
  };
  {
    // It stays until all three answers came (a sanitized program on a busy machine may take
    // seconds for the state push), at most 20 s.
    Companion deck({"auth", discovery(), "--client-id", id, "--token=" + token, "--wait-each", "--stay", "20",
                    "--request", request({{"method", "subscribe"}}, rid),
                    "--request", request({{"method", "perform"}, {"action", {{"action", "set_voice_volume"}, {"percent", 50}}}},
                                         "11111111-2222-4333-8444-555555555555"),
                    "--request", request({{"method", "catalog"}, {"offset", 0}, {"limit", 5}}, rid)});
    EXPECT_EQ(deck.next().value("event", ""), "ready") << deck.text();
    const Value subscribed = deck.next();
    EXPECT_EQ(subscribed.value("id", ""), rid) << deck.text();
    EXPECT_TRUE(subscribed.contains("result") && subscribed["result"].contains("voiceVolume")) << deck.text();
    // The answers and the pushed state may arrive in any order, so each is noted in a flag of its
    // own. subscribe and catalog share one id, and "total" in the result tells the catalog's
    // answer apart.
    bool completed = false, pushed_50 = false, catalog = false;
    for (Value line = deck.next(); !line.empty() && !line.contains("end"); line = deck.next()) {
      if (line.value("id", "") == "11111111-2222-4333-8444-555555555555") {
        // Assigned rather than set once, so the latest line with this id decides.
        completed = line["result"].value("phase", "") == "completed";
      }
      if (line.value("event", "") == "state" && line["state"].value("voiceVolume", 0) == 50) pushed_50 = true;
      if (line.value("id", "") == rid && line.contains("result") && line["result"].contains("total")) catalog = true;
      // Ends as soon as all three are seen; the destructor then kills the client, which would
      // otherwise stay for its 20 s.
      if (completed && pushed_50 && catalog) break;
    }
    EXPECT_TRUE(completed) << deck.text();
    EXPECT_TRUE(pushed_50) << deck.text();
    EXPECT_TRUE(catalog) << deck.text();
  }
  {
    Companion reader({"auth", discovery(), "--client-id", reader_id, "--token=" + token, "--wait-each",
                      "--request", request({{"method", "perform"}, {"action", {{"action", "set_voice_volume"}, {"percent", 60}}}}, rid)});
    EXPECT_EQ(reader.next().value("event", ""), "ready") << reader.text();
    // The whole object is compared, so an additional member fails too. The refused 60 must also
    // have no effect, as the saved volume is expected to be 50 at the end.
    EXPECT_EQ(reader.next(), (Value{{"error", "SCOPE_REQUIRED"}, {"id", rid}})) << reader.text();
  }
  {
    // 40 at once: the burst of 32 is served, the rest refused with a retry time; the session stays.
    Companion flood({"auth", discovery(), "--client-id", reader_id, "--token=" + token, "--stay", "2", "--repeat", "40",
                     "--request", request({{"method", "state"}}, rid)});
    EXPECT_EQ(flood.next().value("event", ""), "ready") << flood.text();
    int served = 0, limited = 0;
    Value last;
    // Unlike the loop above, this one reads past the "end" line to the end of the output, so
    // `last` holds the way the session ended.
    for (Value line = flood.next(); !line.empty(); line = flood.next()) {
      last = line;
      if (line.contains("result")) ++served;
      // A refusal without a retry time of at least 1 ms is not counted, which makes the sum below
      // fall short: 34 results and 6 proper refusals give 40.
      if (line.value("error", "") == "RATE_LIMITED" && line.value("retryAfterMs", 0) >= 1) ++limited;
    }
    // Whether any of the 40 is refused depends on how fast the server answers (the bucket
    // refills 32 a second); the limiter itself is tested on a manual clock. Every answer is
    // either a result or a refusal with its retry time.
    EXPECT_GE(served, 32) << flood.text();
    EXPECT_EQ(served + limited, 40) << flood.text();
    EXPECT_EQ(last, (Value{{"end", "left"}})) << flood.text();
  }
  {
    Companion pings({"auth", discovery(), "--client-id", reader_id, "--token=" + token, "--stay", "5", "--pings", "200"});
    EXPECT_EQ(pings.next().value("event", ""), "ready") << pings.text();
    // The client would stay 5 s and print "left"; "closed" shows that the server ended the session
    // first.
    EXPECT_EQ(pings.rest(), std::vector<Value>{ended_closed()}) << pings.text();
  }
  // The change was saved (400 ms after it, on the program's own clock).
  Value saved;
  const auto saved_by = std::chrono::steady_clock::now() + 20s;
  // Looks at least once, and finds config.json by name wherever the program put it under root_. A
  // file that does not parse becomes null and is read again in the next round.
  do {
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      if (entry.path().filename() == "config.json") saved = base::json::parse(file_text(entry.path())).value_or(Value());
    }
    if (saved.is_object() && saved["audio"].is_object() && saved["audio"].value("output_volume_percent", 0) == 50) break;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < saved_by);
  // Separates a file that was not found or lacks the audio section from one that holds another
  // volume, which the next line reports.
  ASSERT_TRUE(saved.is_object() && saved["audio"].is_object()) << saved.dump();
  EXPECT_EQ(saved["audio"].value("output_volume_percent", 0), 50) << saved.dump();
  ::kill(child, SIGTERM);
  EXPECT_EQ(entry_test_support::wait_exit_code(child), 0);
}

}  // namespace
}  // namespace kivo::app::control_server_page_test
