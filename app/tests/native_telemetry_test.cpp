// Native analytics, the install receipt and the support bundle over a registry store in a temporary
// home, against a local HTTPS stand-in of the capture service.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/base/logging/launch_history.h"
#include "app/inference/diagnostics/support_bundle.h"
#include "app/shell/install_receipt/install_event.h"
#include "app/shell/native_telemetry/launch_report.h"
#include "app/shell/native_telemetry/native_telemetry.h"
#include "app/tests/command_test_support.h"
#include "app/tests/config_test_support.h"
#include "app/tests/https_download_server.h"
#include "kivo-base/clock.h"
#include "kivo-base/json.h"
#include "kivo-base/poison_mutex.h"
#include "kivo-base/rfc3339.h"
#include "platform/registry_store.h"

namespace kivo::app::native_telemetry_test {
namespace {

namespace fs = std::filesystem;
using base::json::Value;
using https_test_support::HttpsDownloadServer;
using platform::RegistryValue;
using platform::RegistryValues;

constexpr std::string_view kReceipt = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kKey = "phc_0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJ";

// Builds the comma-separated replies for one path of the server script, without the enclosing
// brackets. For {200, 503} it gives {"status":200,"body":""},{"status":503,"body":""}; the comma
// is left out while the result is still empty.
std::string replies(std::initializer_list<int> statuses) {
  std::string out;
  for (const int status : statuses) out += fmt::format(R"({}{{"status":{},"body":""}})", out.empty() ? "" : ",", status);
  return out;
}

// Launches made here differ only in their id, so the same call can stand for the context's entry
// and for the matching entry of the history file.
LaunchSummary failed_launch(std::string id) {
  LaunchSummary launch;
  launch.launch_id = std::move(id);
  launch.app_version = "1.3.0";
  launch.stage = "webview_created";
  launch.outcome = "crashed";
  launch.elapsed_ms = 1234;
  launch.ui_rendering_mode = "software";
  launch.error_code = "E_BOOT";
  return launch;
}

// Each test gets its own folder, paths and clock. The endpoints have no capture host until serve()
// is called, which is how tests cover the case without a service.
class TelemetryTest : public testing::TempFolderTest {
 protected:
  void SetUp() override {
    // The base set-up has to come first, because the paths are built under folder_.
    TempFolderTest::SetUp();
    paths_.emplace(testing::paths_under(folder_));
    // The endpoints keep a pointer to clock_, which is declared before them and so outlives them.
    endpoints_.clock = &clock_;
  }
  // The script maps a request path to its replies, which are used up in order, one per request.
  void serve(const std::string& script) {
    server_.emplace(folder_ / "server", script);
    endpoints_.capture_origin = "https://web.test";
    endpoints_.project_key = std::string(kKey);
    endpoints_.client_options = server_->client_options();
  }
  // Call serve() first, since this reads through server_. The body of each post is still a string
  // inside the parsed line, so tests parse it a second time to look at its fields.
  std::vector<Value> posts() const {
    std::vector<Value> out;
    for (const std::string& line : server_->posts()) out.push_back(Value::parse(line));
    return out;
  }
  fs::path store() const { return folder_ / "config" / "daze.marlquist.app" / "registry.json"; }
  // Merges the values into the store: named ones are replaced and others stay. A test that needs a
  // clean store removes the file first.
  void store_values(const RegistryValues& values) {
    ASSERT_TRUE(platform::update_registry(store(), [&](RegistryValues& stored) {
      for (const auto& [name, value] : values) stored[name] = value;
    }));
  }
  RegistryValues stored() const { return platform::read_registry(store()); }
  // Stores a complete receipt whose event has not been accepted yet. Its recorded time has no
  // fraction, unlike the clock's, so a test can tell which of the two a timestamp came from.
  void store_receipt(std::string_view kind = "reinstall") {
    store_values({{"InstallCorrelationToken", RegistryValue{std::string("ABCDEF01-2345-4678-9ABC-DEF012345678")}},
                  {"InstallReceiptId", RegistryValue{std::string(kReceipt)}},
                  {"InstallReceiptVersion", RegistryValue{std::string("1.4.0")}},
                  {"InstallReceiptKind", RegistryValue{std::string(kind)}},
                  {"InstallReceiptChannel", RegistryValue{std::string("linux_deb")}},
                  {"InstallReceiptRecordedAt", RegistryValue{std::string("2026-01-02T03:04:05+00:00")}},
                  {"InstallReceiptTelemetryAccepted", RegistryValue{std::uint32_t{0}}}});
  }

