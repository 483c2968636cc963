// The audio route gate, monitor output resolution, device enumeration on the virtual host and the
// serialised discovery, on the session's manual clock.
#include "app/devices/device_routes/audio_devices.h"
#include "app/devices/device_routes/cable_commands.h"
#include "app/devices/device_routes/endpoint_transport.h"
#include "app/devices/device_catalogue/virtual_cable.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "app/devices/device_routes/device_list_commands.h"
#include "app/voice_setup/audio_routes/audio_route_gate.h"
#include "app/tests/voice_session_test_support.h"
#include "kivo-base/log.h"
#include "platform/virtual_audio_host.h"

namespace kivo::app::audio_devices_test {
namespace {

namespace pa = platform::audio;
using namespace std::chrono_literals;
using testing::session_clock;
using testing::session_devices;
using testing::session_state_at_launch;

// Waits (in real time, bounded) until exactly `waiters` threads block on the manual clock.
bool until_waiting(std::size_t waiters) { return session_clock().wait_for_waiter_count(waiters, 20s); }

// The refusal carries a coarse duration, not the milliseconds. The lower edge belongs to the
// longer range: 1000 ms is already 1to5s, 4999 ms still is, 5000 ms moves to 5to20s and 20000 ms
// to gt20s.
TEST(AudioRouteGateTest, ABusyGateNamesTheRunningChangeAndHowLongItRan) {
  struct Case {
    const char* name;
    AudioRouteOperation running;
    std::chrono::milliseconds after;
    std::string_view detail;
  };
  const Case cases[] = {
      {"JustStarted", AudioRouteOperation::kStartConversion, 300ms, "start_conversion_lt1s"},
      {"OneSecond", AudioRouteOperation::kStartConversion, 1000ms, "start_conversion_1to5s"},
      {"JustUnderFive", AudioRouteOperation::kMonitorChange, 4999ms, "monitor_change_1to5s"},
      {"Five", AudioRouteOperation::kStudioRecording, 5000ms, "studio_recording_5to20s"},
      {"Twenty", AudioRouteOperation::kResumeDeferred, 20000ms, "resume_deferred_gt20s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock is shared and keeps the time added by earlier cases. The expected ranges hold
    // because the gate measures from its own try_begin, not from the clock's start.
    AudioRouteGate gate(session_clock());
    // The guard has to stay alive in a variable. Dropping it opens the gate, and the second
    // try_begin would then succeed.
    auto held = gate.try_begin(c.running);
    ASSERT_TRUE(held.has_value());
    session_clock().advance(c.after);
    // The operation asked for here differs from the running one, so the detail proves that the
    // text names the holder and not the caller.
    auto refused = gate.try_begin(AudioRouteOperation::kStartAudio);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), fmt::format("[AUDIO_ROUTE_BUSY][ERROR_DETAIL={}] Wait for the current audio route "
                                           "change to finish",
                                           c.detail));
  }
}

TEST(AudioRouteGateTest, AnUnknownOperationByteIsNamedUnknownAndADroppedGuardOpensTheGate) {
  AudioRouteGate gate(session_clock());
  {
    auto held = gate.try_begin(AudioRouteOperation::kSetDevices);
    ASSERT_TRUE(held.has_value());
    // Overwrites the operation byte under a live guard with a value that has no name. The gate
    // must still refuse, and must still find a text for it.
    gate.set_operation_for_testing(42);
    auto refused = gate.try_begin(AudioRouteOperation::kStartAudio);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("[AUDIO_ROUTE_BUSY][ERROR_DETAIL=unknown_lt1s]")) << refused.error();
  }
  // Zero stands for an idle gate. Leaving the scope dropped the guard, which resets the byte even
  // though it had been overwritten with 42.
  EXPECT_EQ(gate.operation(), 0u);
  EXPECT_TRUE(gate.try_begin(AudioRouteOperation::kStartAudio).has_value());
}

// Two outputs share a name but differ in id, so the name alone cannot pick one, and one output has
// no id at all. The cases below lean on both.
std::vector<AudioDeviceInfo> outputs() {
  return {{.name = "Speakers", .stable_id = "alsa_output.speakers"},
          {.name = "Twin", .stable_id = "twin.a"},
          {.name = "Twin", .stable_id = "twin.b"},
          {.name = "Unnamed endpoint"}};
}

