// Control sessions: the protocol's request reading, ids, mirrored ids and the rate limit; the
// request registry on a manual clock; the snapshot and catalogue payloads; the broadcast's steps;
// and whole sessions over TLS through the running server with a scripted client.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/control/control_server/auth/control_admission.h"
#include "app/control/control_server/transport/control_broadcast.h"
#include "app/control/control_server/transport/control_messages.h"
#include "app/control/control_server/transport/control_pairing.h"
#include "app/control/control_server/transport/control_payloads.h"
#include "app/control/control_server/transport/control_perform.h"
#include "app/control/control_server/transport/control_server.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_controls/controls_document.h"
#include "app/tests/config_test_support.h"
#include "app/tests/control_test_client.h"
#include "app/tests/control_test_support.h"
#include "kivo-base/clock.h"
#include "kivo-base/job_threads.h"
#include "kivo-base/json.h"

namespace kivo::app::control_session_test {
namespace {

using base::json::Value;
using testing::ControlTestClient;
using namespace std::chrono_literals;

// The same 32 hex digits in two spellings. The plain one serves as the default id of nearly every
// request here. The hyphenated one is 36 characters long, and dropping its first character gives
// the 35-character id that the refusal cases use.
constexpr char kId[] = "0123456789abcdef0123456789abcdef";
constexpr char kHyphenated[] = "01234567-89ab-cdef-0123-456789abcdef";

// Absent or malformed text becomes null, so a missing reply shows up as a failed comparison in the
// test instead of a read from an empty optional.
Value parsed(const std::optional<std::string>& text) {
  if (!text) return Value();
  return base::json::parse(*text).value_or(Value());
}

// Setting the voice volume is the handiest action for these tests: it finishes before the perform
// step returns and leaves a number to check in the live parameters.
ControlAction volume(std::uint16_t percent) { return ControlAction{ControlAction::SetVoiceVolume{percent}}; }

// ---- Messages ----

TEST(ControlMessagesTest, RequestsAreReadInAnyOrderWithTheirMethodsRules) {
  struct Case {
    const char* text;
    bool readable;
  };
  // Member order is free at both levels. Extra members are tolerated for "state" and "subscribe"
  // but refused for "operation" and "catalog", and at the top level. Repeated members and trailing
  // text make the text unreadable, while surrounding blanks do not. The id "x" is no valid request
  // id, yet it reads: the form of an id is checked in a separate step, is_control_request_id.
  const Case cases[] = {
      {R"({"id":"x","request":{"method":"state"}})", true},
      {R"({"request":{"method":"state"},"id":"x"})", true},
      {R"({"id":"x","request":{"method":"state","extra":1}})", true},
      {R"({"id":"x","request":{"extra":1,"method":"subscribe"}})", true},
      {R"({"id":"x","request":{"method":"operation","id":"x","extra":1}})", false},
      {R"({"id":"x","request":{"id":"y","method":"operation"}})", true},
      {R"({"id":"x","request":{"method":"catalog","offset":0,"limit":5}})", true},
      {R"({"id":"x","request":{"method":"catalog","offset":0}})", false},
      {R"({"id":"x","request":{"method":"catalog","offset":-1,"limit":5}})", false},
      {R"({"id":"x","request":{"method":"catalog","offset":0.5,"limit":5}})", false},
      {R"({"id":"x","request":{"method":"catalog","offset":0,"limit":5,"page":1}})", false},
      {R"({"id":"x","request":{"method":"perform","action":{"action":"set_voice_volume","percent":50}}})", true},
      {R"({"id":"x","request":{"method":"perform","action":{"action":"fly"}}})", false},
      {R"({"id":"x","request":{"method":"nap"}})", false},
      {R"({"id":"x","id":"y","request":{"method":"state"}})", false},
      {R"({"id":"x","request":{"method":"state"},"more":1})", false},
      {R"({"id":5,"request":{"method":"state"}})", false},
      {R"({"id":"x","request":{"method":"state"}} x)", false},
      {R"(  {"id":"x","request":{"method":"state"}}  )", true},
      {"not json", false},
  };
  for (const Case& c : cases) EXPECT_EQ(read_control_request(c.text).has_value(), c.readable) << c.text;

  // With the method named between its own arguments, 7 and 5 must still land in offset and limit.
  // The left-out include_situations reads as false.
  const auto catalog = read_control_request(R"({"id":"x","request":{"limit":5,"method":"catalog","offset":7}})");
  ASSERT_TRUE(catalog);
  EXPECT_EQ(catalog->method.kind, ControlMethod::Kind::kCatalog);
  EXPECT_EQ(catalog->method.offset, 7u);
  EXPECT_EQ(catalog->method.limit, 5u);
  EXPECT_FALSE(catalog->method.include_situations);
}

TEST(ControlMessagesTest, RequestIdsTakeTheFourUuidForms) {
  const std::string hyphenated = kHyphenated;
  // The accepted lengths are 32 plain, 36 hyphenated, 38 in braces and 45 with the "urn:uuid:"
  // prefix. Hex digits may mix their case, but the prefix has to be lower case. The 32-character
  // refusal ends in "g", which is no hex digit.
  const std::pair<std::string, bool> cases[] = {
      {kId, true},
      {"0123456789ABCDEF0123456789abcdef", true},
      {hyphenated, true},
      {"{" + hyphenated + "}", true},
      {"urn:uuid:" + hyphenated, true},
      {hyphenated.substr(1), false},  // 35 characters
      {"0123456789abcdef0123456789abcdeg", false},
      {"(" + hyphenated + ")", false},
      {"URN:uuid:" + hyphenated, false},
      {"", false},
  };
  for (const auto& [id, valid] : cases) EXPECT_EQ(is_control_request_id(id), valid) << id;
}

TEST(ControlMessagesTest, MirroredIdsAndReplyForms) {
  // One character either side of the limit: an id of 64 characters is mirrored, one of 65 is
  // answered as null.
  const std::string long_id(65, 'a');
  const std::string max_id(64, 'a');
  // Mirroring is looser than reading a request, since it has to name the id in replies to requests
  // that could not be read: a request of 5 still yields "abc", and so does an array holding just
  // the id. A non-string id, a repeated one, a second array element or trailing text gives null.
  const std::pair<std::string, Value> cases[] = {
      {"not json", Value()},
      {R"({"id":"abc","request":5})", Value("abc")},
      {R"({"id":")" + long_id + R"("})", Value()},
      {R"({"id":")" + max_id + R"("})", Value(max_id)},
      {R"({"id":5})", Value()},
      {R"({"request":1})", Value()},
      {R"(["abc"])", Value("abc")},
      {R"(["abc","d"])", Value()},
      {R"({"id":"a","id":"b"})", Value()},
      {R"({"id":"abc"} x)", Value()},
  };
  for (const auto& [text, id] : cases) EXPECT_EQ(mirror_request_id(text), id) << text;

  // Replies are compared as exact text, so these also pin the sorted member order: the result
  // built as b, a is written as a, b.
  EXPECT_EQ(control_error_reply(Value(), "INVALID_REQUEST"), R"({"error":"INVALID_REQUEST","id":null})");
  EXPECT_EQ(control_rate_limited_reply(Value("abc"), 31), R"({"error":"RATE_LIMITED","id":"abc","retryAfterMs":31})");
  EXPECT_EQ(control_result_reply(Value("abc"), Value{{"b", 1}, {"a", 2}}), R"({"id":"abc","result":{"a":2,"b":1}})");
  // The first 40 characters end right after the first letter of the first capability, so the check
  // covers the version and the start of the list but not the scope's full name.
  EXPECT_EQ(ready_event_text("inst", {ControlScope::kStateRead}, "1.4.0").substr(0, 40),
            R"({"appVersion":"1.4.0","capabilities":["s)");
}

TEST(ControlMessagesTest, RateLimitAdmitsBurstsRefusesThenDrops) {
  const base::Clock::MonotonicTime start{std::chrono::seconds(100)};
  // Two budgets run side by side: 32 requests and 128 frames. A check spends a frame even when the
  // request is refused, which is why refusals turn into a drop once the frames are gone.
  MessageRateLimit limit(start);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(limit.check(start).verdict, MessageRateLimit::Verdict::kAdmit) << i;
  const auto refused = limit.check(start);
  EXPECT_EQ(refused.verdict, MessageRateLimit::Verdict::kRefuse);
  EXPECT_EQ(refused.retry_after_ms, 31u);  // 1/32 s, truncated
  // 32 admitted and one refused make 33 checks so far, so this loop covers the 34th to the 128th.
  // The 129th finds no frame left and is dropped.
  for (int i = 34; i <= 128; ++i) EXPECT_EQ(limit.check(start).verdict, MessageRateLimit::Verdict::kRefuse) << i;
  EXPECT_EQ(limit.check(start).verdict, MessageRateLimit::Verdict::kDrop);

  // A second refills 32 requests; an earlier instant refills nothing.
  MessageRateLimit later(start);
  // Empties the request budget. The next check is the 33rd and is refused, and one second after
  // the start all 32 requests are back. By then 65 frames at most have been spent, so the frame
  // budget plays no part.
  for (int i = 0; i < 32; ++i) later.check(start);
  EXPECT_EQ(later.check(start - 1s).verdict, MessageRateLimit::Verdict::kRefuse);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(later.check(start + 1s).verdict, MessageRateLimit::Verdict::kAdmit) << i;

  // Pings spend frame tokens only.
  MessageRateLimit pings(start);
  // A fresh limiter takes 128 frames at one instant and refuses the 129th, although no request has
  // been checked on it.
  for (int i = 0; i < 128; ++i) EXPECT_TRUE(pings.spend_frame(start)) << i;
  EXPECT_FALSE(pings.spend_frame(start));
}

// ---- Admission ----

class AdmissionTest : public ::testing::Test {
 protected:
  // Admission gets the time from now_, so retention and eviction depend on nothing but the steps a
  // test adds to it.
  std::expected<AdmittedOperation, std::string_view> admit(const std::string& client, const std::string& id,
                                                           const ControlAction& action = volume(50)) {
    return admit_operation(registry_, client, id, action, now_);
  }
  void finish(const std::string& client, const std::string& id, bool ok = true) {
    // Both outcomes are stamped with now_. That finishing time later decides the order of eviction
    // and the end of retention.
    complete_operation(registry_, client, id,
                       ok ? std::expected<void, std::string>() : std::unexpected(std::string("[X] no")), now_);
  }
  // Distinct valid ids in the plain form: the number in hex, padded with zeros to 32 digits, so 10
  // gives an id ending in "0a". The buffer has one more character for the terminating zero.
  static std::string nth_id(int n) {
    char text[33];
    std::snprintf(text, sizeof text, "%032x", n);
    return text;
  }
  RequestRegistry registry_;
  base::Clock::MonotonicTime now_{std::chrono::seconds(1'000)};
};

TEST_F(AdmissionTest, IdsRepeatsReuseClientsAndLetterCase) {
  // A malformed id is refused before anything is recorded, as the record count further down shows.
  EXPECT_EQ(admit("c1", std::string(kHyphenated).substr(1)).error(), "INVALID_REQUEST_ID");
  const auto first = admit("c1", kId);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->repeated);
  EXPECT_EQ(first->view.phase, OperationPhase::kAccepted);
  finish("c1", kId);
  const auto again = admit("c1", kId);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->repeated);
  EXPECT_EQ(again->view.phase, OperationPhase::kCompleted);
  // The same id with another action is refused even though the first operation has already
  // finished: the record keeps guarding its id for as long as it exists.
  EXPECT_EQ(admit("c1", kId, volume(40)).error(), "REQUEST_ID_REUSED");
  EXPECT_FALSE(admit("c2", kId)->repeated);  // another client: its own operation
  EXPECT_FALSE(admit("c1", "0123456789ABCDEF0123456789ABCDEF")->repeated);  // another spelling
  // The three records are c1 with the lower-case id, c2 with the same id, and c1 with the
  // upper-case spelling. The refusals and the repeat added none. Ids are compared as text, so two
  // spellings of one UUID are two operations.
  EXPECT_EQ(registry_.records.size(), 3u);
  EXPECT_EQ(write_operation_status(*lookup_operation(registry_, "c1", kId)),
            (Value{{"error", nullptr}, {"id", kId}, {"phase", "completed"}}));
  // An operation that this client does not have is written as null, even though c1 and c2 have one
  // under the same id.
  EXPECT_EQ(operation_status_value(lookup_operation(registry_, "c3", kId)), Value());
}

TEST_F(AdmissionTest, LimitsEvictTheEarliestReadFinishedOperation) {
  // 256 accepted operations fill the limit. None of them has finished, so there is nothing to
  // evict and the next admission is refused instead of displacing work under way.
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(admit("c1", nth_id(i))) << i;
  EXPECT_EQ(admit("c1", nth_id(300)).error(), "CONTROL_BUSY");
  now_ += 1s;
  // One finished operation is enough to make room. It goes although nobody has read its outcome,
  // because no read one exists to go first.
  finish("c1", nth_id(10));
  EXPECT_TRUE(admit("c1", nth_id(300)));
  EXPECT_FALSE(lookup_operation(registry_, "c1", nth_id(10)));

  // Read ones go first, earliest finished first; unread only when no read one is left.
  now_ += 1s;
  // Three operations finish a second apart: 20, then 30, then 40. The one-second steps give each
  // its own finishing time, so the order of eviction is definite.
  finish("c1", nth_id(20));
  now_ += 1s;
  finish("c1", nth_id(30));
  now_ += 1s;
  finish("c1", nth_id(40));
  // A lookup of a finished operation marks it as read. 40 is read before 30 on purpose: 30 is
  // still evicted first, so the finishing time counts and not the time of reading. 20 stays unread
  // and outlasts both, although it finished earliest.
  lookup_operation(registry_, "c1", nth_id(40));
  lookup_operation(registry_, "c1", nth_id(30));
  EXPECT_TRUE(admit("c1", nth_id(301)));
  EXPECT_FALSE(lookup_operation(registry_, "c1", nth_id(30)));
  EXPECT_TRUE(admit("c1", nth_id(302)));
  EXPECT_FALSE(lookup_operation(registry_, "c1", nth_id(40)));
  EXPECT_TRUE(admit("c1", nth_id(303)));
  // Looks into the records directly, without going through a lookup that has an effect of its own
  // on the records it finds.
  EXPECT_FALSE(registry_.records.contains({"c1", nth_id(20)}));
}

TEST_F(AdmissionTest, RetentionAndTheRepeatAfterPruning) {
  ASSERT_TRUE(admit("c1", nth_id(1)));
  ASSERT_TRUE(admit("c1", nth_id(2)));
  // Both finish at the same instant, so the lookup that follows is the one difference between
  // them: the first counts as read and the second as unread.
  finish("c1", nth_id(1));
  finish("c1", nth_id(2));
  EXPECT_TRUE(lookup_operation(registry_, "c1", nth_id(1)));  // read: 30 s
  now_ += 29s;
  // Pruning happens as part of an admission, not by itself as time passes. Another client's
  // request is therefore used to trigger it, which also shows that pruning reaches across clients.
  ASSERT_TRUE(admit("c9", nth_id(9)));
  EXPECT_TRUE(registry_.records.contains({"c1", nth_id(1)}));
  now_ += 1s;
  // At exactly 30 s the read operation is gone, while at 29 s it was still there.
  ASSERT_TRUE(admit("c9", nth_id(10)));
  EXPECT_FALSE(registry_.records.contains({"c1", nth_id(1)}));
  // Checked in the map itself: a lookup would mark this one as read and cut its time from 300 s to
  // 30 s, which would spoil the next step.
  EXPECT_TRUE(registry_.records.contains({"c1", nth_id(2)}));  // unread: 300 s
  // 29 + 1 + 270 makes 300 s since it finished, the exact moment at which an unread outcome is
  // dropped.
  now_ += 270s;
  ASSERT_TRUE(admit("c9", nth_id(11)));
  EXPECT_FALSE(registry_.records.contains({"c1", nth_id(2)}));
  // A repeat after pruning is a new operation, whatever its action.
  const auto fresh = admit("c1", nth_id(1), volume(10));
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->repeated);
}

TEST(AdmissionCodesTest, FailureTextsKeepTheirBracketedCode) {
  // A code counts when the text opens with a bracket holding 1 to 64 capital letters or
  // underscores. Anything else, such as a digit, a lower-case letter, a hyphen, empty brackets or
  // a missing closing one, falls back to CONTROL_ACTION_FAILED.
  const std::pair<std::string, std::string> cases[] = {
      {"[CONTROL_BUSY] Wait for the current sound requests.", "CONTROL_BUSY"},
      {"[AUDIO_ROUTE_BUSY] Wait", "AUDIO_ROUTE_BUSY"},
      {"CONTROL_BUSY without brackets", "CONTROL_ACTION_FAILED"},
      {"[" + std::string(65, 'A') + "] long", "CONTROL_ACTION_FAILED"},
      {"[" + std::string(64, 'A') + "] long", std::string(64, 'A')},
      {"[CODE1] digit", "CONTROL_ACTION_FAILED"},
      {"[Code] lower", "CONTROL_ACTION_FAILED"},
      {"[A-B] hyphen", "CONTROL_ACTION_FAILED"},
      {"[] empty", "CONTROL_ACTION_FAILED"},
      {"[OPEN never closed", "CONTROL_ACTION_FAILED"},
  };
  for (const auto& [text, code] : cases) EXPECT_EQ(operation_error_code(text), code) << text;
}

// ---- Payloads ----

ControlCatalog catalog_of(std::size_t voices, std::size_t sounds, std::size_t situations) {
  // Builds a catalogue of the given sizes with the ids v0, v1, ... for voices, s0, ... for sounds
  // and t0, ... for situations, so that a test can tell from an id which entry it got.
  ControlCatalog catalog;
  for (std::size_t i = 0; i < voices; ++i) {
    catalog.voices.push_back({VoiceTarget{VoiceTarget::Kind::kDsp, "v" + std::to_string(i)}, "Voice", std::nullopt, true});
  }
  for (std::size_t i = 0; i < sounds; ++i) catalog.sounds.push_back({"s" + std::to_string(i), "Sound", true, false});
  for (std::size_t i = 0; i < situations; ++i) catalog.situations.push_back({"t" + std::to_string(i), "Sit", true, true});
  return catalog;
}

TEST(ControlPayloadsTest, SnapshotMembersNullsAndTheWidenedFormant) {
  ControlStateSnapshot snapshot;
  snapshot.revision = 7;
  snapshot.catalog_revision = 3;
  // 0.5 has an exact float form, so widening it to double changes nothing in the written text.
  snapshot.formant_shift = 50 / 100.0f;
  Value value = control_state_value(snapshot);
  // Optional fields that were not set are written as null.
  EXPECT_EQ(value["ai"], Value());
  EXPECT_EQ(value["aiName"], Value());
  EXPECT_EQ(value["loadStage"], Value());
  EXPECT_EQ(value["loading"], false);
  // Revisions travel as decimal text, not as JSON numbers.
  EXPECT_EQ(value["revision"], "7");
  EXPECT_EQ(value["catalogRevision"], "3");
  EXPECT_EQ(value["capabilities"].size(), 19u);
  EXPECT_EQ(value.size(), 26u);
  EXPECT_EQ(base::json::write_compact(value["formantShift"]), "0.5");
  snapshot.formant_shift = 123 / 100.0f;
  // 1.23 has no exact float form. Widened to double it keeps the float's value, and the text shows
  // that value's digits instead of 1.23.
  EXPECT_EQ(base::json::write_compact(control_state_value(snapshot)["formantShift"]), "1.2300000190734863");
  const std::string text = base::json::write_compact(control_state_value(snapshot));
  EXPECT_LT(text.find("\"activeSituationIds\""), text.find("\"activeSoundIds\""));  // sorted keys
  // The failure's own text is not passed on: the client gets the fixed code whatever the builder
  // said.
  EXPECT_EQ(state_result_value(std::unexpected(std::string("x"))).error(), "STATE_UNAVAILABLE");
  // 0.996 is 99.6 percent and rounds up to 100, while 1.2 would be 120 and is held at 100.
  EXPECT_EQ(macro_percent(0.996), 100u);
  EXPECT_EQ(macro_percent(1.2), 100u);
}

TEST(ControlPayloadsTest, CatalogEntriesInOrderAndTheSizeLimit) {
  // Three voices come first, at indexes 0 to 2, then two sounds at 3 and 4. With situations asked
  // for, four more follow at 5 to 8, so the last one is t3.
  const auto without = build_catalog_entries(catalog_of(3, 2, 4), false);
  ASSERT_TRUE(without);
  ASSERT_EQ(without->size(), 5u);
  EXPECT_EQ((*without)[2]["type"], "voice");
  EXPECT_EQ((*without)[3]["type"], "sound");
  EXPECT_EQ((*without)[3]["value"], (Value{{"available", true}, {"id", "s0"}, {"name", "Sound"}, {"portable", false}}));
  const auto with = build_catalog_entries(catalog_of(3, 2, 4), true);
  ASSERT_EQ(with->size(), 9u);
  EXPECT_EQ((*with)[5]["type"], "situation");
  EXPECT_EQ((*with)[8]["value"]["id"], "t3");
  EXPECT_EQ((*with)[0]["value"]["target"], (Value{{"id", "v0"}, {"kind", "dsp"}}));
  EXPECT_EQ((*with)[0]["value"]["reason"], Value());
  // The limit of 10,000 applies to the entries of all kinds together, and to those that are really
  // listed: one sound more is too many, but one situation more passes when situations are left
  // out.
  EXPECT_EQ(build_catalog_entries(catalog_of(10'000, 0, 0), true)->size(), 10'000u);
  EXPECT_EQ(build_catalog_entries(catalog_of(10'000, 1, 0), true).error(), "Catalog too large");
  EXPECT_TRUE(build_catalog_entries(catalog_of(10'000, 0, 1), false));
}

// ---- Broadcast steps ----

TEST(ControlBroadcastTest, FaultFlipsAndCatalogueChanges) {
  ControlBroadcast broadcast;
  EXPECT_FALSE(broadcast.tick(true).fault_flipped);   // the first tick only records
  EXPECT_FALSE(broadcast.tick(true).fault_flipped);
  const auto third = broadcast.tick(false);
  EXPECT_TRUE(third.fault_flipped);
  EXPECT_TRUE(third.catalog_due);
  // An unknown state is no flip and does not replace the last known one. That is still false, so
  // the false after it is no flip either, and the true after that is.
  EXPECT_FALSE(broadcast.tick(std::nullopt).fault_flipped);
  EXPECT_FALSE(broadcast.tick(false).fault_flipped);
  EXPECT_TRUE(broadcast.tick(true).fault_flipped);

  EXPECT_EQ(catalog_digest("a"), catalog_digest("a"));
  EXPECT_NE(catalog_digest("a"), catalog_digest("b"));
  // The first digest has nothing to be compared with, so it is merely remembered.
  EXPECT_FALSE(broadcast.observe(catalog_digest("a")));  // baseline
  EXPECT_FALSE(broadcast.observe(catalog_digest("a")));
  // The revision is a counter outside this object that other tests raise too, so the check is
  // relative to its value just before.
  const std::uint64_t before = catalog_revision();
  EXPECT_EQ(broadcast.observe(catalog_digest("b")), before + 1);
  EXPECT_EQ(catalog_revision(), before + 1);
  // Losing the last subscriber forgets the remembered digest. Without that, "c" after "b" would
  // count as a change.
  broadcast.no_subscribers();
  EXPECT_FALSE(broadcast.observe(catalog_digest("c")));  // a new baseline, no change
}

// ---- The perform step ----

class PerformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_clock_ = &control_testing::control_state_at_launch();
    services_.actions.control.clock = state_clock_;
    services_.actions.control.live = live_;
    // A new flag for each test, so a monitor job in one test cannot make the next one's route look
    // busy.
    services_.monitor_job = std::make_shared<std::atomic<bool>>(false);
  }
  void TearDown() override {
    // An action's threads belong to the process's job threads, which the program joins at its
    // end; each test joins those it started.
    base::process_job_threads().stop_and_join();
    // The switching state is shared by the whole process, so a lock poisoned in one test would
    // otherwise refuse the actions of the next. The threads are joined first, as they may still be
    // using that state.
    control_testing::heal_slot(*control_testing::control_switching());
  }

  // The refusal text, or "" once under way or done; `reported` gets what the reporter saw.
  std::string perform(const ControlAction& action, bool live = true) {
    // Stands for the client's session being alive; false plays a client that has been revoked.
    auto flag = std::make_shared<std::atomic<bool>>(live);
    // The reporter may run on the action's own thread, hence the lock. It also holds a pointer to
    // the fixture, which is why TearDown joins the threads before the fixture goes away.
    auto started = perform_control_request(services_, action, flag, [this](const ControlOutcome& outcome) {
      std::lock_guard lock(mutex_);
      reported_.push_back(outcome ? std::string() : outcome.error());
    });
    return started ? std::string() : started.error();
  }
  // Returns a copy, so that the caller can compare it without holding the lock while a late report
  // arrives.
  std::vector<std::string> reported() {
    std::lock_guard lock(mutex_);
    return reported_;
  }

  const base::Clock* state_clock_ = nullptr;
  std::shared_ptr<LiveVoice> live_ = control_testing::make_control_live_voice();
  ControlSessionServices services_;
  std::mutex mutex_;
  std::vector<std::string> reported_;
};

TEST_F(PerformTest, BusyRulesRefusalsAndInlineOutcomes) {
  // A revoked client is refused before anything runs.
  EXPECT_EQ(perform(volume(30), false), kControlRevokedText);
  EXPECT_TRUE(reported().empty());

  // Inline under the voice switch mutex: done before the step returns.
  EXPECT_EQ(perform(volume(30)), "");
  // No waiting is needed here: an inline action reports before perform returns, so the one empty
  // entry for success must already be there.
  EXPECT_EQ(reported(), std::vector<std::string>{""});
  EXPECT_EQ(live_->state().live_parameters->current().output_volume_percent, 30u);

  // The shortcut worker's monitor job holds the one flag: monitor actions are refused.
  services_.monitor_job->store(true);
  EXPECT_EQ(perform(ControlAction{ControlAction::SetMonitor{true}}), kAudioRouteBusyText);
  EXPECT_EQ(perform(ControlAction{ControlAction::ToggleMonitor{}}), kAudioRouteBusyText);
  EXPECT_EQ(operation_error_code(kAudioRouteBusyText), "AUDIO_ROUTE_BUSY");
  // Free, the job runs on its own thread, reports once and gives the flag back.
  services_.monitor_job->store(false);
  EXPECT_EQ(perform(ControlAction{ControlAction::ToggleMonitor{}}), "");
  // Waits for both signs, the second report and the released flag, because the job's thread may do
  // them at slightly different moments. Index 0 is still the earlier volume change, so the job's
  // outcome is at index 1.
  EXPECT_TRUE(control_testing::eventually([&] { return reported().size() == 2 && !services_.monitor_job->load(); }));
  EXPECT_EQ(operation_error_code(reported()[1]), "CONTROL_FAILED");  // no route applier here

  // Eight sound requests in flight: the ninth is refused.
  const auto sounds = control_sound_requests();
  // The counter is set to its limit by hand instead of starting real sounds. It is shared outside
  // the fixture, so it has to go back to 0 or later sound requests would be refused.
  sounds->store(kMaxControlSoundRequests);
  EXPECT_EQ(perform(ControlAction{ControlAction::PlaySound{"snd_1"}}), kSoundRequestsBusyText);
  sounds->store(0);

  // Another voice selection loading: the selection is refused with its code.
  control_testing::control_switching()->voice_activation_busy.store(true);
  const std::string busy = perform(ControlAction{ControlAction::SelectVoice{VoiceTarget{VoiceTarget::Kind::kDsp, "x"}}});
  EXPECT_EQ(operation_error_code(busy), "VOICE_ACTIVATION_BUSY") << busy;
  control_testing::control_switching()->voice_activation_busy.store(false);

  // A poisoned voice switch lock refuses the inline actions.
  control_testing::poison_slot(*control_testing::control_switching());
  EXPECT_EQ(perform(volume(40)), kVoiceControlUnavailableText);
  // Still 30 from the inline change above, so the refused 40 did not reach the live parameters.
  EXPECT_EQ(live_->state().live_parameters->current().output_volume_percent, 30u);
}

// ---- Sessions over the running server ----

class ControlSessionTest : public testing::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    paths_ = std::make_unique<platform::Paths>(testing::paths_under(folder_));
    state_clock_ = &control_testing::control_state_at_launch();
    context_.paths = paths_.get();
    context_.switching = control_testing::control_switching().get();
    // Time in the server's own bookkeeping, such as the rate limit, stands still until a test
    // advances this clock. Socket deadlines run on real time.
    context_.clock = &clock_;
    // Events can come from the server's threads while a test reads the list, so both sides take
    // gate_mutex_.
    context_.emit = [this](std::string event, Value payload) {
      std::lock_guard lock(gate_mutex_);
      emitted_.emplace_back(std::move(event), std::move(payload));
    };
    context_.limits.sign_in = 2s;
    context_.limits.confirmation = 2s;
    context_.limits.approval = 5s;
    context_.limits.broadcast_tick = 3'600s;  // the steps are tested on their own
    auto services = std::make_shared<ControlSessionServices>();
    services->actions.control.clock = state_clock_;
    services->actions.control.live = live_;
    services->actions.control.paths = *paths_;
    services->monitor_job = std::make_shared<std::atomic<bool>>(false);
    services->hub = &hub_;
    services->build_state = [this]() -> std::expected<ControlStateSnapshot, std::string> {
      if (state_fails_.load()) return std::unexpected(std::string("[VOICE_CONTROL_UNAVAILABLE] x"));
      // A change while the answer is built: its push follows the reply at once.
      if (change_while_building_.exchange(false)) hub_.notify(ControlNotice::kState);
      std::expected<ControlStateSnapshot, std::string> snapshot(std::in_place);
      snapshot->voice_volume = live_->state().live_parameters->current().output_volume_percent;
      // Engaged, so that GCC 12 does not take the copies of the snapshot for uninitialised reads.
      snapshot->ai = AiVoice{AiVoice::Engine::kRvc, "voice"};
      snapshot->pending_voice = VoiceTarget{VoiceTarget::Kind::kDsp, "voice"};
      return snapshot;
    };
    services->build_catalog = [this]() -> std::expected<ControlCatalog, std::string> {
      // Counts the build and wakes a test waiting for it to begin, then stays here for as long as
      // hold_builds_ is set. Waiting releases the mutex, so the test can go on to inspect and
      // change the fields meanwhile.
      std::unique_lock lock(gate_mutex_);
      ++builds_started_;
      gate_changed_.notify_all();
      gate_changed_.wait(lock, [this] { return !hold_builds_; });
      if (catalog_fails_) return std::unexpected(std::string("broken"));
      return catalog_of(catalog_voices_, 0, 0);
    };
    context_.session = services;
    // Comes last, because from here on sessions can call the services and callbacks set up above.
    ASSERT_TRUE(set_control_connection_enabled(*transport_, context_, true));
  }
  void TearDown() override {
    // Must come first: closing the transport waits for its sessions, and a session waits for its
    // catalogue build, so a build still held after a failed check would block here for good.
    release_builds();
    // Closed by hand and not left to the destructor: the gate's mutex and condition are declared
    // after the transport and would be destroyed before it, while builds could still use them.
    transport_.reset();
    base::process_job_threads().stop_and_join();  // the threads of the actions sessions performed
    control_testing::heal_slot(*control_testing::control_switching());
    TempFolderTest::TearDown();
  }

  // The slot's mutex guards the pointer to the server, which turning the connection on or off
  // replaces. The connection has to be on, since the pointer is followed without a check.
  std::uint16_t port() {
    std::lock_guard slot(transport_->slot_mutex);
    return transport_->server->port();
  }
  // The result shares ownership, so a test that keeps it also keeps a stopped server alive. It is
  // null while the connection is off.
  std::shared_ptr<ControlServer> server() {
    std::lock_guard slot(transport_->slot_mutex);
    return transport_->server;
  }

  // Pairs and signs in `client` with `scopes`; its client id.
  std::string sign_in(ControlTestClient& client, const std::vector<std::string>& scopes) {
    // The pending request is read from the connection status and approved as the window does.
    auto offer = begin_control_pairing(*transport_);
    EXPECT_TRUE(offer);
    const std::string secret = parsed(*offer)["secret"];
    EXPECT_EQ(client.upgrade(), 101);
    client.send(Value{{"method", "pair"}, {"name", "Deck"}, {"scopes", scopes}, {"secret", secret}}.dump());
    EXPECT_EQ(parsed(client.read())["event"], "approval_required");
    std::string pending;
    // The request becomes visible once the server has handled the message, so this polls for up to
    // 200 times 10 ms, about 2 s. If it does not appear, the approval below is tried with an empty
    // id and its check fails.
    for (int i = 0; i < 200 && pending.empty(); ++i) {
      auto status = read_connection_status(*transport_, context_);
      if (status && status->pending) pending = status->pending->id;
      if (pending.empty()) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(approve_control_pairing(*transport_, pending, true));
    const Value credentials = parsed(client.read());
    const std::string id = credentials.value("clientId", "");
    // The credentials have to be confirmed by the client before the session opens. The id returned
    // below is what a test needs to revoke this client later.
    client.send(Value{{"method", "confirm"}, {"client_id", id}, {"token", credentials.value("token", "")}}.dump());
    EXPECT_EQ(parsed(client.read())["event"], "ready");
    return id;
  }

  // Takes the next message as the reply, so a push still waiting would be mistaken for it: tests
  // read the pushes they expect before asking again. Sharing one default id is fine for plain
  // queries, but for "perform" it means a repeat.
  Value ask(ControlTestClient& client, const Value& request, const std::string& id = kId) {
    client.send(Value{{"id", id}, {"request", request}}.dump());
    return parsed(client.read());
  }
  static Value catalog(std::uint64_t offset, std::uint64_t limit, std::optional<bool> include = std::nullopt) {
    Value method{{"method", "catalog"}, {"offset", offset}, {"limit", limit}};
    // Without a value the member is left out altogether, which the server reads as false.
    if (include) method["include_situations"] = *include;
    return method;
  }
  void release_builds() {
    std::lock_guard lock(gate_mutex_);
    hold_builds_ = false;
    gate_changed_.notify_all();
  }

  std::unique_ptr<platform::Paths> paths_;
  const base::Clock* state_clock_ = nullptr;
  std::shared_ptr<LiveVoice> live_ = control_testing::make_control_live_voice();
  base::ManualClock clock_;
  ControlEventHub hub_;
  ControlServerContext context_;
  std::unique_ptr<ControlTransport> transport_ = std::make_unique<ControlTransport>();
  // Atomic because the session's threads read them while the test's thread sets them.
  std::atomic<bool> state_fails_{false};
  std::atomic<bool> change_while_building_{false};
  std::mutex gate_mutex_;
  std::condition_variable gate_changed_;
  // While true, each catalogue build stops just after it has been counted, until release_builds()
  // lets it go on.
  bool hold_builds_ = false;
  bool catalog_fails_ = false;
  int builds_started_ = 0;
  // 120 voices make uneven pages: with a limit of 50, offset 100 yields the last 20.
  std::size_t catalog_voices_ = 120;
  std::vector<std::pair<std::string, Value>> emitted_;  // under gate_mutex_
};

TEST_F(ControlSessionTest, CatalogPagesComeFromTheSessionsSnapshot) {
  ControlTestClient client(port());
  sign_in(client, {"catalog_read", "state_read"});
  struct Case {
    Value request;
    std::optional<std::size_t> entries;  // none: an error
    std::string error;
  };
  // The order matters, since all of them go through one session. Offset 50 fails at first because
  // there is no snapshot until an offset 0 request builds one; from then on pages are cut from it.
  // Limits outside 1 to 50 and offsets above 100,000 are invalid, while 120 and 100,000 merely lie
  // past the end and give empty pages. Asking for situations at offset 50 is invalid before and
  // after the snapshot exists.
  const Case before[] = {
      {catalog(50, 10), std::nullopt, "CATALOG_UNAVAILABLE"},
      {catalog(50, 10, true), std::nullopt, "INVALID_PAGE"},
      {catalog(0, 0), std::nullopt, "INVALID_PAGE"},
      {catalog(0, 51), std::nullopt, "INVALID_PAGE"},
      {catalog(100'001, 50), std::nullopt, "INVALID_PAGE"},
      {catalog(0, 50), 50, ""},
      {catalog(100, 50), 20, ""},
      {catalog(120, 50), 0, ""},
      {catalog(100'000, 50), 0, ""},
      {catalog(50, 50, true), std::nullopt, "INVALID_PAGE"},
  };
  for (const Case& c : before) {
    // One reply for each request, with the total staying at 120 even when the page itself is
    // empty.
    const Value reply = ask(client, c.request);
    EXPECT_EQ(reply["id"], kId);
    if (c.entries) {
      EXPECT_EQ(reply["result"]["entries"].size(), *c.entries) << c.request.dump();
      EXPECT_EQ(reply["result"]["total"], 120) << c.request.dump();
    } else {
      EXPECT_EQ(reply["error"], c.error) << c.request.dump();
    }
  }
  // A catalogue change: older pages keep their revision, a new offset 0 carries the new one.
  const std::string old_revision = ask(client, catalog(50, 1))["result"]["catalogRevision"];
  const std::uint64_t raised = raise_catalog_revision();
  // Offset 50 is served from the snapshot taken earlier, so a client that is halfway through its
  // pages does not get a mix of two catalogues.
  EXPECT_EQ(ask(client, catalog(50, 1))["result"]["catalogRevision"], old_revision);
  EXPECT_EQ(ask(client, catalog(0, 1))["result"]["catalogRevision"], std::to_string(raised));
  // A failed build drops the snapshot.
  catalog_fails_ = true;
  EXPECT_EQ(ask(client, catalog(0, 1))["error"], "CATALOG_UNAVAILABLE");
  // The same request worked a moment ago. The failed rebuild at offset 0 has thrown the old
  // snapshot away, so later pages fail too instead of serving stale entries.
  EXPECT_EQ(ask(client, catalog(50, 1))["error"], "CATALOG_UNAVAILABLE");
  catalog_fails_ = false;
  // One entry above the limit of 10,000: the builder succeeds this time, but the entries are
  // refused, and the client sees the same code.
  catalog_voices_ = 10'001;
  EXPECT_EQ(ask(client, catalog(0, 1))["error"], "CATALOG_UNAVAILABLE");
}

TEST_F(ControlSessionTest, OneCatalogueBuildAtATimeInTheServer) {
  ControlTestClient first(port()), second(port());
  sign_in(first, {"catalog_read"});
  sign_in(second, {"catalog_read"});
  {
    std::lock_guard lock(gate_mutex_);
    hold_builds_ = true;
  }
  first.send(Value{{"id", kId}, {"request", catalog(0, 5)}}.dump());
  {
    // Asking the second client makes sense only once the first build is really under way. The
    // block gives the mutex back afterwards, since release_builds() needs it.
    std::unique_lock lock(gate_mutex_);
    ASSERT_TRUE(gate_changed_.wait_for(lock, 5s, [this] { return builds_started_ == 1; }));
  }
  // The second client is refused at once and not queued; after the first build has ended, the same
  // request succeeds.
  EXPECT_EQ(ask(second, catalog(0, 5))["error"], "CATALOG_UNAVAILABLE");
  release_builds();
  EXPECT_EQ(parsed(first.read())["result"]["total"], 120);
  EXPECT_EQ(ask(second, catalog(0, 5))["result"]["total"], 120);
}

TEST_F(ControlSessionTest, ScopesStateSubscriptionsAndOperations) {
  ControlTestClient reader(port()), full(port()), bare(port());
  sign_in(reader, {"state_read"});
  sign_in(full, {"state_read", "catalog_read", "voice_control"});
  sign_in(bare, {"catalog_read"});
  // Kept to read the subscriber count, which belongs to the server and not to a session.
  const auto server = this->server();
  // The broadcast's listener and one per session, registered once each session has started.
  EXPECT_TRUE(control_testing::eventually([&] { return hub_.listeners() == 4; }));

  EXPECT_EQ(ask(bare, {{"method", "subscribe"}})["error"], "SCOPE_REQUIRED");
  EXPECT_EQ(ask(bare, {{"method", "state"}})["error"], "SCOPE_REQUIRED");
  EXPECT_EQ(ask(reader, {{"method", "perform"}, {"action", {{"action", "play_sound"}, {"id", "bad id!"}}}})["error"],
            "SCOPE_REQUIRED");  // scope before validity
  // No scope is asked for here: a client without voice_control gets the answer that the operation
  // is unknown, not SCOPE_REQUIRED.
  EXPECT_EQ(ask(bare, {{"method", "operation"}, {"id", kId}})["error"], "OPERATION_UNKNOWN");

  // Subscribing: the reader holds no catalogue subscription; the full client takes one, once.
  EXPECT_TRUE(ask(reader, {{"method", "subscribe"}})["result"].is_object());
  // The reader has no catalog_read, so its subscription covers the state alone and does not count
  // here.
  EXPECT_EQ(server->catalog_subscribers.load(), 0u);
  EXPECT_TRUE(ask(full, {{"method", "subscribe"}})["result"].is_object());
  EXPECT_TRUE(ask(full, {{"method", "subscribe"}})["result"].is_object());
  EXPECT_EQ(server->catalog_subscribers.load(), 1u);

  // Pushes: a state change reaches both, a catalogue change only the catalogue reader.
  hub_.notify(ControlNotice::kCatalog);
  hub_.notify(ControlNotice::kState);
  const Value reader_push = parsed(reader.read());
  EXPECT_EQ(reader_push["event"], "state");
  EXPECT_EQ(reader_push["state"]["voiceVolume"], live_->state().live_parameters->current().output_volume_percent);
  std::vector<std::string> events;
  for (int i = 0; i < 2; ++i) events.push_back(parsed(full.read()).value("event", ""));
  // The order in which the two pushes arrive is not part of the check, so the names are sorted
  // before the comparison.
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{"catalog_changed", "state"}));

  // perform set_voice_volume: completed at once; a repeat does not run it again; reuse refused.
  const Value volume_50 = {{"method", "perform"}, {"action", {{"action", "set_voice_volume"}, {"percent", 50}}}};
  // kId has already been used for queries by this client. Those leave nothing in the registry, so
  // this is its first operation under that id.
  EXPECT_EQ(ask(full, volume_50)["result"], (Value{{"error", nullptr}, {"id", kId}, {"phase", "completed"}}));
  EXPECT_EQ(live_->state().live_parameters->current().output_volume_percent, 50u);
  // Moves the volume away from 50 so that a second run would be noticed: the repeat reports
  // "completed" from the record, and 70 has to stay.
  live_->state().live_parameters->set(&LiveParameters::output_volume_percent, 70);
  EXPECT_EQ(ask(full, volume_50)["result"]["phase"], "completed");
  EXPECT_EQ(live_->state().live_parameters->current().output_volume_percent, 70u);
  EXPECT_EQ(ask(full, {{"method", "perform"}, {"action", {{"action", "set_voice_volume"}, {"percent", 40}}}})["error"],
            "REQUEST_ID_REUSED");
  // Sent under another id, so that the answer is about the percentage being out of range and
  // cannot be REQUEST_ID_REUSED.
  EXPECT_EQ(ask(full, {{"method", "perform"}, {"action", {{"action", "set_voice_volume"}, {"percent", 9999}}}},
                kHyphenated)["error"],
            "INVALID_ACTION");
  EXPECT_EQ(ask(full, {{"method", "operation"}, {"id", kId}})["result"]["phase"], "completed");
  // Operations are kept per client: the reader cannot see what the full client did under the same
  // id.
  EXPECT_EQ(ask(reader, {{"method", "operation"}, {"id", kId}})["error"], "OPERATION_UNKNOWN");

  // A poisoned voice switch lock: "state" answers STATE_UNAVAILABLE; a push ends the session.
  state_fails_ = true;
  // A direct request gets an error and the session lives on. A push has no request to answer, so
  // the same failure ends the sessions subscribed to the state.
  EXPECT_EQ(ask(full, {{"method", "state"}})["error"], "STATE_UNAVAILABLE");
  hub_.notify(ControlNotice::kState);
  EXPECT_TRUE(reader.ends_without_message());
  EXPECT_TRUE(full.ends_without_message());
  state_fails_ = false;

  // The ends gave the subscriber count back and removed their listeners; the unsubscribed
  // client was told nothing and still works.
  EXPECT_TRUE(control_testing::eventually([&] { return server->catalog_subscribers.load() == 0; }));
  // What remains is the broadcast's listener and that of the client that did not subscribe.
  EXPECT_TRUE(control_testing::eventually([&] { return hub_.listeners() == 2; }));
  EXPECT_EQ(ask(bare, {{"method", "operation"}, {"id", kId}})["error"], "OPERATION_UNKNOWN");
}

TEST_F(ControlSessionTest, UnreadableFramesBinaryFramesAndTheFlood) {
  ControlTestClient client(port());
  sign_in(client, {"state_read"});
  client.send("not json");
  EXPECT_EQ(client.read(), R"({"error":"INVALID_REQUEST","id":null})");
  client.send(R"({"id":"abc","request":5})");
  EXPECT_EQ(client.read(), R"({"error":"INVALID_REQUEST","id":"abc"})");
  const std::string short_id = std::string(kHyphenated).substr(1);
  // The JSON is readable, but the id has 35 characters. It gets its own error code, and the reply
  // still carries the bad id back.
  client.send(Value{{"id", short_id}, {"request", {{"method", "state"}}}}.dump());
  EXPECT_EQ(parsed(client.read()), (Value{{"error", "INVALID_REQUEST_ID"}, {"id", short_id}}));
  client.send_binary("\x01\x02");
  EXPECT_EQ(client.read(), R"({"error":"INVALID_REQUEST","id":null})");

  // The manual clock stands still: 4 frames were spent; 28 more requests pass, then refusals.
  for (int i = 0; i < 28; ++i) EXPECT_TRUE(ask(client, {{"method", "state"}}).contains("result")) << i;
  const Value limited = ask(client, {{"method", "state"}});
  EXPECT_EQ(limited["error"], "RATE_LIMITED");
  EXPECT_GE(limited["retryAfterMs"].get<std::uint64_t>(), 1u);
  EXPECT_EQ(limited["id"], kId);
  // One second on the manual clock refills the budget, and the same session goes on working after
  // the refusal.
  clock_.advance(1s);
  EXPECT_TRUE(ask(client, {{"method", "state"}}).contains("result"));

  // Pings: the frame bucket empties and the session ends.
  clock_.advance(10s);
  // The clock does not move during the loop, and even a full bucket holds 128 frames, so 129 pings
  // must overrun it. The session then ends without an error message.
  for (int i = 0; i < 129; ++i) client.ping();
  EXPECT_TRUE(client.ends_without_message());
}

TEST_F(ControlSessionTest, RevokingEndsTheSessionAndItsNextPerformNeverRuns) {
  ControlTestClient client(port());
  const std::string id = sign_in(client, {"voice_control", "state_read"});
  EXPECT_TRUE(ask(client, {{"method", "state"}}).contains("result"));
  // A known value different from the 30 requested below, so that an action which ran in spite of
  // the revocation would show.
  live_->state().live_parameters->set(&LiveParameters::output_volume_percent, 100);
  ASSERT_TRUE(revoke_control_client(*transport_, context_, id));
  // Sent after the revocation has returned. The client must see the session end without any reply
  // to this.
  client.send(Value{{"id", kId}, {"request", {{"method", "perform"}, {"action", {{"action", "set_voice_volume"}, {"percent", 30}}}}}}.dump());
  EXPECT_TRUE(client.ends_without_message());
  EXPECT_EQ(live_->state().live_parameters->current().output_volume_percent, 100u);
}

TEST_F(ControlSessionTest, ATurnOffDuringACatalogueBuildEndsCleanly) {
  ControlTestClient client(port());
  sign_in(client, {"catalog_read"});
  {
    std::lock_guard lock(gate_mutex_);
    hold_builds_ = true;
  }
  client.send(Value{{"id", kId}, {"request", catalog(0, 5)}}.dump());
  {
    std::unique_lock lock(gate_mutex_);
    ASSERT_TRUE(gate_changed_.wait_for(lock, 5s, [this] { return builds_started_ == 1; }));
  }
  // Turned off with the build still running: the turn-off waits for the session, which waits
  // for the build; the build's thread may then hold the server's last reference.
  const std::weak_ptr<ControlServer> old = server();
  // On a thread of its own, since this call does not return before the held build ends, and the
  // build is released by this test's own thread.
  std::thread turning_off([&] { EXPECT_TRUE(set_control_connection_enabled(*transport_, context_, false)); });
  // Releases the build only after the turn-off has begun; otherwise the build could finish first
  // and the case under test would not occur. A server already gone counts as stopped.
  EXPECT_TRUE(control_testing::eventually([&] {
    const auto running = old.lock();
    return running == nullptr || running->stopped();
  }));
  release_builds();
  turning_off.join();
  EXPECT_EQ(server(), nullptr);
  // The old server goes with the build's thread; a new one is not disturbed by it.
  EXPECT_TRUE(control_testing::eventually([&] { return old.expired(); }));
  ASSERT_TRUE(set_control_connection_enabled(*transport_, context_, true));
  ControlTestClient again(port());
  sign_in(again, {"catalog_read"});
  EXPECT_EQ(ask(again, catalog(0, 5))["result"]["total"], 120);
}

TEST_F(ControlSessionTest, APushRightAfterAReplyLeavesTheIdleSessionOpen) {
  // A short send limit, so that a read that wrongly took it would end within the wait below.
  ASSERT_TRUE(set_control_connection_enabled(*transport_, context_, false));
  context_.limits.send = 300ms;
  ASSERT_TRUE(set_control_connection_enabled(*transport_, context_, true));
  ControlTestClient client(port());
  sign_in(client, {"state_read"});
  // Set after signing in, so that it is the subscribe request whose answer triggers the change.
  // The reply comes first and the push right behind it.
  change_while_building_ = true;
  EXPECT_TRUE(ask(client, {{"method", "subscribe"}})["result"].is_object());
  EXPECT_EQ(parsed(client.read())["event"], "state");
  // Idle for more than the send limit (a socket deadline on the real clock): the session stays.
  std::this_thread::sleep_for(900ms);
  EXPECT_TRUE(ask(client, {{"method", "state"}})["result"].is_object());
}

TEST_F(ControlSessionTest, ADirtyCatalogueIsAnnouncedOnceItChanged) {
  ControlTestClient client(port());
  sign_in(client, {"catalog_read", "state_read"});
  // Takes gate_mutex_ itself, so it must not be called with that mutex held.
  const auto changed = [this] {
    std::lock_guard lock(gate_mutex_);
    return std::count_if(emitted_.begin(), emitted_.end(),
                         [](const auto& e) { return e.first == "control-catalog-changed"; });
  };
  // Without a catalogue subscriber nothing is built.
  hub_.notify(ControlNotice::kCatalogDirty);
  // A pause gives a build that should not happen the time to show up before the count is checked.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(builds_started_, 0);
  EXPECT_TRUE(ask(client, {{"method", "subscribe"}})["result"].is_object());
  // The first check only takes the baseline; a changed catalogue then raises the revision.
  hub_.notify(ControlNotice::kCatalogDirty);
  // Waits for the build to have begun; the pause after it leaves time for the digest to be
  // compared before the count of events is read.
  EXPECT_TRUE(control_testing::eventually([&] {
    std::lock_guard lock(gate_mutex_);
    return builds_started_ == 1;
  }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(changed(), 0);
  // Read after the baseline, so that the announced revision can be checked as exactly one higher.
  const std::uint64_t before = catalog_revision();
  {
    std::lock_guard lock(gate_mutex_);
    // One more voice changes the payload and with it the digest, which is what turns the next
    // dirty notice into an announcement.
    catalog_voices_ = 121;
  }
  hub_.notify(ControlNotice::kCatalogDirty);
  EXPECT_TRUE(control_testing::eventually([&] { return changed() == 1; }));
  // Held to the end of the test, since the iterators below point into the list. It is released
  // before TearDown, which takes the same mutex.
  std::lock_guard lock(gate_mutex_);
  const auto found = std::find_if(emitted_.begin(), emitted_.end(),
                                  [](const auto& e) { return e.first == "control-catalog-changed"; });
  ASSERT_NE(found, emitted_.end());
  EXPECT_EQ(found->second, before + 1);
  // The event right after the catalogue's must be the state's. If the catalogue's is the last in
  // the list, the empty text fails the comparison without reading past the end.
  EXPECT_EQ(std::next(found) != emitted_.end() ? std::next(found)->first : "", "control-state-changed");
}

}  // namespace
}  // namespace kivo::app::control_session_test
