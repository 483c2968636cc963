// The account: the sign-in hand-off against a local HTTPS stand-in of the sign-in service on a
// manual clock, token validation and the stored account token, the deep-link grammar, links and
// pasted codes.
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/account/sign_in/account_token.h"
#include "app/account/sign_in/deep_link_actions.h"
#include "app/account/sign_in/signin_handoff.h"
#include "app/base/config/app_config.h"
#include "app/base/config/settings_file.h"
#include "app/tests/command_test_support.h"
#include "app/tests/config_test_support.h"
#include "app/tests/https_download_server.h"
#include "kivo-base/clock.h"
#include "kivo-base/json.h"
#include "kivo-base/poison_mutex.h"

namespace kivo::app::account_test {
namespace {

namespace fs = std::filesystem;
using base::json::Value;
using https_test_support::HttpsDownloadServer;
using namespace std::chrono_literals;

// Names no real host to reach: serve() takes the client options of the local server, and one test
// below maps web.test:443 to a local port by hand.
constexpr std::string_view kOrigin = "https://web.test";

// Builds one scripted answer for the local server. The body goes in as a JSON string, so a body
// that is not JSON, such as "oops", can be served too. `extra_headers` is pasted as it stands
// behind the Content-Type entry, so it must begin with a comma, as in `,"Retry-After":"120"`.
std::string reply(int status, std::string_view body, std::string_view extra_headers = "") {
  return fmt::format(R"({{"status":{},"headers":{{"Content-Type":"application/json"{}}},"body":{}}})", status,
                     extra_headers, Value(std::string(body)).dump());
}

// Moves `clock` on in small steps while a thread waits on it, so waits end within a step or two of
// their length.
class ClockDriver {
 public:
  // The thread starts here and keeps a reference to `clock`, so the clock must outlive the driver.
  // While nothing waits on the clock it is not moved, so time spent in real network traffic adds
  // nothing to the measured waits.
  explicit ClockDriver(base::ManualClock& clock, std::chrono::milliseconds step = 10ms)
      : thread_([&clock, step](std::stop_token stop) {
          // Steps towards the earliest waiting deadline and never past it, so the time a retry
          // waited reads the same on a loaded machine, where a woken waiter runs late.
          while (!stop.stop_requested()) {
            // With 1500 ms to go and the default step this advances 10 ms at a time; with 4 ms to
            // go it advances just those 4 ms and lands on the deadline.
            if (const auto next = clock.next_deadline()) clock.advance(std::min<std::chrono::nanoseconds>(step, *next - clock.now_monotonic()));
            // A real pause, so that a woken waiter gets to run and this loop does not spin.
            std::this_thread::sleep_for(1ms);
          }
        }) {}

 private:
  // Destruction asks the thread to stop and joins it. Tests therefore keep the driver in an inner
  // block: once that block closes nothing moves the clock, and reading it gives a settled value.
  std::jthread thread_;
};

// Shared ground for the hand-off, validation and deep-link tests. The clock, hand-off state,
// pending token and server are new for each test, but the account session belongs to the process
// and carries over, so tests that use it begin with signed_out_session().
class AccountTest : public testing::TempFolderTest {
 protected:
  // The base class runs first because the paths are derived from its `folder_`. No server exists
  // yet; a test that needs one calls serve() before its first request.
  void SetUp() override {
    TempFolderTest::SetUp();
    paths_.emplace(testing::paths_under(folder_));
    endpoints_.signin_origin = std::string(kOrigin);
    endpoints_.clock = &clock_;
  }

  // `script` is a JSON object from request path to a list of answers. The client options are taken
  // over here, so a request made before this call would not be directed to the server.
  void serve(const std::string& script) {
    server_.emplace(folder_ / "server", script);
    endpoints_.client_options = server_->client_options();
  }
  // Requires an earlier serve(), since `server_` is read unchecked. Each recorded line is a JSON
  // object with the path, headers and body of one POST; the body stays a string, which is why
  // tests compare it as text.
  std::vector<Value> posts() const {
    std::vector<Value> out;
    for (const std::string& line : server_->posts()) out.push_back(Value::parse(line));
    return out;
  }
  // Expects a new hand-off: a reused or switched-off start carries no registration and fails the
  // check here. Tests that loop therefore take the held hand-off away before they call this again.
  HandoffRegistration start() {
    auto started = begin_signin_handoff(handoffs_, endpoints_, nullptr);
    EXPECT_TRUE(started.has_value());
    EXPECT_TRUE(started->registration.has_value());
    return started->registration.value_or(HandoffRegistration{});
  }
  // Returns a copy, so a value kept by a test does not follow later changes to the state.
  std::optional<SignInHandoff> held() { return *hold(handoffs_.running); }
  // The process's account session, signed out.
  std::shared_ptr<AccountSession> signed_out_session() {
    // This is the one shared session, not a new one: two calls hand back the same object, cleared
    // again. A test can thus imitate a restart, because whatever the session holds afterwards must
    // have come from disk.
    std::shared_ptr<AccountSession> session = testing::process_account_session();
    *hold(session->token) = std::nullopt;
    *hold(session->analytics_subject_id) = std::nullopt;
    return session;
  }