  // The time ends in 500 ms, so timestamps taken from this clock end in .500 and show that
  // milliseconds are kept.
  base::ManualClock clock_{base::Clock::WallTime(std::chrono::milliseconds(1'767'323'045'500))};
  std::optional<platform::Paths> paths_;
  AnalyticsEndpoints endpoints_;
  std::optional<HttpsDownloadServer> server_;
};

// ---- launch events and the batch

TEST(EventUuid, IsAStableVersionEightUuidOfTheKey) {
  // The literal pins the derivation itself: a changed hash would still pass the two comparisons
  // below. The third group starts with 8 for the version, and the b opening the fourth carries the
  // variant bits.
  EXPECT_EQ(derive_event_uuid("desktop_launch_started:launch-1"), "0041574e-7c5c-8910-b5a9-9aaaa0383dd5");
  EXPECT_EQ(derive_event_uuid("previous_startup_incomplete:x"), derive_event_uuid("previous_startup_incomplete:x"));
  EXPECT_NE(derive_event_uuid("previous_startup_incomplete:x"), derive_event_uuid("previous_startup_incomplete:y"));
}

TEST(LaunchEvents, AFirstLaunchSendsOneEventWithoutPreviousKeys) {
  LaunchContext context;
  context.launch_id = "launch-1";
  context.role = "primary";
  context.launch_trigger = "manual";
  context.ui_rendering_mode = "hardware";
  context.ui_rendering_reason = "default";
  const LaunchFacts facts{.os_build = "12.0.0.0", .cpu_features = 47, .disk_type = "SSD",
                          .webview_version = "2.40.5", .download_token = std::nullopt};
  const auto events = launch_telemetry_events(context, facts, "token");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "desktop_launch_started");
  // Same value as in the EventUuid test, so the uuid's key is the event name, a colon and the
  // launch id.
  EXPECT_EQ(events[0].uuid, "0041574e-7c5c-8910-b5a9-9aaaa0383dd5");
  for (const auto& [key, value] : events[0].properties.items()) EXPECT_FALSE(key.starts_with("previous_")) << key;
  EXPECT_EQ(events[0].properties.at("os"), "linux");
  EXPECT_EQ(events[0].properties.at("install_channel"), "linux_deb");
  // Availability follows from the version fact: it is true here, and false below where the facts
  // have no webview_version.
  EXPECT_EQ(events[0].properties.at("webview2_available"), true);
  EXPECT_EQ(events[0].properties.at("webview2_version"), "2.40.5");
  EXPECT_EQ(events[0].properties.at("safe_mode"), false);
  EXPECT_FALSE(events[0].properties.contains("download_token"));