// An id that is given decides, even against a name that points elsewhere. With Hear Yourself on,
// an id that is not listed is refused, and a listed name does not rescue it: "Speakers" with
// "gone" is not found. With it off, the choice is kept as given, so an unplugged device is
// remembered. Blank text counts as nothing given, which turns "Twin" with a blank id into a plain
// name lookup, ambiguous when on and accepted without an id when off.
TEST(MonitorDeviceSelectionTest, ResolvesAChoiceAgainstTheListedOutputs) {
  using Selection = MonitorDeviceSelection;
  constexpr std::string_view kRequired = "[MONITOR_DEVICE_REQUIRED] Choose an output before enabling Hear Yourself";
  constexpr std::string_view kNotFound =
      "[MONITOR_DEVICE_NOT_FOUND] Kivo Daze cannot find that output. Refresh devices and try again.";
  constexpr std::string_view kAmbiguous =
      "[MONITOR_DEVICE_AMBIGUOUS] More than one output has that name. Refresh devices and choose the exact "
      "endpoint again.";
  struct Case {
    const char* name;
    std::optional<std::string> requested_name;
    std::optional<std::string> requested_id;
    bool enabled;
    // Empty means that the case expects a refusal, and then error holds its full text.
    std::optional<Selection> want;
    std::string_view error = {};
  };
  const Case cases[] = {
      {"IdFound", std::nullopt, "twin.b", true, Selection{"Twin", "twin.b", true}},
      {"IdWinsOverName", "Speakers", "twin.a", true, Selection{"Twin", "twin.a", true}},
      {"UnpluggedIdWithoutName", std::nullopt, "gone", true, std::nullopt, kRequired},
      {"UnpluggedIdWithName", "Speakers", "gone", true, std::nullopt, kNotFound},
      {"UnpluggedIdKeptWhenOff", "Old", "gone", false, Selection{"Old", "gone", false}},
      {"UniqueName", "Speakers", std::nullopt, true, Selection{"Speakers", "alsa_output.speakers", true}},
      {"UniqueNameWithoutId", "Unnamed endpoint", std::nullopt, true, Selection{"Unnamed endpoint", std::nullopt, true}},
      {"BlankIdSharedName", "Twin", "  ", true, std::nullopt, kAmbiguous},
      {"BlankIdSharedNameOff", "Twin", "  ", false, Selection{"Twin", std::nullopt, false}},
      {"NameCaseMatters", "speakers", std::nullopt, true, std::nullopt, kNotFound},
      {"NothingWhileOn", std::nullopt, std::nullopt, true, std::nullopt, kRequired},
      {"NothingWhileOff", " ", std::nullopt, false, Selection{std::nullopt, std::nullopt, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = resolve_monitor_device_selection(c.requested_name, c.requested_id, c.enabled, outputs());
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

// Gives the tests a virtual host in place of the real audio layer, while the catalogue, routing
// and clock are the session's shared ones. What a test leaves in those is visible to the next, so
// SetUp has to put them back.
class AudioDevicesTest : public ::testing::Test {
 public:
  void SetUp() override {
    clock_ = &session_state_at_launch();
    devices_ = &session_devices();
    // A new host starts numbering its devices again, which lets the tests write ids such as
    // virtual:0 into their expected texts.
    host_ = std::make_shared<pa::VirtualAudioHost>();
    *hold(testing::session_routing()->audio_host) = host_;
    *hold(devices_->input_devices) = {};
    *hold(devices_->output_devices) = {};
  }

  // Ids count up over both directions in the order of the calls: a microphone, two outputs and
  // another microphone become virtual:0 to virtual:3. A capture device gets one channel and a
  // render device two. With readable off, the name cannot be read; with has_config off, the format
  // is unknown.
  pa::VirtualAudioHost::DeviceId add(std::string name, pa::Direction direction, bool readable = true,
                                     bool has_config = true) {
    return host_->add_device({.name = std::move(name), .direction = direction, .sample_rate = 48000,
                              .channels = static_cast<std::uint16_t>(direction == pa::Direction::kCapture ? 1 : 2),
                              .name_readable = readable, .has_config = has_config});
  }

  // Returns a copy, so a test can go on using the list after the access through hold has ended.
  std::vector<AudioDeviceInfo> inputs() { return *hold(devices_->input_devices); }
  // Inside the fixture this hides the free function of the same name above. Tests that use the
  // fixture see the discovered outputs, not the fixed list.
  std::vector<AudioDeviceInfo> outputs() { return *hold(devices_->output_devices); }

  const base::Clock* clock_ = nullptr;
  DeviceCatalogue* devices_ = nullptr;
  std::shared_ptr<pa::VirtualAudioHost> host_;
};

// Being the default moves nothing to the front: Speakers is the default output and stays behind
// Cable, which was added first.
TEST_F(AudioDevicesTest, ListsEveryDeviceInTheLayersOrderWithItsFormatAndDefault) {
  const auto mic = add("Mic", pa::Direction::kCapture);
  add("Cable", pa::Direction::kRender);
  const auto speakers = add("Speakers", pa::Direction::kRender);
  add("Line In", pa::Direction::kCapture);
  host_->set_default_input(mic);
  host_->set_default_output(speakers);
  ASSERT_TRUE(enumerate_audio_devices(*devices_, *testing::session_pipeline(), *testing::session_routing()).has_value());
  // Line In carries virtual:3 because the two outputs added between the microphones took numbers 1
  // and 2.
  EXPECT_EQ(serialize_device_list(inputs()),
            R"([{"stableId":"virtual:0","name":"Mic","is_default":true,"sample_rate":48000,"channels":1},)"
            R"({"stableId":"virtual:3","name":"Line In","is_default":false,"sample_rate":48000,"channels":1}])");
  ASSERT_EQ(outputs().size(), 2u);
  EXPECT_EQ(outputs()[0].name, "Cable");
  EXPECT_FALSE(outputs()[0].is_default);
  EXPECT_TRUE(outputs()[1].is_default);
  // The flag marks the caches as filled. The lazy form of discovery relies on it to skip the work.
  EXPECT_TRUE(devices_->audio_devices_discovered.load());
}

// Covers three things that one discovery derives from the endpoint layer: the transport and group
// hints, the omission of the program's own cable from the microphones, and the cable inventory.
// The numbers beside the devices are the ids that the endpoint properties refer to.
TEST_F(AudioDevicesTest, TheEndpointLayerGivesHintsAndTheCableInventory) {
  add("Headset Mic", pa::Direction::kCapture);                  // virtual:0
  add("Kivo Daze Virtual Microphone", pa::Direction::kCapture);  // virtual:1
  add("Twice", pa::Direction::kCapture);                         // virtual:2
  add("Headset", pa::Direction::kRender);                        // virtual:3
  add("Kivo Daze Virtual Cable", pa::Direction::kRender);        // virtual:4
  add("USB Speakers", pa::Direction::kRender);                   // virtual:5
  add("Monitor of Kivo Daze Virtual Cable", pa::Direction::kCapture);  // virtual:6
  // Both sides of the cable carry this same path, and the expected group of the cable's render
  // side is computed from it.
  const std::string cable_path = "ROOT\\module-null-sink\\kivo_daze_sink";
  using P = pa::EndpointProperties;
  // The entries stand in another order than the devices, so they cannot be matched by position.
  // The paths also mix upper and lower case, as in bthenum and usb, while the expected groups are
  // computed from upper case. The second "Twice" is inactive and has no device of its own, yet it
  // is enough to make that name ambiguous.
  host_->set_endpoints(std::vector<P>{
      {.id = "virtual:0", .friendly_name = "Headset Mic", .direction = pa::Direction::kCapture,
       .adapter_instance_path = "BTHHFENUM\\00:11:22:33:44:55"},
      {.id = "virtual:3", .friendly_name = "Headset", .direction = pa::Direction::kRender,
       .adapter_instance_path = "bthenum\\00:11:22:33:44:55"},
      {.id = "virtual:1", .friendly_name = "Kivo Daze Virtual Microphone", .direction = pa::Direction::kCapture,
       .service = "module-remap-source", .adapter_instance_path = cable_path},
      {.id = "virtual:4", .friendly_name = "Kivo Daze Virtual Cable", .direction = pa::Direction::kRender,
       .service = "module-null-sink", .adapter_instance_path = cable_path},
      {.id = "virtual:2", .friendly_name = "Twice", .direction = pa::Direction::kCapture, .adapter_instance_path = "USB\\a"},
      {.id = "other", .friendly_name = "Twice", .direction = pa::Direction::kCapture, .is_active = false,
       .adapter_instance_path = "USB\\b"},
      {.id = "virtual:5", .friendly_name = "USB Speakers", .direction = pa::Direction::kRender,
       .adapter_instance_path = "usb\\VID_1&PID_2"},
  });
  // The identity source still reads the default ids: the kivo cable is recognised by its own.
  const EndpointIdentitySource source = [](pa::AudioHost& host) {
    auto listed = listed_endpoint_identities(host);
    for (EndpointIdentity& identity : *listed) {
      if (identity.id == "virtual:4") identity.id = "kivo_daze_sink";
      if (identity.id == "virtual:1") identity.id = "kivo_daze_mic";
    }
    return listed;
  };
  ASSERT_TRUE(enumerate_audio_devices(*devices_, *testing::session_pipeline(), *testing::session_routing(), source).has_value());
  // The path is written in capitals here and in small letters above. The comparison below holds
  // only because the group does not depend on case.
  const std::string group = endpoint_device_group("ROOT\\MODULE-NULL-SINK\\KIVO_DAZE_SINK");
  const std::string headset = endpoint_device_group("BTHENUM\\00:11:22:33:44:55");
  // The program's own cable's sources are no microphone: the inputs leave them out, while the
  // cable inventory below still finds the cable's capture side.
  EXPECT_EQ(serialize_device_list(inputs()),
            R"([{"stableId":"virtual:0","name":"Headset Mic","is_default":false,"sample_rate":48000,"channels":1,)"
            R"("hints":{"transport":"bluetooth_hfp","deviceGroup":")" + endpoint_device_group("BTHHFENUM\\00:11:22:33:44:55") + R"("}},)"
            R"({"name":"Twice","is_default":false,"sample_rate":48000,"channels":1}])");
  // isVirtualCable appears just on the cable; for the other outputs the key is absent, not false.
  EXPECT_EQ(serialize_device_list(outputs()),
            R"([{"stableId":"virtual:3","name":"Headset","is_default":false,"sample_rate":48000,"channels":2,)"
            R"("hints":{"transport":"bluetooth","deviceGroup":")" + headset + R"("}},)"
            R"({"stableId":"kivo_daze_sink","name":"Kivo Daze Virtual Cable","is_default":false,"sample_rate":48000,)"
            R"("channels":2,"hints":{"transport":"software","isVirtualCable":true,"deviceGroup":")" + group + R"("}},)"
            R"({"stableId":"virtual:5","name":"USB Speakers","is_default":false,"sample_rate":48000,"channels":2,)"
            R"("hints":{"transport":"usb","deviceGroup":")" + endpoint_device_group("USB\\VID_1&PID_2") + R"("}}])");
  const VirtualCableInventory inventory = *hold(devices_->virtual_cable_inventory);
  EXPECT_EQ(inventory.overall_status, "ready_unselected");
  ASSERT_EQ(inventory.candidates.size(), 1u);
  EXPECT_EQ(inventory.candidates[0].provider_id, "linux_kivo_daze_sink");
  // The detected name is that of the cable's playback side, not of its microphone.
  EXPECT_EQ(*hold(devices_->detected_cable_name), "Kivo Daze Virtual Cable");
}

TEST_F(AudioDevicesTest, TheRefreshRepliesWithBothListsOrTheDiscoveryText) {
  // The host has no devices here, so outputs are missing as well. The microphone is the one
  // reported, because the input side is checked first.
  EXPECT_EQ(refresh_audio_devices(*devices_, *testing::session_pipeline(), *testing::session_routing()).error(),
            "[AUDIO_NO_INPUT_DEVICES][AUDIO_ROUTE_ROLE=input] Kivo couldn't find a microphone. Connect or enable one in "
            "your system audio settings, then refresh devices.");
  add("Mic", pa::Direction::kCapture);
  add("Speakers", pa::Direction::kRender);
  // The reply is one JSON array of two lists, inputs first. Callers tell them apart by position
  // alone.
  EXPECT_EQ(refresh_audio_devices(*devices_, *testing::session_pipeline(), *testing::session_routing()),
            R"([[{"stableId":"virtual:0","name":"Mic","is_default":false,"sample_rate":48000,"channels":1}],)"
            R"([{"stableId":"virtual:1","name":"Speakers","is_default":false,"sample_rate":48000,"channels":2}]])");
}

// An id must not be attached to the wrong one of two devices that look alike. Three ways of
// failing the match are set up: two live devices with one name, one device whose name a second
// identity also has, and one device that no identity knows.
TEST_F(AudioDevicesTest, StableIdsGoOnlyToNamesOneIdentityOwns) {
  add("USB Mic", pa::Direction::kCapture);
  add("USB Mic", pa::Direction::kCapture);
  add("Headset", pa::Direction::kCapture);
  add("Cable", pa::Direction::kRender);
  // An identity source that knows the headset twice (a second, inactive endpoint) and not the cable.
  const EndpointIdentitySource source = [](pa::AudioHost& host) {
    auto listed = listed_endpoint_identities(host);
    std::vector<EndpointIdentity> out;
    for (EndpointIdentity& identity : *listed) {
      if (identity.name == "Cable") continue;
      if (identity.name == "Headset") out.push_back({"headset.disabled", "Headset", true, false, false});
      out.push_back(std::move(identity));
    }
    return out;
  };
  ASSERT_TRUE(enumerate_audio_devices(*devices_, *testing::session_pipeline(), *testing::session_routing(), source).has_value());
  ASSERT_EQ(inputs().size(), 3u);
  // The listing keeps the three microphones and drops just the ids, so an ambiguous name does not
  // hide a device.
  for (const AudioDeviceInfo& device : inputs()) {
    SCOPED_TRACE(device.name);
    EXPECT_FALSE(device.stable_id.has_value());
  }
  ASSERT_EQ(outputs().size(), 1u);
  EXPECT_FALSE(outputs()[0].stable_id.has_value());
  // A missing id leaves its key out, unlike an unknown format, which is written as null.
  EXPECT_EQ(serialize_device_list(outputs()),
            R"([{"name":"Cable","is_default":false,"sample_rate":48000,"channels":2}])");
}

TEST_F(AudioDevicesTest, AFailedIdentitySourceStillListsTheDevicesAndWarns) {
  add("Mic", pa::Direction::kCapture);
  add("Cable", pa::Direction::kRender);
  // The pattern reduces a log line to its level and message, so the line can be compared whole
  // below, with the line end the sink adds.
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  sink->set_pattern("%l|%v");
  base::set_log_sinks({sink});
  const auto listed = enumerate_audio_devices(
      *devices_, *testing::session_pipeline(), *testing::session_routing(), [](pa::AudioHost&) -> std::expected<std::vector<EndpointIdentity>, std::string> {
        return std::unexpected(std::string("the sound server went away"));
      });
  // The sinks are taken off before the first assertion. A failing ASSERT returns from the test,
  // and this sink would then stay attached for later ones.
  base::set_log_sinks({});
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(inputs().size(), 1u);
  // Without identities the device is still listed and just lacks its stable id, so losing the
  // identity source does not cost the user the microphone.
  EXPECT_FALSE(inputs()[0].stable_id.has_value());
  const auto lines = sink->last_formatted();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "warning|Audio endpoint identity enumeration failed: the sound server went away\n"),
            lines.end());
}

// Discovery replaces the lists after both directions were read. In the cases that fail on the
// output side the microphones were read well, and the earlier input list must still survive.
TEST_F(AudioDevicesTest, FailuresLeaveTheCachesAsTheyWere) {
  struct Case {
    const char* name;
    // A callback, because the devices have to be added to the host that SetUp creates for the
    // case, which does not exist yet when the table is built.
    std::function<void(AudioDevicesTest&)> devices;
    std::string_view error;
  };
  const Case cases[] = {
      {"NoMicrophone", [](AudioDevicesTest& t) { t.add("Speakers", pa::Direction::kRender); },
       "[AUDIO_NO_INPUT_DEVICES][AUDIO_ROUTE_ROLE=input] Kivo couldn't find a microphone. Connect or enable one in "
       "your system audio settings, then refresh devices."},
      {"NoOutput", [](AudioDevicesTest& t) { t.add("Mic", pa::Direction::kCapture); },
       "[AUDIO_NO_OUTPUT_DEVICES][AUDIO_ROUTE_ROLE=monitor] Kivo couldn't find speakers or headphones. Connect or "
       "enable one in your system audio settings, then refresh devices."},
      {"UnreadableMicrophones",
       [](AudioDevicesTest& t) {
         // Devices that exist but whose names cannot be read give another message than no devices
         // at all, so the user is not told to connect a microphone that is already there.
         for (int i = 0; i < 3; ++i) t.add("Mic", pa::Direction::kCapture, false);
         t.add("Speakers", pa::Direction::kRender);
       },
       "[AUDIO_INPUT_ENUMERATION_FAILED][AUDIO_ROUTE_ROLE=input] Kivo couldn't read the microphones available from "
       "your system. Refresh devices and try again."},
      {"UnreadableOutputs",
       [](AudioDevicesTest& t) {
         t.add("Mic", pa::Direction::kCapture);
         t.add("Speakers", pa::Direction::kRender, false);
       },
       "[AUDIO_OUTPUT_ENUMERATION_FAILED][AUDIO_ROUTE_ROLE=monitor] Kivo couldn't read the speakers and headphones "
       "available from your system. Refresh devices and try again."},
      {"LayerFails",
       [](AudioDevicesTest& t) {
         t.add("Mic", pa::Direction::kCapture);
         // The failure is for the layer as a whole. It is reported as an input failure because the
         // inputs are read first.
         t.host_->fail_enumeration(pa::DeviceError{pa::DeviceErrorKind::kBackendSpecific, "down"});
       },
       "[AUDIO_INPUT_ENUMERATION_FAILED][AUDIO_ROUTE_ROLE=input] Kivo couldn't read the microphones available from "
       "your system. Refresh devices and try again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs the preparation again for each case, which gives a fresh host. Without it the devices
    // of one case would add to those of the next, and the missing microphone or output would no
    // longer be missing.
    SetUp();
    *hold(devices_->input_devices) = {{.name = "Earlier Mic"}};
    c.devices(*this);
    const auto listed = enumerate_audio_devices(*devices_, *testing::session_pipeline(), *testing::session_routing());
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error(), c.error);
    ASSERT_EQ(inputs().size(), 1u);
    EXPECT_EQ(inputs()[0].name, "Earlier Mic");
    // Staying false matters for the lazy form, which would otherwise take the earlier lists as
    // current.
    EXPECT_FALSE(devices_->audio_devices_discovered.load());
  }
}

// The unreadable device takes virtual:0 and is dropped from the list, so Mic appears with
// virtual:1. One unreadable name is no failure as long as another device can be read.
TEST_F(AudioDevicesTest, AnUnreadableNameIsSkippedAndAnUnknownFormatListsAsNull) {
  add("Ghost", pa::Direction::kCapture, false);
  add("Mic", pa::Direction::kCapture, true, false);
  const auto speakers = add("Speakers", pa::Direction::kRender);
  host_->set_default_output(speakers);
  // Setting and then removing the default shows that no output is marked as default once the host
  // has none.
  host_->set_default_output(std::nullopt);  // the default output unplugged
  ASSERT_TRUE(enumerate_audio_devices(*devices_, *testing::session_pipeline(), *testing::session_routing()).has_value());
  EXPECT_EQ(serialize_device_list(inputs()),
            R"([{"stableId":"virtual:1","name":"Mic","is_default":false,"sample_rate":null,"channels":null}])");
  EXPECT_FALSE(outputs()[0].is_default);
}

TEST_F(AudioDevicesTest, ASecondDiscoveryWaitsAtMostOneSecond) {
  add("Mic", pa::Direction::kCapture);
  add("Speakers", pa::Direction::kRender);
  // In the first round the other discovery outlasts the one second limit and the caller is told it
  // is busy. In the second it ends after 500 ms and the waiting call goes on to discover by
  // itself.
  for (const auto& [ran_for, wants_busy] : {std::pair{1500ms, true}, std::pair{500ms, false}}) {
    SCOPED_TRACE(ran_for.count());
    DeviceDiscoveryLock& lock = devices_->audio_discovery_lock;
    {
      std::lock_guard guard(lock.mutex);
      // Marks a discovery as running without starting one. The mutex is released at the end of the
      // block, since the second discovery has to take it to look at the flag.
      lock.held = true;  // a discovery is running
    }
    // Threads of earlier tests that still end their waits on the clock are gone first.
    ASSERT_TRUE(until_waiting(0)) << session_clock().waiter_count() << " threads wait on the clock";
    std::optional<std::expected<void, std::string>> second;
    // Runs on its own thread because this one has to move the clock. The forced mode matters: the
    // lazy one could return at once in the second round if the caches were filled.
    std::thread waiter([&] { second = discover_audio_devices(*devices_, *testing::session_pipeline(), *testing::session_routing(), DiscoveryMode::kForced); });
    // The clock may be moved only once the thread is waiting on it. Moved earlier, the second
    // would pass before the wait had begun, and the wait would then count from the later time.
    const bool waiting = until_waiting(1);
    if (!waiting) {
      session_clock().advance(1s);
      // The thread has to be joined before FAIL returns, since destroying a joinable std::thread
      // ends the program.
      waiter.join();
      FAIL() << "the second discovery did not wait";
    }
    if (wants_busy) {
      session_clock().advance(1s);
    } else {
      session_clock().advance(ran_for);
      {
        std::lock_guard guard(lock.mutex);
        lock.held = false;
      }
      // The waiting call sleeps on this condition, so clearing the flag has to be followed by a
      // notification.
      lock.changed.notify_all();
    }
    // The result is written by the other thread without a lock. Joining first is what makes
    // reading it below correct.
    waiter.join();
    {
      std::lock_guard guard(lock.mutex);
      // In the busy round nobody else clears the flag, and the next round or test would find a
      // discovery that seems to run on.
      lock.held = false;
    }
    ASSERT_TRUE(second.has_value());
    if (wants_busy) {
      ASSERT_FALSE(second->has_value());
      EXPECT_EQ(second->error(), kDiscoveryBusyText);
    } else {
      EXPECT_TRUE(second->has_value());
    }
  }
}

TEST_F(AudioDevicesTest, TheLazyFormEnumeratesOnlyUntilTheCachesWereFilled) {
  add("Mic", pa::Direction::kCapture);
  add("Speakers", pa::Direction::kRender);
  // The caches are still empty, so the lazy form does the same work here as the forced one.
  ASSERT_TRUE(discover_audio_devices(*devices_, *testing::session_pipeline(), *testing::session_routing(), DiscoveryMode::kLazy).has_value());
  EXPECT_EQ(inputs().size(), 1u);
  add("Second Mic", pa::Direction::kCapture);
  ASSERT_TRUE(discover_audio_devices(*devices_, *testing::session_pipeline(), *testing::session_routing(), DiscoveryMode::kLazy).has_value());
  // The second microphone is on the host but not in the list, which shows that the filled caches
  // were used as they are.
  EXPECT_EQ(inputs().size(), 1u);
  ASSERT_TRUE(discover_audio_devices(*devices_, *testing::session_pipeline(), *testing::session_routing(), DiscoveryMode::kForced).has_value());
  EXPECT_EQ(inputs().size(), 2u);
}

TEST_F(AudioDevicesTest, EachListingDiscoversAfresh) {
  add("Speakers", pa::Direction::kRender);
  // Asks for outputs, and there is one, but gets the microphone error. A listing runs the full
  // discovery, which needs both directions.
  const auto no_mic = list_audio_devices(*devices_, *testing::session_pipeline(), *testing::session_routing(), DeviceListKind::kOutputs);
  ASSERT_FALSE(no_mic.has_value());
  EXPECT_TRUE(no_mic.error().starts_with("[AUDIO_NO_INPUT_DEVICES]")) << no_mic.error();
  add("Plugged Mic", pa::Direction::kCapture);
  // The new microphone shows up with no forced refresh in between, so a listing does not rest on
  // the cached lists.
  const auto listed = list_audio_devices(*devices_, *testing::session_pipeline(), *testing::session_routing(), DeviceListKind::kInputs);
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ(*listed,
            R"([{"stableId":"virtual:1","name":"Plugged Mic","is_default":false,"sample_rate":48000,"channels":1}])");
}

}  // namespace
}  // namespace kivo::app::audio_devices_test