  // Time stands still unless a test advances it or a ClockDriver runs, which lets lifetimes be
  // compared exactly. Declared before `endpoints_`, which keeps a pointer to it, so the clock is
  // destroyed later.
  base::ManualClock clock_{base::Clock::WallTime(std::chrono::seconds(1'700'000'000))};
  std::optional<platform::Paths> paths_;
  AccountEndpoints endpoints_;
  SignInHandoffState handoffs_;
  PendingAuthToken pending_;
  std::optional<HttpsDownloadServer> server_;
};

// ---- match code, Retry-After, the switch-off variable

TEST(HandoffMatchCode, MapsTheSecondDigestOntoTheThirtyTwoCharacters) {
  // The values sit on both sides of the wrap at 32: 0x00 and 0x20 (32) both give the first
  // character, 0x1F (31) and 0x3F (63) both give the last, hence 0Z0Z.
  const std::array<std::uint8_t, 4> digest{0x00, 0x1F, 0x20, 0x3F};
  EXPECT_EQ(match_code_from_digest(digest), "0Z0Z");
  // The code must depend on the verifier alone, since a reused hand-off has to show the same code
  // again.
  const std::string code = handoff_match_code("verifier-text");
  EXPECT_EQ(code, handoff_match_code("verifier-text"));
  ASSERT_EQ(code.size(), 4u);
  // The alphabet is the ten digits and the capital letters without I, L, O and U, which makes 32
  // characters.
  for (const char c : code) EXPECT_NE(std::string_view("0123456789ABCDEFGHJKMNPQRSTVWXYZ").find(c), std::string_view::npos);
}

// Seconds become milliseconds held between 1,000 and 300,000: "0" is raised to one second and
// "999" lowered to 300. Blanks around the number and a leading plus are accepted. A number too
// large for 64 bits gives no value at all instead of the upper limit, and the date form is not
// read.
TEST(RetryAfter, ReadsDelaySecondsOnly) {
  const struct {
    const char* text;
    std::optional<std::uint64_t> want;
  } cases[] = {{"120", 120'000}, {"0", 1'000},           {"999", 300'000},  {"+5", 5'000},
               {" 7\t", 7'000},  {"-5", std::nullopt},   {"5s", std::nullopt}, {"", std::nullopt},
               {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt}, {"99999999999999999999", std::nullopt},
               {"5\x01", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(retry_after_ms(c.text), c.want);
  }
}

// Surrounding blanks are dropped but case counts, so "TRUE" does not switch the hand-off off. An
// unset variable, passed as null, leaves it on just as an empty one does.
TEST(HandoffSwitch, TakesOnlyTheExactWordsAfterTrimming) {
  const struct {
    const char* value;
    bool disabled;
  } cases[] = {{"  true  ", true}, {"1", true}, {"on", true}, {"yes", true},
               {"TRUE", false},    {"2", false}, {"", false}, {nullptr, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    EXPECT_EQ(signin_handoff_disabled(c.value), c.disabled);
  }
}

// ---- start, registration, poll and cancel

TEST_F(AccountTest, StartsReusesAndReplacesHandoffs) {
  // The last argument is the text of the switch-off variable; null means unset, so the hand-off is
  // enabled.
  auto first = begin_signin_handoff(handoffs_, endpoints_, nullptr);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->reply.status, "active");
  EXPECT_EQ(first->reply.handoff_id->size(), 43u);
  EXPECT_EQ(held()->verifier.size(), 43u);
  EXPECT_NE(held()->verifier, held()->handoff_id);
  EXPECT_EQ(first->reply.match_code, handoff_match_code(held()->verifier));
  // The verifier is the secret half of the hand-off. It travels in the registration and in
  // requests to the service, and must not show up in the reply, which carries only the id and the
  // short match code.
  EXPECT_EQ(first->reply.to_json().find(held()->verifier), std::string::npos);

  // The clock has not moved, so the full 900 s remain and the held hand-off is given out again.
  auto second = begin_signin_handoff(handoffs_, endpoints_, nullptr);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->reply.reused);
  // A reused hand-off brings no registration, so a caller has nothing to send to the service a
  // second time.
  EXPECT_FALSE(second->registration);
  EXPECT_EQ(second->reply.handoff_id, first->reply.handoff_id);
  EXPECT_EQ(second->reply.match_code, first->reply.match_code);

  // 240 s or less left: a new one.
  clock_.advance(900s - 240s);
  // The clock moved on 660 of the 900 s, which leaves exactly 240 s: the limit itself already
  // leads to a replacement.
  auto third = begin_signin_handoff(handoffs_, endpoints_, nullptr);
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->reply.reused);
  EXPECT_NE(third->reply.handoff_id, first->reply.handoff_id);

  // No randomness: a failure, and the held hand-off stays.
  clock_.advance(900s - 240s);
  // The third hand-off is aged by the same 660 s first; otherwise it would be reused and the
  // failing random source would never be asked.
  auto refused = begin_signin_handoff(handoffs_, endpoints_, nullptr, [](std::span<std::uint8_t>) { return false; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kHandoffRandomFailure);
  // The replacement must be complete before the old hand-off is given up, so a failure halfway
  // loses nothing.
  EXPECT_EQ(held()->handoff_id, *third->reply.handoff_id);

  // A switched-off start is a normal reply and not an error. Fields without a value are written as
  // null, and the comparison is by text, so their order counts as well.
  EXPECT_EQ(begin_signin_handoff(handoffs_, endpoints_, "true")->reply.to_json(),
            R"({"status":"disabled","handoffId":null,"matchCode":null,"reused":false,"signinOrigin":null})");
}

// The service's lifetime is held between 60 and 1200 s, with 900 s when it names none: 30 becomes
// 60 and 5000 becomes 1200. An answer other than a proper "registered" leaves the hand-off held
// but unavailable, with a reason the page can be told.
TEST_F(AccountTest, RegistrationSetsTheLifetimeOrTheReason) {
  const struct {
    const char* name;
    std::string reply;
    std::optional<std::chrono::seconds> lifetime;  // none: unavailable
    const char* reason;
  } cases[] = {
      {"short lifetime raised", reply(200, R"({"status":"registered","expiresInSeconds":30})"), 60s, ""},
      {"long lifetime lowered", reply(200, R"({"status":"registered","expiresInSeconds":5000})"), 1200s, ""},
      {"no lifetime", reply(200, R"({"status":"registered","extra":1})"), 900s, ""},
      {"unexpected body", reply(200, R"({"status":"pending"})"), std::nullopt, "unavailable"},
      {"conflict", reply(409, "{}"), std::nullopt, "conflict"},
      {"rate limited", reply(429, "{}"), std::nullopt, "rate_limited"},
      {"disabled", reply(503, R"({"status":"disabled"})"), std::nullopt, "disabled"},
      {"server error", reply(503, "oops"), std::nullopt, "unavailable"},
  };
  std::string replies;
  // Answers are used up in order, one for each registration, so the list has to follow the order
  // of the cases.
  for (const auto& c : cases) replies += (replies.empty() ? "" : ",") + c.reply;
  serve(fmt::format(R"({{"/api/desktop-auth/handoff":[{}]}})", replies));
  std::size_t sent_before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HandoffRegistration registration = start();
    register_signin_handoff(handoffs_, endpoints_, registration);
    const auto handoff = held();
    ASSERT_TRUE(handoff);
    if (c.lifetime) {
      EXPECT_EQ(handoff->phase, HandoffPhase::kRegistered);
      // Exact equality works because no driver runs here: the clock reads the same as it did when
      // the lifetime was set.
      EXPECT_EQ(handoff->expires_at - clock_.now_monotonic(), *c.lifetime);
    } else {
      EXPECT_EQ(handoff->phase, HandoffPhase::kUnavailable);
      EXPECT_EQ(handoff->unavailable_reason, c.reason);
    }
    const auto sent = posts();
    // One request for each case, the 503 answers included: an answer from the service is final for
    // a registration, whatever its status. Only a failed connection is sent again, as the next
    // test shows.
    ASSERT_EQ(sent.size(), sent_before + 1);
    sent_before = sent.size();
    // Compared as text, so the two keys must be written in this order.
    EXPECT_EQ(sent.back().at("body"), fmt::format(R"({{"handoffId":"{}","verifier":"{}"}})", registration.handoff_id,
                                                   registration.verifier));
    EXPECT_EQ(sent.back().at("headers").at("Content-Type"), "application/json");
    // Without this the next start() would find a registered hand-off with plenty of time left,
    // reuse it and get no registration.
    take_signin_handoff(handoffs_);
  }
}

TEST_F(AccountTest, RegistrationWithoutAnOriginOrAServerEndsUnavailable) {
  // An empty origin does not stop a hand-off from starting; it is the registration that ends as
  // unavailable, with no server running in this test.
  endpoints_.signin_origin.clear();
  register_signin_handoff(handoffs_, endpoints_, start());
  EXPECT_EQ(held()->unavailable_reason, "unavailable");
  EXPECT_EQ(poll_signin_handoff(handoffs_, pending_, endpoints_).to_json(),
            R"({"status":"unavailable","token":null,"reason":"unavailable","retryAfterMs":null,"completion":null})");

  // Nothing listens: one resend after 1.5 s on the clock, then "network".
  take_signin_handoff(handoffs_);
  endpoints_.signin_origin = std::string(kOrigin);
  // Connections to web.test:443 go to port 1 of this machine instead, so they fail at once without
  // a name lookup.
  endpoints_.client_options.connect_to = {"web.test:443:127.0.0.1:1"};
  const auto before = clock_.now_monotonic();
  {
    // The registration blocks on the manual clock before its resend, and no one else would move
    // that clock on.
    ClockDriver driver(clock_);
    register_signin_handoff(handoffs_, endpoints_, start());
  }
  // The lower bound shows that the wait took place. The upper one leaves 50 ms of slack, too
  // little for a second wait of the same length, so it also limits the resends to one.
  EXPECT_GE(clock_.now_monotonic() - before, 1500ms);
  EXPECT_LT(clock_.now_monotonic() - before, 1550ms);
  EXPECT_EQ(held()->unavailable_reason, "network");
}

// Status code and body must agree before an answer counts: a 410 that says "pending" is an error,
// and so is a "complete" without a usable token. Errors, rate limits and "pending" are passing
// states that the page can poll through.
TEST_F(AccountTest, PollsMapTheServiceAnswers) {
  const struct {
    const char* name;
    std::string reply;
    const char* want;
    // Whether the hand-off is still held after the poll. A delivered token, "not_found",
    // "consumed" and "disabled" end it; the other answers keep it for another poll.
    bool handoff_stays;
  } cases[] = {
      {"complete", reply(200, R"({"status":"complete","token":"tok-123","completion":"browser"})"),
       R"({"status":"complete","token":"tok-123","reason":null,"retryAfterMs":null,"completion":"browser"})", false},
      {"complete without token", reply(200, R"({"status":"complete"})"),
       R"({"status":"error","token":null,"reason":null,"retryAfterMs":null,"completion":null})", true},
      {"complete with an empty token", reply(200, R"({"status":"complete","token":""})"),
       R"({"status":"error","token":null,"reason":null,"retryAfterMs":null,"completion":null})", true},
      {"pending", reply(200, R"({"status":"pending"})"),
       R"({"status":"pending","token":null,"reason":null,"retryAfterMs":null,"completion":null})", true},
      {"not found", reply(404, R"({"status":"not_found"})"),
       R"({"status":"not_found","token":null,"reason":null,"retryAfterMs":null,"completion":null})", false},
      {"consumed", reply(410, R"({"status":"consumed"})"),
       R"({"status":"consumed","token":null,"reason":null,"retryAfterMs":null,"completion":null})", false},
      {"gone with another word", reply(410, R"({"status":"pending"})"),
       R"({"status":"error","token":null,"reason":null,"retryAfterMs":null,"completion":null})", true},
      {"rate limited", reply(429, "{}", R"(,"Retry-After":"120")"),
       R"({"status":"rate_limited","token":null,"reason":null,"retryAfterMs":120000,"completion":null})", true},
      {"disabled", reply(503, R"({"status":"disabled"})"),
       R"({"status":"unavailable","token":null,"reason":"disabled","retryAfterMs":null,"completion":null})", false},
      {"server error", reply(500, "{}"),
       R"({"status":"error","token":null,"reason":null,"retryAfterMs":null,"completion":null})", true},
  };
  std::string replies;
  for (const auto& c : cases) replies += (replies.empty() ? "" : ",") + c.reply;
  // The registration path lists a single answer, which the test counts on for all of its
  // registrations, while the poll path lists one answer for each case.
  serve(fmt::format(R"({{"/api/desktop-auth/handoff":[{}],"/api/desktop-auth/handoff/poll":[{}]}})",
                    reply(200, R"({"status":"registered"})"), replies));
  std::size_t sent_before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *hold(pending_.token) = std::nullopt;
    const HandoffRegistration registration = start();
    // Needed before the poll: a hand-off that is still registering is answered without a request,
    // and the scripted poll answers would then slip out of step with the cases.
    register_signin_handoff(handoffs_, endpoints_, registration);
    EXPECT_EQ(poll_signin_handoff(handoffs_, pending_, endpoints_).to_json(), c.want);
    EXPECT_EQ(held().has_value(), c.handoff_stays);
    // A completed poll leaves its token in the pending slot as well as in the reply. The slot is
    // emptied at the top of each round, so a token found here comes from this case.
    EXPECT_EQ(peek_pending_auth_token(pending_),
              std::string_view(c.name) == "complete" ? std::optional<std::string>("tok-123") : std::nullopt);
    const auto sent = posts();
    // One registration and one poll; even the 500 answer is not retried within the call, so the
    // next poll is left to the caller.
    ASSERT_EQ(sent.size(), sent_before + 2);
    sent_before = sent.size();
    EXPECT_EQ(sent.back().at("path"), "/api/desktop-auth/handoff/poll");
    EXPECT_EQ(sent.back().at("body"), fmt::format(R"({{"handoffId":"{}","verifier":"{}"}})", registration.handoff_id,
                                                   registration.verifier));
    // Clears the hand-offs that outlived their poll, so the next start() creates a new one.
    take_signin_handoff(handoffs_);
  }
}

TEST_F(AccountTest, PollsWithoutARequestBeforeRegistrationAndAfterExpiry) {
  EXPECT_EQ(poll_signin_handoff(handoffs_, pending_, endpoints_).status, "none");
  // Only the registration path is scripted, because none of the polls in this test may reach the
  // service.
  serve(fmt::format(R"({{"/api/desktop-auth/handoff":[{}]}})", reply(200, R"({"status":"registered","expiresInSeconds":60})")));
  const HandoffRegistration registration = start();
  EXPECT_EQ(poll_signin_handoff(handoffs_, pending_, endpoints_).status, "registering");
  register_signin_handoff(handoffs_, endpoints_, registration);
  // Exactly the 60 s that the service granted: a hand-off counts as expired at its deadline, not
  // just after it.
  clock_.advance(60s);
  EXPECT_EQ(poll_signin_handoff(handoffs_, pending_, endpoints_).status, "expired");
  // The poll that reports the expiry also drops the hand-off.
  EXPECT_FALSE(held());
  EXPECT_EQ(posts().size(), 1u);
}

// Cancelling has two steps: take_signin_handoff() empties the local state and says whom to notify,
// and the request is a separate call. The user's cancel thus takes effect locally without waiting
// for the network.
TEST_F(AccountTest, CancelTellsTheServiceOnlyAboutARegisteredHandoff) {
  EXPECT_FALSE(take_signin_handoff(handoffs_).had_handoff);
  serve(fmt::format(R"({{"/api/desktop-auth/handoff":[{}]}})", reply(200, R"({"status":"registered"})")));
  // Started but not registered, so the service has not heard of it and there is nothing to tell.
  start();
  const HandoffCancel registering = take_signin_handoff(handoffs_);
  EXPECT_TRUE(registering.had_handoff);
  EXPECT_FALSE(registering.notify);

  const HandoffRegistration registration = start();
  register_signin_handoff(handoffs_, endpoints_, registration);
  const HandoffCancel registered = take_signin_handoff(handoffs_);
  EXPECT_TRUE(registered.had_handoff);
  ASSERT_TRUE(registered.notify);
  request_signin_handoff_cancel(endpoints_, *registered.notify);
  const auto sent = posts();
  // The registration and the cancel; the first hand-off, which was dropped unregistered, sent
  // nothing.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].at("path"), "/api/desktop-auth/handoff/cancel");
  EXPECT_EQ(poll_signin_handoff(handoffs_, pending_, endpoints_).status, "none");
}

// ---- validation and the stored token

TEST_F(AccountTest, ValidationRetriesUnavailableAnswersAndKeepsTheToken) {
  const std::shared_ptr<AccountSession> session = signed_out_session();
  *hold(testing::process_account_session()->analytics_subject_id) = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Two failures and then a success: the third attempt is the last one allowed, as the failure
  // cases below show. The unknown "user" key must not spoil the answer.
  serve(fmt::format(R"({{"/api/desktop-auth/validate":[{},{},{}]}})", reply(500, "{}"), reply(500, "{}"),
                    reply(200, R"({"authenticated":true,"user":"x"})")));
  const auto before = clock_.now_monotonic();
  std::expected<bool, std::string> checked;
  {
    // Lets the waits between the attempts pass on the manual clock while the validation blocks
    // this thread.
    ClockDriver driver(clock_);
    checked = validate_auth_token("Secret.Token-1", endpoints_, *paths_, *session);
  }
  ASSERT_TRUE(checked) << checked.error();
  // The two waits, before the second and the third request, add up to 1250 ms. The upper bound
  // shows that nothing further is waited for after the success.
  EXPECT_GE(clock_.now_monotonic() - before, 1250ms);
  EXPECT_LT(clock_.now_monotonic() - before, 1300ms);
  const auto gets = server_->gets();
  ASSERT_EQ(gets.size(), 3u);
  EXPECT_EQ(Value::parse(gets[0]).at("headers").at("authorization"), "Bearer Secret.Token-1");

  EXPECT_EQ(get_auth_token(*session), "Secret.Token-1");
  // The subject id put into the session above is gone: an identity must not be carried over to a
  // newly validated token, which may belong to another account.
  EXPECT_FALSE(cached_analytics_identity_json(*session));
  const fs::path dir = *account_secret_dir(*paths_);
  struct stat info {};
  ASSERT_EQ(::stat(dir.c_str(), &info), 0);
  // The mask keeps just the permission bits. Folder and file are open to their owner alone, as the
  // file holds the token itself.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir / "auth-token").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The token has its own file and must not turn up in the general configuration.
  std::ifstream config(config_path(*paths_));
  const std::string config_text((std::istreambuf_iterator<char>(config)), std::istreambuf_iterator<char>());
  EXPECT_EQ(config_text.find("Secret.Token-1"), std::string::npos);

  // A new application on the same profile is still signed in.
  const std::shared_ptr<AccountSession> next = signed_out_session();
  // The session was cleared just above, so the token can only come from the stored file.
  restore_account_state(*paths_, *next);
  EXPECT_EQ(get_auth_token(*next), "Secret.Token-1");
  *hold(testing::process_account_session()->token) = std::nullopt;
}

// A clear refusal is final after one request, while a malformed or unavailable answer is tried
// three times in all. The body is read strictly: a repeated key or text behind the object makes it
// invalid even though it says true.
TEST_F(AccountTest, ValidationFailuresNameTheirOutcome) {
  const struct {
    const char* name;
    std::string replies;
    // How many requests the case uses up, which is also how often its answer is put into the
    // script.
    std::size_t requests;
    std::string_view want;
  } cases[] = {
      {"refused", reply(401, "{}"), 1, kAuthRejectedText},
      {"forbidden", reply(403, "{}"), 1, kAuthRejectedText},
      {"not authenticated", reply(200, R"({"authenticated":false})"), 1, kAuthRejectedText},
      {"text instead of a boolean", reply(200, R"({"authenticated":"yes"})"), 3, kAuthInvalidText},
      {"repeated key", reply(200, R"({"authenticated":true,"authenticated":true})"), 3, kAuthInvalidText},
      {"trailing text", reply(200, R"({"authenticated":true} x)"), 3, kAuthInvalidText},
      {"unavailable", reply(502, "{}"), 3, kAuthUnavailableText},
  };
  const std::shared_ptr<AccountSession> session = signed_out_session();
  std::string replies;
  for (const auto& c : cases) {
    // Repeats the answer once for each expected request. A wrong number of attempts would shift
    // the following cases onto answers that are not theirs.
    for (std::size_t i = 0; i < c.requests; ++i) replies += (replies.empty() ? "" : ",") + c.replies;
  }
  serve(fmt::format(R"({{"/api/desktop-auth/validate":[{}]}})", replies));
  std::size_t requests_before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::expected<bool, std::string> checked;
    {
      // A fresh driver for each case, joined before the results are checked.
      ClockDriver driver(clock_);
      checked = validate_auth_token("some-token", endpoints_, *paths_, *session);
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), c.want);
    EXPECT_EQ(server_->gets().size(), requests_before + c.requests);
    requests_before = server_->gets().size();
    // A token that failed validation must not end up in the session, whatever the reason for the
    // failure.
    EXPECT_FALSE(get_auth_token(*session));
  }
  // An empty token and a missing origin are turned down with no driver running, so neither may
  // wait on the clock. The origin is cleared only afterwards, to keep the two reasons apart.
  EXPECT_EQ(validate_auth_token("", endpoints_, *paths_, *session).error(), "Empty auth token");
  endpoints_.signin_origin.clear();
  EXPECT_EQ(validate_auth_token("t", endpoints_, *paths_, *session).error(), kAuthUnavailableText);
}

// Both fields have to be right before an identity is restored: contract version 1 as a number, and
// a UUID as text. Blanks around the UUID are trimmed. Anything else gives no identity instead of
// an error.
TEST_F(AccountTest, TheAnalyticsIdentityIsRestoredOnlyForContractOneAndAUuid) {
  const struct {
    const char* name;
    const char* account;
    std::optional<std::string> want;
  } cases[] = {
      {"valid", R"({"analytics_subject_id":" 0f8fad5b-d9cb-469f-a165-70867728950e ","analytics_identity_contract_version":1})",
       R"({"analyticsSubjectId":"0f8fad5b-d9cb-469f-a165-70867728950e","identityContractVersion":1})"},
      {"other version", R"({"analytics_subject_id":"0f8fad5b-d9cb-469f-a165-70867728950e","analytics_identity_contract_version":2})",
       std::nullopt},
      {"no uuid", R"({"analytics_subject_id":"someone","analytics_identity_contract_version":1})", std::nullopt},
      {"wrong types", R"({"analytics_subject_id":5,"analytics_identity_contract_version":"1"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(config_path(*paths_).parent_path());
    // The temporary stream replaces the file of the previous case and closes at the end of this
    // statement, so the restore below reads a complete file.
    std::ofstream(config_path(*paths_)) << R"({"version":7,"account":)" << c.account << "}";
    // Clears the identity that the previous case restored; the valid first case would otherwise
    // show through in the later ones.
    const std::shared_ptr<AccountSession> session = signed_out_session();
    restore_account_state(*paths_, *session);
    EXPECT_EQ(cached_analytics_identity_json(*session), c.want);
    EXPECT_FALSE(get_auth_token(*session));
  }
}

// ---- the status and sign-out commands, as the page calls them

class AccountCommandTest : public testing::CommandTest {
 protected:
  // The session outlives the test, so a token left in it would sign in whichever test runs next in
  // this process.
  void TearDown() override {
    *hold(testing::process_account_session()->token) = std::nullopt;
    CommandTest::TearDown();
  }
  fs::path token_file() const { return *account_secret_dir(*paths_) / "auth-token"; }
  // Folds success or failure and the JSON result into one string, so a single comparison covers
  // both: "ok null" is a success without a value. A missing answer is reported without ending the
  // test, because a function that returns a value cannot use the ASSERT macros.
  std::string answer(std::string name) {
    const auto got = call(std::move(name));
    EXPECT_TRUE(got.has_value());
    if (!got) return "<no answer>";
    return (got->ok ? "ok " : "error ") + got->json;
  }
};

TEST_F(AccountCommandTest, SignOutForgetsTheHeldAndStoredToken) {
  *hold(testing::process_account_session()->token) = std::nullopt;
  EXPECT_EQ(answer("account_status_query"), "ok false");
  // Signing out while signed out is no failure.
  EXPECT_EQ(answer("account_sign_out"), "ok null");

  // Signs in directly, without a service: the token goes into both the session and the file, the
  // two places that sign-out has to clear.
  set_authenticated_account("Held.Token-7", *paths_, *testing::process_account_session());
  ASSERT_TRUE(fs::exists(token_file()));
  EXPECT_EQ(answer("account_status_query"), "ok true");
  EXPECT_EQ(answer("get_auth_token"), R"(ok "Held.Token-7")");

  EXPECT_EQ(answer("account_sign_out"), "ok null");
  EXPECT_EQ(answer("get_auth_token"), "ok null");
  EXPECT_EQ(answer("account_status_query"), "ok false");
  EXPECT_FALSE(fs::exists(token_file()));
  // The next start on this profile stays signed out.
  restore_account_state(*paths_, *testing::process_account_session());
  EXPECT_EQ(answer("account_status_query"), "ok false");
}

TEST_F(AccountCommandTest, ATokenThatCannotBeRemovedKeepsTheAccountSignedIn) {
  // Something that is not a file stands where the token is kept: removing it fails.
  fs::create_directories(token_file());
  // The entry inside matters: an empty folder could be removed like a file, but one with content
  // cannot.
  std::ofstream(token_file() / "inside") << "x";
  *hold(testing::process_account_session()->token) = "Held.Token-8";
  EXPECT_EQ(answer("account_sign_out"), "error " + Value(std::string(kSignOutFailedText)).dump());
  // After a failed removal the token in memory stays too. Reporting "signed out" here would be
  // untrue, since the stored token would sign the user in again at the next start.
  EXPECT_EQ(answer("account_status_query"), "ok true");
  EXPECT_EQ(answer("get_auth_token"), R"(ok "Held.Token-8")");
}

// ---- the deep-link grammar

TEST(DeepLinkGrammar, AcceptsOnlyTheTwoActions) {
  // The scheme may be written in any case, the action may not. A raw plus is refused, while %2B
  // arrives as a plus, so a%2Bb gives a+b. A revision runs from 1 to 4294967295, and it is checked
  // before the catalogue id: "ab" with revision 0 is reported for its revision. Even an empty
  // fragment counts as one.
  const struct {
    const char* link;
    std::string want;  // "token:<t>", "effect:<id>@<revision>" or the rejection name
  } cases[] = {
      {"kivorvc://auth?token=abc", "token:abc"},
      {"kivorvc://auth/?token=abc", "token:abc"},
      {"KIVORVC://auth?token=abc", "token:abc"},
      {"kivorvc://Auth?token=abc", "unsupported_action"},
      {"kivorvc://auth?token=a+b", "invalid_auth_token"},
      {"kivorvc://auth?token=a%2Bb", "token:a+b"},
      {"kivorvc://auth?token=a%C3%A9", "invalid_auth_token"},
      {"kivorvc://auth?token=", "invalid_auth_token"},
      {"kivorvc://auth?token=abc&x=1", "invalid_query"},
      {"kivorvc://auth?tok=abc", "invalid_query"},
      {"kivorvc://auth", "invalid_query"},
      {"kivorvc://auth/x?token=abc", "invalid_path"},
      {"kivorvc://auth?token=abc#", "fragment_not_allowed"},
      {"kivorvc://auth?token=abc#f", "fragment_not_allowed"},
      {"kivorvc://user@auth?token=abc", "credentials_not_allowed"},
      {"kivorvc://auth:8080?token=abc", "port_not_allowed"},
      {"https://auth/?token=abc", "unsupported_scheme"},
      {"kivorvc://other?token=abc", "unsupported_action"},
      {"kivorvc:auth?token=abc", "unsupported_action"},
      {"kivorvc://community/effects/abc?revision=3", "effect:abc@3"},
      {"kivorvc://community/effects/a.b-c_1?revision=%2B42", "effect:a.b-c_1@42"},
      {"kivorvc://community/effects/abc?revision=+42", "invalid_revision"},
      {"kivorvc://community/effects/abc?revision=0", "invalid_revision"},
      {"kivorvc://community/effects/abc?revision=-3", "invalid_revision"},
      {"kivorvc://community/effects/abc?revision=4294967296", "invalid_revision"},
      {"kivorvc://community/effects/abc?revision=x", "invalid_revision"},
      {"kivorvc://community/effects/ab?revision=3", "invalid_catalogue_id"},
      {"kivorvc://community/effects/-abc?revision=3", "invalid_catalogue_id"},
      {"kivorvc://community/effects/a%41c?revision=3", "invalid_catalogue_id"},
      {"kivorvc://community/effects/ab?revision=0", "invalid_revision"},
      {"kivorvc://community/effects/abc/?revision=3", "invalid_path"},
      {"kivorvc://community/presets/abc?revision=3", "invalid_path"},
      {"kivorvc://community/effects/abc?revision=3&x=1", "invalid_query"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    const auto url = base::parse_url(c.link);
    // Each link here is a well-formed URL, so the rejections come from the deep-link grammar and
    // not from the URL parser.
    ASSERT_TRUE(url);
    const auto action = parse_deep_link_action(*url);
    std::string got;
    if (!action) {
      got = rejection_name(action.error());
    } else if (const auto* auth = std::get_if<AuthTokenAction>(&*action)) {
      got = "token:" + auth->token;
    } else {
      // std::get throws if the action is neither of the two, so a newly added kind of action would
      // fail here instead of passing unnoticed.
      const auto& effect = std::get<CommunityEffectOpenRequest>(*action);
      got = fmt::format("effect:{}@{}", effect.catalogueId, effect.revision);
    }
    EXPECT_EQ(got, c.want);
  }
}

// ---- links and codes

struct Sent {
  std::string event;
  Value payload;
};

// Adds the receiving side of a link: what was emitted, how often the window was revealed, and the
// waiting effect request. The pending token, the hand-offs and the clock are those of AccountTest,
// so a test can open a sign-in and then follow a link.
class DeepLinkTest : public AccountTest {
 protected:
  void handle(std::string_view link) {
    const DeepLinkTargets targets{.pending_token = &pending_,
                                  .pending_effect = &effects_,
                                  .handoffs = &handoffs_,
                                  .clock = &clock_,
                                  .reveal_window = [this] { ++reveals_; },
                                  .emit = [this](std::string event, Value payload) {
                                    sent_.push_back({std::move(event), std::move(payload)});
                                  }};
    // The parse result is used unchecked, so pass only links that parse as URLs.
    handle_deep_link_action(targets, *base::parse_url(link));
  }
  PendingCommunityEffectOpen effects_;
  std::vector<Sent> sent_;
  int reveals_ = 0;
};

TEST_F(DeepLinkTest, AnAuthLinkIsTakenOnlyWhileASignInIsOpen) {
  // Nothing was started, so the link is ignored completely: no token, no event and no window
  // brought forward. A link from elsewhere cannot push a token into an app that did not ask for
  // one.
  handle("kivorvc://auth?token=abc");
  EXPECT_FALSE(peek_pending_auth_token(pending_));
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(reveals_, 0);

  endpoints_.signin_origin.clear();
  // Started but never registered; an open hand-off is enough for the link to be taken.
  start();
  handle("kivorvc://auth?token=abc");
  EXPECT_EQ(peek_pending_auth_token(pending_), "abc");
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].event, "auth-token-received");
  EXPECT_EQ(sent_[0].payload, Value("abc"));
  EXPECT_EQ(reveals_, 1);

  // A switched-off start keeps links welcome for 900 s, or until the token is cleared.
  take_signin_handoff(handoffs_);
  ASSERT_TRUE(begin_signin_handoff(handoffs_, endpoints_, "1"));
  handle("kivorvc://auth?token=def");
  EXPECT_EQ(peek_pending_auth_token(pending_), "def");
  // The caller names the token it means to clear. "abc" has been replaced by "def" by now, so a
  // late clear for the old token leaves the new one alone.
  EXPECT_FALSE(clear_pending_auth_token(pending_, &handoffs_, "abc"));
  EXPECT_EQ(peek_pending_auth_token(pending_), "def");
  EXPECT_TRUE(clear_pending_auth_token(pending_, &handoffs_, "def"));
  // Clearing the token also closed the period opened by the switched-off start, so this link comes
  // too late although no time has passed.
  handle("kivorvc://auth?token=ghi");
  EXPECT_FALSE(peek_pending_auth_token(pending_));
  ASSERT_TRUE(begin_signin_handoff(handoffs_, endpoints_, "1"));
  // The limit is exclusive: at exactly 900 s links are no longer taken.
  clock_.advance(900s);
  handle("kivorvc://auth?token=ghi");
  EXPECT_FALSE(peek_pending_auth_token(pending_));
  // One event each for "abc" and "def"; the ignored links emitted nothing.
  EXPECT_EQ(sent_.size(), 2u);
}

TEST_F(DeepLinkTest, ACommunityLinkWaitsForThePage) {
  handle("kivorvc://community/effects/abc?revision=3");
  // Revision 0 is rejected. It must neither emit an event nor replace the request that is already
  // waiting.
  handle("kivorvc://community/effects/abc?revision=0");
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].event, "community-effect-open-requested");
  EXPECT_EQ(sent_[0].payload, Value::parse(R"({"catalogueId":"abc","revision":3})"));
  // The request is kept as well as emitted, so a page that was not listening yet can still fetch
  // it. An empty slot would give a default request and fail the comparison.
  EXPECT_EQ(hold(effects_.request)->value_or(CommunityEffectOpenRequest{}).to_json(),
            R"({"catalogueId":"abc","revision":3})");
}