  // The same failed launch fills both fields. As previous launch it adds previous_ properties to
  // the start event, and as unreported failure it gets an event of its own.
  context.previous_launch = failed_launch("launch-0");
  context.unreported_failed_launches = {failed_launch("launch-0")};
  context.safe_mode_reason = "automatic";
  // Only the disk type is known here. A missing fact such as os_build leaves its property out
  // instead of sending an empty one.
  const auto more = launch_telemetry_events(context, {.disk_type = "Unknown"}, "token");
  ASSERT_EQ(more.size(), 2u);
  EXPECT_EQ(more[0].properties.at("previous_error_code"), "E_BOOT");
  // No separate flag is set: a safe_mode_reason alone makes safe_mode true.
  EXPECT_EQ(more[0].properties.at("safe_mode"), true);
  EXPECT_EQ(more[0].properties.at("webview2_available"), false);
  EXPECT_FALSE(more[0].properties.contains("os_build"));
  EXPECT_EQ(more[1].name, "previous_startup_incomplete");
  // The uuid is made from the failed launch's id, not the current one, so reporting the same
  // failure again from a later launch gives the same uuid.
  EXPECT_EQ(more[1].uuid, derive_event_uuid("previous_startup_incomplete:launch-0"));
  EXPECT_EQ(more[1].properties.at("failure_stage"), "webview_created");
  EXPECT_EQ(more[1].properties.at("install_correlation_token"), "token");
  EXPECT_EQ(more[1].properties.at("reported_by"), "native");
}

TEST_F(TelemetryTest, TheBatchIsAcceptedOnlyWithATwoHundredStatus) {
  const std::vector<AnalyticsEvent> events{{"u-1", "desktop_launch_started", Value::object()}};
  EXPECT_FALSE(send_analytics_batch(endpoints_, "id", events));  // no capture host: nothing sent
  serve(fmt::format(R"({{"/batch/":[{}]}})", replies({204, 400, 503})));
  EXPECT_TRUE(send_analytics_batch(endpoints_, "id", events));
  EXPECT_FALSE(send_analytics_batch(endpoints_, "id", events));
  EXPECT_FALSE(send_analytics_batch(endpoints_, "id", events));
  // An empty batch counts as success without a request, which is why only three posts are counted
  // below.
  EXPECT_TRUE(send_analytics_batch(endpoints_, "id", {}));
  const auto sent = posts();
  ASSERT_EQ(sent.size(), 3u);
  const Value body = Value::parse(sent[0].at("body").get<std::string>());
  EXPECT_EQ(body.at("api_key"), kKey);
  // The time comes from the clock in the endpoints, with its half second kept.
  EXPECT_EQ(body.at("batch")[0].at("timestamp"), "2026-01-02T03:04:05.500+00:00");
  EXPECT_EQ(body.at("batch")[0].at("distinct_id"), "id");
  // The id is sent twice, on the event and again among its properties.
  EXPECT_EQ(body.at("batch")[0].at("properties").at("distinct_id"), "id");
  EXPECT_EQ(body.at("batch")[0].at("uuid"), "u-1");
}

TEST_F(TelemetryTest, AnAcceptedLaunchReportMarksTheReportedLaunches) {
  serve(fmt::format(R"({{"/batch/":[{}]}})", replies({200})));
  store_values({{"InstallCorrelationToken", RegistryValue{std::string(" ABCDEF01-2345-4678-9ABC-DEF012345678 ")}}});
  const fs::path history_file = folder_ / "startup-history.json";
  StartupHistory history;
  history.schema_version = 1;
  // The file holds one failure still to report and one already reported; only launch-0 is in the
  // context's list.
  history.launches = {failed_launch("launch-0"), failed_launch("launch-9")};
  history.launches[1].reported = true;
  save_startup_history(history_file, history);

  LaunchContext context;
  context.launch_id = "launch-1";
  context.unreported_failed_launches = {failed_launch("launch-0")};
  context.history_path = history_file;
  // The report state is reached through a free function rather than the context, so it is set to
  // pending first; kFinished below then has to come from this send.
  set_launch_report_state(LaunchReportStatus::kPending);
  send_launch_started_telemetry(context, *paths_, endpoints_);
  EXPECT_EQ(launch_report_state().get(), LaunchReportStatus::kFinished);

  const auto sent = posts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("path"), "/batch/");
  const Value body = Value::parse(sent[0].at("body").get<std::string>());
  // The start event and the failure of launch-0 travel in one request, so one reply decides both.
  ASSERT_EQ(body.at("batch").size(), 2u);
  // A stored token in capitals with blanks is used exactly as stored.
  EXPECT_EQ(body.at("batch")[0].at("distinct_id"), " ABCDEF01-2345-4678-9ABC-DEF012345678 ");
  // The history is read back from disk, because the next process can only learn from the file that
  // launch-0 was reported.
  const StartupHistory after = load_startup_history(history_file);
  ASSERT_EQ(after.launches.size(), 2u);
  EXPECT_TRUE(after.launches[0].reported);
}