TEST_F(AccountTest, PastedCodesAreReadByTheSameGrammar) {
  // Exactly the shortest bare code that is accepted; the case with its first character cut off has
  // 19 and is refused.
  const std::string twenty = "abcdefghij0123456789";
  const struct {
    std::string code;
    std::string want;  // the token, or the failure
  } cases[] = {
      {"  '" + twenty + "'  ", twenty},
      {"\"" + twenty + "\"", twenty},
      {twenty.substr(1), "[AUTH_CODE_INVALID] invalid_auth_token"},
      {"abc=def+ghi/jkl~mno.pq_r-", "abc=def+ghi/jkl~mno.pq_r-"},
      {"abcdefghij 0123456789", "[AUTH_CODE_INVALID] invalid_auth_token"},
      {"abcdefghij%0123456789", "[AUTH_CODE_INVALID] invalid_auth_token"},
      {"short", "[AUTH_CODE_INVALID] invalid_auth_token"},
      {"kivorvc://auth?token=abcdef", "abcdef"},
      {"kivorvc://auth?token=abcdef#", "[AUTH_CODE_INVALID] fragment_not_allowed"},
      {"kivorvc://auth?token=abcdef&x=1", "[AUTH_CODE_INVALID] invalid_query"},
      {"kivorvc://community/effects/abc?revision=3", "[AUTH_CODE_INVALID] unsupported_action"},
      {"Kivorvc://auth?token=abcdef", "[AUTH_CODE_INVALID] invalid_auth_token"},
      {"kivorvc://au th?token=abcdef", "[AUTH_CODE_INVALID] invalid_query"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    *hold(pending_.token) = "held";
    const auto got = submit_auth_code(pending_, c.code);
    EXPECT_EQ(got ? *got : got.error(), c.want);
    // An accepted code replaces the pending token, while a refused one leaves the earlier "held"
    // in place.
    EXPECT_EQ(peek_pending_auth_token(pending_), got ? *got : std::string("held"));
  }
}

}  // namespace
}  // namespace kivo::app::account_test