// Only the text "1" selects the separate store; "true" leaves the normal one in use. The variable
// belongs to the whole process, so it is unset after the loop.
TEST_F(TelemetryTest, TheQaStoreIsUsedOnlyForExactlyOne) {
  const struct {
    const char* value;
    const char* file;
  } cases[] = {{"1", "registry-qa.json"}, {"true", "registry.json"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ::setenv("KIVO_ISOLATED_QA", c.value, 1);
    const fs::path file = folder_ / "config" / "daze.marlquist.app" / c.file;
    ASSERT_TRUE(platform::update_registry(file, [](RegistryValues& values) {
      values["DownloadToken"] = RegistryValue{std::string("dl_token-123")};
    }));
    EXPECT_EQ(read_download_token(*paths_), "dl_token-123");
    fs::remove(file);
    // Once this file is gone the token is gone too, which proves that it was read from here and
    // not from the other store.
    EXPECT_EQ(read_download_token(*paths_), std::nullopt);
  }
  ::unsetenv("KIVO_ISOLATED_QA");
}

// A numeric opt-out decides alone, in 32 or 64 bits. Without one, telemetry is allowed only for a
// fresh install whose receipt has not yet been seen at a first open. An opt-out stored as text
// counts as absent, so the last case is allowed by its fresh receipt.
TEST_F(TelemetryTest, ConsentFollowsTheOptOutOrTheFirstOpenOfAFreshInstall) {
  const struct {
    const char* name;
    RegistryValues values;
    bool allowed;
  } cases[] = {
      {"nothing stored", {}, false},
      {"opted in", {{"TelemetryOptOut", RegistryValue{std::uint32_t{0}}}}, true},
      {"opted out", {{"TelemetryOptOut", RegistryValue{std::uint64_t{1}}}}, false},
      {"fresh, not opened",
       {{"InstallReceiptId", RegistryValue{std::string(kReceipt)}}, {"InstallReceiptKind", RegistryValue{std::string(" fresh ")}}},
       true},
      {"fresh, opened",
       {{"InstallReceiptId", RegistryValue{std::string(kReceipt)}},
        {"InstallReceiptKind", RegistryValue{std::string("fresh")}},
        {"FirstOpenObservedReceiptId", RegistryValue{std::string(kReceipt)}}},
       false},
      {"update, not opened",
       {{"InstallReceiptId", RegistryValue{std::string(kReceipt)}}, {"InstallReceiptKind", RegistryValue{std::string("update")}}},
       false},
      {"opt-out as text",
       {{"TelemetryOptOut", RegistryValue{std::string("0")}},
        {"InstallReceiptId", RegistryValue{std::string(kReceipt)}},
        {"InstallReceiptKind", RegistryValue{std::string("fresh")}}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Values are merged into the store, so without this an opt-out from one case would decide the
    // next. Removing a file that does not exist is no error.
    fs::remove(store());
    store_values(c.values);
    EXPECT_EQ(native_telemetry_enabled(*paths_), c.allowed);
  }
}

// A token needs enough characters but not too many, here 9 against 5 and 65, drawn from letters,
// digits, - and _. A number is refused even when its digits would fit.
TEST_F(TelemetryTest, ADownloadTokenIsUsedOnlyInItsShape) {
  const struct {
    RegistryValue value;
    std::optional<std::string> want;
  } cases[] = {{RegistryValue{std::string("abcd-EF_9")}, "abcd-EF_9"},
               {RegistryValue{std::string("short")}, std::nullopt},
               {RegistryValue{std::string(65, 'a')}, std::nullopt},
               {RegistryValue{std::string("abcd efgh")}, std::nullopt},
               {RegistryValue{std::uint32_t{12345678}}, std::nullopt}};
  for (const auto& c : cases) {
    // Each case overwrites the same name, so the store need not be removed in between.
    store_values({{"DownloadToken", c.value}});
    EXPECT_EQ(read_download_token(*paths_), c.want);
  }
}

// ---- the install receipt and its event

TEST_F(TelemetryTest, RecordingAnInstallWritesTheReceiptAndSendsAFreshInstallsEvent) {
  // One reply for each of the two recordings below: the first event is accepted, the second is
  // not.
  serve(fmt::format(R"({{"/i/v0/e/":[{}]}})", replies({200, 503})));
  store_values({{"PendingInstallKind", RegistryValue{std::string(" fresh ")}},
                {"PendingInstallChannel", RegistryValue{std::string("linux_deb")}},
                {"DownloadToken", RegistryValue{std::string("dl-12345678")}}});
  EXPECT_EQ(record_install_completed(*paths_, endpoints_), 0);
  RegistryValues values = stored();
  // The pending values are used up by the recording, so the second run below has to store them
  // again.
  EXPECT_FALSE(values.contains("PendingInstallKind"));
  EXPECT_FALSE(values.contains("PendingInstallChannel"));
  // The kind was pending with blanks around it and is stored trimmed.
  EXPECT_EQ(values.at("InstallReceiptKind"), RegistryValue{std::string("fresh")});
  EXPECT_EQ(values.at("InstallReceiptVersion"), RegistryValue{std::string("1.4.0")});
  EXPECT_EQ(values.at("InstallReceiptRecordedAt"), RegistryValue{std::string("2026-01-02T03:04:05.500+00:00")});
  EXPECT_EQ(values.at("InstallReceiptTelemetryAccepted"), RegistryValue{std::uint32_t{1}});
  const auto sent = posts();
  ASSERT_EQ(sent.size(), 1u);
  // Both identifiers are generated during the recording, so they are read back to build the
  // expected body. std::get throws if either was stored as something other than text.
  const std::string receipt = std::get<std::string>(values.at("InstallReceiptId").data);
  const std::string token = std::get<std::string>(values.at("InstallCorrelationToken").data);
  // The whole body is compared as text, which also fixes the order of its keys. The correlation
  // token is the distinct_id, while the receipt id serves as $insert_id.
  EXPECT_EQ(sent[0].at("body"),
            fmt::format(R"({{"api_key":"{}","event":"install_completed","distinct_id":"{}","properties":{{)"
                        R"("$insert_id":"{}","$process_person_profile":false,"app":"kivo_daze","app_version":"1.4.0",)"
                        R"("os":"linux","install_kind":"fresh","install_channel":"linux_deb",)"
                        R"("telemetry_contract_version":1,"download_token":"dl-12345678"}},)"
                        R"("timestamp":"2026-01-02T03:04:05.500+00:00"}})",
                        kKey, token, receipt));

  // Not accepted: the receipt still stands and the run still succeeds; the event stays due.
  store_values({{"PendingInstallKind", RegistryValue{std::string("fresh")}},
                {"PendingInstallChannel", RegistryValue{std::string("linux_deb")}}});
  EXPECT_EQ(record_install_completed(*paths_, endpoints_), 0);
  EXPECT_EQ(stored().at("InstallReceiptTelemetryAccepted"), RegistryValue{std::uint32_t{0}});
  // Each recording makes a new receipt id, even for the same version, and the accepted mark starts
  // again at 0.
  EXPECT_NE(stored().at("InstallReceiptId"), RegistryValue{receipt});
}

// Names are matched with their case, so "Fresh" is refused, but blanks around them are dropped, so
// " direct " passes. No service is set up here, and the update is still recorded with code 0.
TEST_F(TelemetryTest, RecordingRefusesPendingValuesOutsideTheNames) {
  const struct {
    const char* kind;
    const char* channel;
    int code;
  } cases[] = {{"Fresh", "linux_deb", 1}, {"fresh", "deb", 1}, {"update", " direct ", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    fs::remove(store());
    store_values({{"PendingInstallKind", RegistryValue{std::string(c.kind)}},
                  {"PendingInstallChannel", RegistryValue{std::string(c.channel)}}});
    EXPECT_EQ(record_install_completed(*paths_, endpoints_), c.code);
    // A refusal leaves the pending values in place and writes no receipt; a success does the
    // opposite.
    EXPECT_EQ(stored().contains("PendingInstallKind"), c.code == 1);
    EXPECT_EQ(stored().contains("InstallReceiptId"), c.code == 0);
  }
}

TEST_F(TelemetryTest, TheReceiptIsReadWithoutCreatingTheStore) {
  EXPECT_FALSE(install_launch_receipt_json(*paths_));
  // Reading must not leave an empty store behind when nothing has been installed.
  EXPECT_FALSE(fs::exists(store()));
  store_receipt();
  EXPECT_EQ(install_launch_receipt_json(*paths_),
            fmt::format(R"({{"receiptId":"{}","appVersion":"1.4.0","installKind":"reinstall","installChannel":"linux_deb",)"
                        R"("recordedAt":"2026-01-02T03:04:05+00:00","firstOpen":true,"telemetryAccepted":false}})",
                        kReceipt));
  // The accepted mark counts only as a number: the text "1" still reads as false, while a 64-bit 1
  // reads as true.
  store_values({{"InstallReceiptTelemetryAccepted", RegistryValue{std::string("1")}}});
  EXPECT_NE(install_launch_receipt_json(*paths_)->find(R"("telemetryAccepted":false)"), std::string::npos);
  store_values({{"InstallReceiptTelemetryAccepted", RegistryValue{std::uint64_t{1}}},
                {"FirstOpenObservedReceiptId", RegistryValue{std::string(kReceipt)}}});
  // The open is no longer the first once the observed id equals the receipt's id. The search text
  // spans two fields, so it also needs them side by side in this order.
  EXPECT_NE(install_launch_receipt_json(*paths_)->find(R"("firstOpen":false,"telemetryAccepted":true)"),
            std::string::npos);
  // A recorded time that does not parse discards the whole receipt, not just that field.
  store_values({{"InstallReceiptRecordedAt", RegistryValue{std::string("yesterday")}}});
  EXPECT_FALSE(install_launch_receipt_json(*paths_));
}

TEST_F(TelemetryTest, SubmittingSendsAnUnacceptedReceiptsEventOnce) {
  // The identifier is checked before the store is opened: there is no store yet, but the error is
  // about the identifier.
  EXPECT_EQ(submit_install_telemetry(*paths_, endpoints_, "nope").error(), "invalid install receipt identifier");
  // With a well-formed identifier the missing file is reported. The number is the system error
  // code, 2 for ENOENT, as eight hex digits.
  EXPECT_EQ(submit_install_telemetry(*paths_, endpoints_, kReceipt).error(),
            "failed to open install registry state: No such file or directory (0x00000002)");
  store_receipt();
  // Without a capture service the event is never sent.
  EXPECT_EQ(submit_install_telemetry(*paths_, endpoints_, kReceipt), "retry_later");
  serve(fmt::format(R"({{"/i/v0/e/":[{}]}})", replies({503, 200})));
  // An id other than the stored one sends nothing, so the 503 reply is left for the next call.
  // That call returns retry_later, the one after it gets the 200, and the last finds the mark and
  // does not send.
  EXPECT_EQ(submit_install_telemetry(*paths_, endpoints_, "11111111-2222-4333-8444-555555555555"), "stale_receipt");
  EXPECT_EQ(submit_install_telemetry(*paths_, endpoints_, kReceipt), "retry_later");
  EXPECT_EQ(submit_install_telemetry(*paths_, endpoints_, kReceipt), "accepted");
  EXPECT_EQ(submit_install_telemetry(*paths_, endpoints_, kReceipt), "already_accepted");
  const auto sent = posts();
  ASSERT_EQ(sent.size(), 2u);
  // A late event carries the time the install was recorded, not the time it was sent, which would
  // end in .500.
  EXPECT_EQ(Value::parse(sent[1].at("body").get<std::string>()).at("timestamp"), "2026-01-02T03:04:05+00:00");

  // The accepted mark written above would answer the next calls, so the receipt is stored afresh
  // with the mark at 0.
  fs::remove(store());
  store_receipt();
  // The delivered mark is enough by itself, even with the accepted mark at 0.
  store_values({{"InstallReceiptTelemetryDelivered", RegistryValue{std::uint32_t{1}}}});
  EXPECT_EQ(submit_install_telemetry(*paths_, endpoints_, kReceipt), "already_accepted");
  // With both marks at 0 the event would be due, but the version is checked before sending: the
  // post count stays at 2.
  store_values({{"InstallReceiptTelemetryDelivered", RegistryValue{std::uint32_t{0}}},
                {"InstallReceiptVersion", RegistryValue{std::string("one")}}});
  EXPECT_EQ(submit_install_telemetry(*paths_, endpoints_, kReceipt).error(), "install receipt version is invalid");
  EXPECT_EQ(posts().size(), 2u);
}

// ---- the support bundle

TEST_F(TelemetryTest, TheSupportBundleHoldsTheReportAndTheFailureAndNoSecrets) {
  // The probe reports a default RunningVoice, so no voice has to be running. The account session
  // is shared by the process, so the token planted next is cleared again at the end.
  const RunningVoiceProbe no_voice([] { return RunningVoice{}; });
  *hold(testing::process_account_session()->token) = "account-secret-token";
  const fs::path file = folder_ / "bundle.json";
  // The temporary stream closes at the end of this statement, so the old text is on disk before
  // the export. If the file were not truncated, a leftover tail would make the parse below fail.
  std::ofstream(file) << "an older, longer bundle that must go away completely";
  // The code holds a quote, a backslash and a control character, each of which JSON has to escape.
  // The empty stage must be kept as an empty string.
  const SupportFailure failure{"E\"1\\\x01", "gpu", ""};
  ASSERT_TRUE(export_support_bundle(*testing::process_pipeline_settings(), *testing::process_voice_switching(), no_voice, *paths_, file, failure, clock_.now_wall()));
  std::ifstream in(file);
  // The extra parentheses keep this from being read as a function declaration.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const Value bundle = Value::parse(text);
  ASSERT_TRUE(bundle.is_object());
  std::vector<std::string> keys;
  for (const auto& [key, value] : bundle.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"diagnostics", "failure", "timestamp"}));
  EXPECT_EQ(bundle.at("failure"), Value({{"code", "E\"1\\\x01"}, {"kind", "gpu"}, {"stage", ""}}));
  EXPECT_EQ(bundle.at("timestamp"), "2026-01-02T03:04:05.500+00:00");
  EXPECT_TRUE(bundle.at("diagnostics").is_object());
  // The raw text is searched, so the token would be found under any key and at any depth.
  EXPECT_EQ(text.find("account-secret-token"), std::string::npos);
  // rfind from position 0 can match only at the start, so this checks the prefix and with it the
  // two-space indentation.
  EXPECT_EQ(text.rfind("{\n  \"diagnostics\": ", 0), 0u);
  EXPECT_EQ(collect_diagnostics(*testing::process_pipeline_settings(), *testing::process_voice_switching(), no_voice, *paths_).dump().find("account-secret-token"), std::string::npos);

  // A missing target folder is not created; the export fails and passes on the system's message
  // and code.
  EXPECT_EQ(export_support_bundle(*testing::process_pipeline_settings(), *testing::process_voice_switching(), no_voice, *paths_, folder_ / "missing" / "b.json", failure, clock_.now_wall()).error(),
            "Failed to save support bundle: No such file or directory (0x00000002)");
  *hold(testing::process_account_session()->token) = std::nullopt;
}

}  // namespace
}  // namespace kivo::app::native_telemetry_test
