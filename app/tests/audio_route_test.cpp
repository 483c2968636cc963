// The audio route, the cable selection and the cable commands on scripted discovery, a scripted
// audio start and stop, and config.json in a temporary folder; the commands also through the
// dispatcher with the state's manual clock.
#include "app/devices/device_routes/audio_route.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "app/base/config/app_config.h"
#include "app/devices/device_routes/audio_command_deadline.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_session/cable_selection.h"
#include "app/tests/command_test_support.h"
#include "kivo-audio/audio_error.h"
#include "kivo-base/log.h"

namespace kivo::app::audio_route_test {
namespace {

using namespace std::chrono_literals;

// The provider id of the program's own cable. The three names below are compared letter by letter
// with the lists and stored routes, so a changed spelling has to change in the scripted world and
// the expected texts together.
constexpr std::string_view kOurs = "linux_kivo_daze_sink";
const std::string kCable = "Kivo Daze Virtual Cable";
const std::string kMic = "Kivo Daze Virtual Microphone";
const std::string kOther = "CABLE Input (VB-Audio Virtual Cable)";

// With format off, the endpoint exists but its audio format could not be read. A selection that
// asks for such an endpoint is refused.
CableEndpoint endpoint(std::string id, std::string name, bool format = true) {
  return CableEndpoint{std::move(id), std::move(name), true, format};
}

// The first endpoint of each list becomes that side's default. An empty list leaves the default
// unset.
VirtualCableCandidate candidate(std::string provider, std::string key, std::vector<CableEndpoint> render,
                                std::vector<CableEndpoint> capture, std::string status) {
  VirtualCableCandidate c;
  c.provider_id = std::move(provider);
  c.instance_key = std::move(key);
  // The defaults are copied out here because the lists are moved away right after. In the other
  // order, front() would be called on a moved-from vector.
  if (!render.empty()) c.render_endpoint = render.front();
  if (!capture.empty()) c.capture_endpoint = capture.front();
  c.render_endpoints = std::move(render);
  c.capture_endpoints = std::move(capture);
  c.status = std::move(status);
  return c;
}

AudioDeviceInfo device(std::string name) { return AudioDeviceInfo{.name = std::move(name)}; }

// Puts route changes in a world where discovery, start and stop are callbacks that count their
// calls and fail on request. The code under test reads the lists and inventory that publish()
// stores, changes the route in the pipeline state and saves it to the file. Tests then compare
// these three: the stored route, the saved route and the counters.
class AudioRouteTest : public testing::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    live_ = testing::TestLiveVoice().live;
    devices_ = testing::process_devices(testing::process_clock());
    *hold(live_->state().pipeline->voice_pipeline_settings) = default_voice_pipeline_config();
    // "Twice" is listed two times so that a request for it is ambiguous. Speakers is an output
    // without a cable behind it, and Broken Cable has one that is not ready.
    inputs_ = {device("USB Mic"), device("Twice"), device("Twice")};
    outputs_ = {device(kCable), device(kOther), device("Speakers"), device("Broken Cable")};
    // The program's own cable comes first in the inventory, which matters where a later candidate
    // has to win over it. Its second microphone has no readable format. Tests change these entries
    // by index, so their order counts.
    candidates_ = {
        candidate(std::string(kOurs), "ours", {endpoint("kivo_daze_sink", kCable)},
                  {endpoint("kivo_daze_mic", kMic), endpoint("kivo_daze_mic_b", "Second Mic", false)}, "ready_unselected"),
        candidate("vb_audio_cable", "vb", {endpoint("vb_render", kOther)}, {endpoint("vb_capture", "CABLE Output")},
                  "ready_unselected"),
        candidate("virtual_audio_cable", "vac", {endpoint("broken_render", "Broken Cable")},
                  {endpoint("broken_capture", "Broken Mic")}, "degraded_open_failed"),
    };
    context_.config_file = folder_ / "config.json";
    context_.discover = [this]() -> std::expected<void, std::string> {
      // Counted before anything can fail or block, so a test can see that a discovery has begun
      // while the gate below still holds it.
      const int call = ++discoveries_;
      // The number is that of the first failing call, counted from one. With 3, two discoveries
      // pass and the third and later ones report busy.
      if (fail_discovery_from_ != 0 && call >= fail_discovery_from_) {
        return std::unexpected(std::string("[AUDIO_DEVICE_DISCOVERY_BUSY] Audio device discovery is already running."));
      }
      // Holds discovery until the test sets the promise. A shared future stays ready afterwards,
      // so later discoveries pass straight through.
      if (discovery_gate_) discovery_gate_->get();
      publish();
      return {};
    };
    context_.start_audio = [this]() -> std::expected<void, std::string> {
      ++starts_;
      // Uses up one scripted result per start. With none left, a start succeeds and leaves the
      // degraded flag as it was.
      if (!start_results_.empty()) {
        auto result = start_results_.front();
        start_results_.erase(start_results_.begin());
        // Returns before audio_running is set, so a failed start leaves audio marked as stopped.
        if (!result) return std::unexpected(result.error());
        live_->state().primary_output_degraded->store(*result);
      }
      live_->state().audio_running->store(true);
      return {};
    };
    context_.stop_audio = [this]() -> std::expected<void, std::string> {
      // Failed stops are counted too. A successful one clears the running and the degraded flag.
      ++stops_;
      if (stop_failure_) return std::unexpected(*stop_failure_);
      live_->state().audio_running->store(false);
      live_->state().primary_output_degraded->store(false);
      return {};
    };
    context_.is_audio_running = [this] { return live_->state().audio_running->load(); };
    context_.is_primary_output_degraded = [this] { return live_->state().primary_output_degraded->load(); };
  }

  // What discovery stores: the lists, and the inventory marking the candidate the stored route
  // designates.
  void publish() {
    *hold(devices_->input_devices) = inputs_;
    *hold(devices_->output_devices) = outputs_;
    const AudioOutputRoute stored = stored_daze_audio_route(*live_->state().pipeline);
    VirtualCableInventory inventory;
    // Works on a copy, so candidates_ keeps the statuses the test gave it and a later discovery
    // starts from them again.
    inventory.candidates = candidates_;
    for (VirtualCableCandidate& c : inventory.candidates) {
      // Provider and playback id both have to match. A route that has the provider right but names
      // another endpoint selects nothing.
      c.selected = stored.provider == c.provider_id && c.render_endpoint && stored.output_id == c.render_endpoint->id;
      // Just the ready statuses follow the selection. With the own cable stored, it becomes
      // ready_selected and the other ready one ready_unselected, while degraded_open_failed stays
      // as it is.
      if (c.status.starts_with("ready_")) c.status = c.selected ? "ready_selected" : "ready_unselected";
    }
    inventory.selected_provider_id = stored.provider;
    inventory.selected_output_id = stored.output_id;
    inventory.selected_input_id = stored.input_id;
    *hold(devices_->virtual_cable_inventory) = std::move(inventory);
    devices_->audio_devices_discovered.store(true);
  }

  // The fields are microphone, output name, provider, playback id and recording id. The last four
  // belong together and name the own cable with its default endpoints.
  static AudioOutputRoute ours(std::optional<std::string> input = "USB Mic") {
    return {std::move(input), kCable, std::string(kOurs), "kivo_daze_sink", "kivo_daze_mic"};
  }
  // The route stored and saved as if applied earlier, with audio running or not.
  void establish(const AudioOutputRoute& route, bool running) {
    store_daze_audio_route(*live_->state().pipeline, route);
    ASSERT_TRUE(save_audio_route(context_.config_file, route));
    live_->state().audio_running->store(running);
  }
  AudioOutputRoute saved() const {
    // Reads the file anew each time, so the result is what a restart would find and not what the
    // state holds.
    const AppConfig config = AppConfig::load_from(context_.config_file);
    return {config.audio.input_device, config.audio.output_device, config.audio.virtual_cable_provider,
            config.audio.virtual_cable_output_id, config.audio.virtual_cable_input_id};
  }
  std::expected<AudioRouteOutcome, std::string> rebuild(std::optional<std::string> input,
                                                        std::optional<std::string> output,
                                                        std::optional<bool> ensure = std::nullopt) {
    return rebuild_audio_route(*devices_, *live_->state().pipeline, *testing::process_audio_routing(), context_, input, output, ensure);
  }
  // Success and refusal become one string. A success is a JSON object and begins with a brace,
  // while the refusals begin with a bracket.
  static std::string text(const std::expected<AudioRouteOutcome, std::string>& outcome) {
    return outcome ? outcome->serialize() : outcome.error();
  }

  std::shared_ptr<LiveVoice> live_;
  std::shared_ptr<DeviceCatalogue> devices_;
  AudioRouteContext context_;
  std::vector<AudioDeviceInfo> inputs_, outputs_;
  std::vector<VirtualCableCandidate> candidates_;
  // Atomic because two selections run on threads of their own in one test, while the test thread
  // watches the count of discoveries.
  std::atomic<int> discoveries_{0}, starts_{0}, stops_{0};
  std::atomic<int> fail_discovery_from_{0};  // 0: never
  // Points at a future that lives in the test's own frame. Unset, discovery does not block.
  std::shared_future<void>* discovery_gate_ = nullptr;
  std::vector<std::expected<bool, std::string>> start_results_;  // per start: degraded, or the failure
  std::optional<std::string> stop_failure_;
};

TEST_F(AudioRouteTest, AnUnchangedRouteAnswersAtOnceAndWritesNothing) {
  // Stored in the state but not saved, so the missing file below proves that the request wrote
  // nothing.
  store_daze_audio_route(*live_->state().pipeline, ours());
  live_->state().audio_running->store(true);
  EXPECT_EQ(text(rebuild("USB Mic", kCable)),
            R"({"inputDevice":"USB Mic","outputDevice":"Kivo Daze Virtual Cable","audioRunning":true,"primaryOutputDegraded":false})");
  EXPECT_EQ(starts_ + stops_, 0);
  EXPECT_FALSE(std::filesystem::exists(context_.config_file));

  live_->state().audio_running->store(false);
  EXPECT_EQ(text(rebuild("USB Mic", kCable)),
            R"({"inputDevice":"USB Mic","outputDevice":"Kivo Daze Virtual Cable","audioRunning":false,"primaryOutputDegraded":false})");
  EXPECT_EQ(starts_, 0) << "ensureRunning absent";
  // Asking for running audio turns the same request into real work: one start, and the route is
  // saved, though no device changed.
  EXPECT_TRUE(rebuild("USB Mic", kCable, true)->audio_running);
  EXPECT_EQ(starts_, 1);
  EXPECT_EQ(saved(), ours());
}

// Names are matched exactly: another case or a trailing space makes a device unknown. A microphone
// given as blanks counts as none, and the wide space U+3000 is among the blanks.
TEST_F(AudioRouteTest, RequestsAreValidatedBeforeAnythingChanges) {
  struct Case {
    const char* name;
    std::optional<std::string> input, output;
    std::string want;
  };
  const Case cases[] = {
      {"blank input is none", " \t\u3000", kCable,
       R"({"inputDevice":null,"outputDevice":"Kivo Daze Virtual Cable","audioRunning":false,"primaryOutputDegraded":false})"},
      {"ambiguous input", "Twice", kCable, "[AUDIO_DEVICE_AMBIGUOUS] Choose an exact device from the refreshed list."},
      {"unknown input", "usb mic", kCable, "[AUDIO_DEVICE_NOT_FOUND] The selected device is not available."},
      {"unknown output", "USB Mic", "Kivo Daze Virtual Cable ", std::string(kAudioOutputNotFoundText)},
      {"not a cable", "USB Mic", "Speakers", std::string(kAudioOutputUnsupportedText)},
      {"unreadable format", "USB Mic", "Broken Cable",
       "[AUDIO_OUTPUT_FORMAT_UNAVAILABLE] Kivo could not read the selected virtual cable's audio format. Refresh devices "
       "and check its audio settings."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the accepted first case stored and saved, so the later checks for an empty route
    // and a missing file mean something.
    store_daze_audio_route(*live_->state().pipeline, {});
    std::filesystem::remove(context_.config_file);
    EXPECT_EQ(text(rebuild(c.input, c.output)), c.want);
    // The refusals start with a bracketed code. The accepted case answers with an object and skips
    // the checks for an untouched route.
    if (c.want.starts_with("[")) {
      EXPECT_EQ(stored_daze_audio_route(*live_->state().pipeline), AudioOutputRoute{});
      EXPECT_FALSE(std::filesystem::exists(context_.config_file));
    }
  }
  EXPECT_EQ(starts_ + stops_, 0);
}

TEST_F(AudioRouteTest, EachNotReadyStatusHasItsText) {
  for (const char* status : {"degraded_disabled", "degraded_ambiguous", "degraded_endpoint_missing", "needs_repair"}) {
    SCOPED_TRACE(status);
    // Discovery copies this status into the inventory unchanged, because it does not start with
    // ready_.
    candidates_[2].status = status;
    EXPECT_EQ(rebuild(std::nullopt, "Broken Cable").error(), cable_status_failure_text(status));
  }
  // The loop compares the refusal with the function that also makes it, so these two lines pin the
  // codes themselves.
  EXPECT_TRUE(cable_status_failure_text("needs_repair").starts_with("[AUDIO_OUTPUT_NOT_READY] "));
  EXPECT_TRUE(cable_status_failure_text("degraded_disabled").starts_with("[AUDIO_OUTPUT_PAIR_DISABLED] "));
}

// An output name alone does not say which provider was chosen. When the requested name equals the
// stored one, the stored provider and ids are kept, even if looking the name up again would lead
// elsewhere.
TEST_F(AudioRouteTest, TheSavedProviderSurvivesARebuildOfTheSameOutput) {
  // The user chose the other provider's ids for our cable's name earlier.
  const AudioOutputRoute chosen{"USB Mic", kCable, "vb_audio_cable", "vb_render", "vb_capture"};
  establish(chosen, false);
  EXPECT_TRUE(rebuild("USB Mic", kCable).has_value());
  EXPECT_EQ(stored_daze_audio_route(*live_->state().pipeline), chosen) << "another ready candidate comes first in the inventory";

  // The cable is gone from the list, and the request also drops the microphone. The route
  // therefore changes and is saved, but its unchanged output side is not looked up again.
  outputs_ = {device("Speakers")};
  EXPECT_TRUE(rebuild(std::nullopt, kCable).has_value());
  EXPECT_EQ(stored_daze_audio_route(*live_->state().pipeline),
            (AudioOutputRoute{std::nullopt, kCable, "vb_audio_cable", "vb_render", "vb_capture"}))
      << "even when the output is not listed";
  EXPECT_EQ(saved(), stored_daze_audio_route(*live_->state().pipeline));
}

// The recording id belongs to the other cable. The mismatch is found before the running audio is
// stopped, so nothing has to be restored.
TEST_F(AudioRouteTest, AnExplicitSelectionMustMatchItsCandidate) {
  establish(ours(), true);
  const auto outcome = apply_audio_output_route(*devices_, *live_->state().pipeline, *testing::process_audio_routing(), context_, "USB Mic", kCable, true,
                                                VirtualCableSelection{std::string(kOurs), "kivo_daze_sink", "vb_capture"});
  EXPECT_EQ(outcome.error(), kAudioOutputPairIncompleteShortText);
  EXPECT_EQ(stored_daze_audio_route(*live_->state().pipeline), ours());
  EXPECT_TRUE(live_->state().audio_running->load());
  EXPECT_EQ(starts_ + stops_, 0);
}

TEST_F(AudioRouteTest, AFailedStartRestoresAndRestartsThePreviousRoute) {
  const AudioOutputRoute previous{"USB Mic", kOther, "vb_audio_cable", "vb_render", "vb_capture"};
  establish(previous, true);
  auto log = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  log->set_pattern("%l|%v");
  base::set_log_sinks({log});
  // The first start, for the new route, fails. The second, for the previous one, succeeds and is
  // not degraded.
  start_results_ = {std::unexpected(std::string("Failed to start audio: no such sink")), false};
  // The caller gets a fixed text. The cause given by the start goes to the log, which is checked
  // below.
  EXPECT_EQ(rebuild("USB Mic", kCable).error(), kAudioRouteStartFailedText);
  // Taken off before the assertions, so that a failure does not leave this sink attached for later
  // tests.
  base::set_log_sinks({});
  std::string logged;
  for (const std::string& line : log->last_formatted()) logged += line;
  EXPECT_NE(logged.find("warning|Audio route rebuild failed: [AUDIO_ROUTE_START_FAILED] Failed to start audio: no such "
                        "sink. The previous audio route was restored."),
            std::string::npos)
      << logged;
  EXPECT_EQ(stored_daze_audio_route(*live_->state().pipeline), previous);
  EXPECT_EQ(saved(), previous);
  // The new route's start failed, and the second start brought the previous one back.
  EXPECT_EQ(starts_, 2);
  EXPECT_EQ(stops_, 2) << "the running audio, then the clean-up";
  EXPECT_TRUE(live_->state().audio_running->load()) << "the previous route runs again";

  // Now the restart of the previous route fails as well. The answer differs, since no audio is
  // running any more, but the stored route is still put back.
  start_results_ = {std::unexpected(std::string("no such sink")), std::unexpected(std::string("no mic either"))};
  EXPECT_EQ(rebuild("USB Mic", kCable).error(), kAudioRouteRecoveryFailedText);
  EXPECT_EQ(stored_daze_audio_route(*live_->state().pipeline), previous);
}

// A cable chosen while the microphone cannot open fails on the microphone: the answer says so by
// its route role, so that the cable's screen does not send the user after the cable.
TEST_F(AudioRouteTest, AFailedStartNamesTheMicrophoneWhenItWasTheMicrophone) {
  using audio::AudioError;
  // The role decides, not the kind of error: the same StartStream error blames the microphone
  // under the input role and gives the general text under the primary output. An error text
  // without a role gets the general text too.
  const struct {
    std::string start_error;
    std::string_view answer;
  } cases[] = {
      {AudioError::routed(audio::kRoleInput, AudioError(AudioError::NoInputDevice{})).text(),
       kAudioRouteStartFailedOnInputText},
      {AudioError::routed(audio::kRoleInput, AudioError(AudioError::StartStream{"busy"})).text(),
       kAudioRouteStartFailedOnInputText},
      {AudioError::routed(audio::kRolePrimaryOutput, AudioError(AudioError::StartStream{"busy"})).text(),
       kAudioRouteStartFailedText},
      {"Failed to start audio: no such sink", kAudioRouteStartFailedText},
  };
  const AudioOutputRoute previous{"USB Mic", kOther, "vb_audio_cable", "vb_render", "vb_capture"};
  for (const auto& c : cases) {
    // Sets the running flag and the route again for each case, so that a case does not depend on
    // the recovery of the one before.
    establish(previous, true);
    start_results_ = {std::unexpected(c.start_error), false};
    EXPECT_EQ(rebuild("USB Mic", kCable).error(), c.answer) << c.start_error;
    EXPECT_EQ(stored_daze_audio_route(*live_->state().pipeline), previous) << c.start_error;
  }
}

TEST_F(AudioRouteTest, AFailedSaveStopsTheNewAudioAndRestoresTheFile) {
  const AudioOutputRoute previous{"USB Mic", kOther, "vb_audio_cable", "vb_render", "vb_capture"};
  establish(previous, true);
  // Changed after establish, which has to save the old route to a file that can be written.
  context_.config_file = folder_ / "taken";
  std::filesystem::create_directories(context_.config_file);  // a folder where the file should be
  EXPECT_EQ(rebuild("USB Mic", kCable).error(), kAudioRouteSaveFailedText);
  EXPECT_EQ(stored_daze_audio_route(*live_->state().pipeline), previous);
  // Saving comes after the new audio has started. A failed save therefore costs a full way back:
  // the running audio stops, the new one starts and stops again, and the previous one starts.
  EXPECT_EQ(starts_, 2);
  EXPECT_EQ(stops_, 2);
  EXPECT_TRUE(live_->state().audio_running->load());
  EXPECT_TRUE(std::filesystem::is_directory(context_.config_file));
}

TEST_F(AudioRouteTest, ADegradedPrimaryOutputCountsOnlyWhenTheOutputSideChanged) {
  const AudioOutputRoute previous{"USB Mic", kOther, "vb_audio_cable", "vb_render", "vb_capture"};
  establish(previous, true);
  // The new cable comes up degraded, which counts as a failed start because the output changed.
  // The second entry is the restart of the previous route.
  start_results_ = {true, false};
  EXPECT_EQ(rebuild("USB Mic", kCable).error(), kAudioRouteStartFailedText);
  EXPECT_EQ(stored_daze_audio_route(*live_->state().pipeline), previous);

  // The same output side, started again, comes up degraded: accepted.
  live_->state().audio_running->store(false);
  // Here the output side is the one already in use. Refusing it would leave the user without audio
  // over a condition that the change did not cause.
  start_results_ = {true};
  const auto same = rebuild("USB Mic", kOther, true);
  ASSERT_TRUE(same.has_value()) << same.error();
  EXPECT_TRUE(same->primary_output_degraded);

  // Nothing starts, but the output is still degraded while the new side is saved.
  live_->state().audio_running->store(false);
  // The degraded flag is still set from the step before, since just a stop or a scripted start
  // writes it, and neither runs here. The caller gets an error, yet the route is kept and saved.
  EXPECT_EQ(rebuild("USB Mic", kCable).error(), kPrimaryOutputStillDegradedText);
  EXPECT_EQ(stored_daze_audio_route(*live_->state().pipeline), ours());
  EXPECT_EQ(saved(), ours());
}

TEST_F(AudioRouteTest, AFailedStopChangesNothing) {
  establish(ours(), true);
  stop_failure_ = "the thread did not end";
  // Stopping is the first real step of the change. When it fails, nothing was stored or started
  // yet, so there is nothing to undo.
  EXPECT_EQ(rebuild(std::nullopt, kOther).error(), kAudioRouteStopFailedText);
  EXPECT_EQ(stored_daze_audio_route(*live_->state().pipeline), ours());
  EXPECT_EQ(starts_, 0);
}

TEST_F(AudioRouteTest, AHeldGateRefusesAtOnce) {
  // The guard lives to the end of the test and keeps the gate closed for both requests below.
  auto monitor = testing::process_audio_routing()->audio_route_gate->try_begin(AudioRouteOperation::kMonitorChange);
  ASSERT_TRUE(monitor.has_value());
  const auto outcome = rebuild("USB Mic", kCable, true);
  EXPECT_TRUE(outcome.error().starts_with("[AUDIO_ROUTE_BUSY][ERROR_DETAIL=monitor_change_")) << outcome.error();
  // The gate is asked before discovery, so a refused request costs no enumeration.
  EXPECT_EQ(discoveries_, 0);
  // Both ways of changing the route go through the same gate and answer with the same text.
  EXPECT_EQ(set_audio_devices(*devices_, *live_->state().pipeline, *testing::process_audio_routing(), context_, "USB Mic", kCable).error(), outcome.error());
  EXPECT_EQ(stored_daze_audio_route(*live_->state().pipeline), AudioOutputRoute{});
}

TEST_F(AudioRouteTest, NoOutputDeviceSavesNulls) {
  establish(ours(), false);
  // A blank output counts as none, and the provider and both ids go with it. Left behind, they
  // would name a cable that the route no longer uses.
  ASSERT_TRUE(rebuild("USB Mic", "  "));
  EXPECT_EQ(stored_daze_audio_route(*live_->state().pipeline), AudioOutputRoute{"USB Mic"});
  EXPECT_EQ(saved(), AudioOutputRoute{"USB Mic"});
}

TEST_F(AudioRouteTest, SetAudioDevicesSavesTheStartupRouteAndLeavesRunningAudioAlone) {
  establish(AudioOutputRoute{"USB Mic"}, true);
  // Unlike a rebuild, this changes the stored and saved route without restarting audio, so the
  // audio that runs goes on with the devices it had.
  ASSERT_TRUE(set_audio_devices(*devices_, *live_->state().pipeline, *testing::process_audio_routing(), context_, std::nullopt, kCable));
  EXPECT_EQ(stored_daze_audio_route(*live_->state().pipeline), ours(std::nullopt));
  EXPECT_EQ(saved(), ours(std::nullopt));
  EXPECT_EQ(starts_ + stops_, 0);
  EXPECT_TRUE(live_->state().audio_running->load());

  EXPECT_EQ(set_audio_devices(*devices_, *live_->state().pipeline, *testing::process_audio_routing(), context_, "USB Mic", "Speakers").error(), kAudioOutputUnsupportedText);
  context_.config_file = folder_ / "taken";
  std::filesystem::create_directories(context_.config_file);
  EXPECT_EQ(set_audio_devices(*devices_, *live_->state().pipeline, *testing::process_audio_routing(), context_, "USB Mic", kCable).error(), kStartupRouteSaveFailedText);
  // The refused request named USB Mic, and the stored route still has no microphone, so a failed
  // save does not leave the new route in the state.
  EXPECT_EQ(stored_daze_audio_route(*live_->state().pipeline), ours(std::nullopt));
}

// The cable selection on the same scripted world.
class CableSelectionTest : public AudioRouteTest {
 protected:
  // An endpoint left empty asks for the cable's default one on that side.
  std::expected<std::string, std::string> select(std::string provider, std::string key,
                                                 std::optional<std::string> output = std::nullopt,
                                                 std::optional<std::string> input = std::nullopt) {
    return select_virtual_cable(*devices_, *live_->state().pipeline, *testing::process_audio_routing(), context_, provider, key, output, input);
  }
};

TEST_F(CableSelectionTest, TheDefaultsOfAReadyCableAreChosenAndStoppedAudioStarts) {
  const auto inventory = select(std::string(kOurs), "ours");
  ASSERT_TRUE(inventory.has_value()) << inventory.error();
  // The reply is built after the last discovery. By then the new route is stored, so publish()
  // marks the cable as selected.
  EXPECT_NE(inventory->find(R"("status":"ready_selected")"), std::string::npos);
  EXPECT_EQ(stored_daze_audio_route(*live_->state().pipeline), ours(std::nullopt));
  EXPECT_EQ(saved(), ours(std::nullopt));
  EXPECT_TRUE(live_->state().audio_running->load());
  // Selecting looks for the cable, the route change looks for its devices, and the refresh brings
  // the reply up to date.
  EXPECT_EQ(discoveries_, 3) << "the selection's, the route's and the refresh";
}

TEST_F(CableSelectionTest, RefusalsLeaveTheRunningAudioAndTheRouteAlone) {
  struct Case {
    const char* name;
    std::string provider, key;
    std::optional<std::string> output, input;
    std::string want;
  };
  const Case cases[] = {
      {"unknown cable", std::string(kOurs), "nope", std::nullopt, std::nullopt,
       "[VIRTUAL_CABLE_NOT_FOUND] Kivo Daze cannot find that virtual cable. Check the installation and try again."},
      {"not ready", "virtual_audio_cable", "vac", std::nullopt, std::nullopt,
       "[VIRTUAL_CABLE_NOT_READY] That virtual cable is incomplete or disabled. Repair it and check again."},
      {"another candidate's endpoint", std::string(kOurs), "ours", "vb_render", std::nullopt,
       "[VIRTUAL_CABLE_OUTPUT_NOT_FOUND] That playback endpoint is no longer available."},
      {"unknown capture endpoint", std::string(kOurs), "ours", std::nullopt, "vb_capture",
       "[VIRTUAL_CABLE_INPUT_NOT_FOUND] That recording endpoint is no longer available."},
      {"capture endpoint without format", std::string(kOurs), "ours", std::nullopt, "kivo_daze_mic_b",
       "[VIRTUAL_CABLE_ENDPOINT_UNAVAILABLE] Enable both selected endpoints, then check again."},
  };
  // Done once, outside the loop, because a refusal must leave the route and the running audio as
  // they are for the next case.
  establish(AudioOutputRoute{"USB Mic", kOther, "vb_audio_cable", "vb_render", "vb_capture"}, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // vb_render does exist, but under another cable. Endpoints are looked up within the chosen
    // candidate, so it is refused as unavailable.
    EXPECT_EQ(select(c.provider, c.key, c.output, c.input).error(), c.want);
  }
  EXPECT_EQ(starts_ + stops_, 0);
  EXPECT_EQ(stored_daze_audio_route(*live_->state().pipeline).provider, "vb_audio_cable");

  // Clears the default and leaves the endpoint in the candidate's list. With no output requested,
  // the selection needs that default and does not fall back on the list.
  candidates_[0].render_endpoint.reset();
  EXPECT_EQ(select(std::string(kOurs), "ours").error(),
            "[VIRTUAL_CABLE_OUTPUT_MISSING] That virtual cable has no playback endpoint.");
  candidates_[1].capture_endpoint.reset();
  EXPECT_EQ(select("vb_audio_cable", "vb").error(),
            "[VIRTUAL_CABLE_INPUT_MISSING] That virtual cable has no recording endpoint.");
}

TEST_F(CableSelectionTest, ABusyRefreshAfterTheChangeStillSucceedsWithTheEarlierInventory) {
  // Lets the discoveries of the selection and of the route change pass and fails the refresh that
  // follows them.
  fail_discovery_from_ = 3;
  const auto inventory = select(std::string(kOurs), "ours");
  ASSERT_TRUE(inventory.has_value()) << inventory.error();
  // This inventory was published by the second discovery, before the new route was stored, so it
  // still shows no provider. The change itself has succeeded, and a busy refresh does not turn it
  // into an error.
  EXPECT_NE(inventory->find(R"("selectedProviderId":null)"), std::string::npos) << *inventory;
  EXPECT_EQ(stored_daze_audio_route(*live_->state().pipeline).provider, std::string(kOurs));
}

TEST_F(CableSelectionTest, TwoSelectionsRunOneAfterTheOther) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  // Discovery now blocks in the first selection, which keeps it inside its work while the second
  // one is started.
  discovery_gate_ = &gate;
  auto first = std::async(std::launch::async, [&] { return select(std::string(kOurs), "ours"); });
  while (discoveries_ == 0) std::this_thread::yield();
  std::atomic<bool> second_done{false};
  auto second = std::async(std::launch::async, [&] {
    auto r = select("vb_audio_cable", "vb");
    second_done = true;
    return r;
  });
  // Gives the second selection time to reach the lock. If it did not wait there, it would add to
  // the count of discoveries.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(discoveries_, 1) << "the second waits for the first's lock before it discovers";
  EXPECT_FALSE(second_done.load());
  // Frees the first selection and also the discoveries of the second, since the shared future
  // stays ready.
  release.set_value();
  ASSERT_TRUE(first.get().has_value());
  ASSERT_TRUE(second.get().has_value());
  // Three discoveries for each selection, as when one runs alone.
  EXPECT_EQ(discoveries_, 6);
  // The selection that ran last decides the route.
  EXPECT_EQ(stored_daze_audio_route(*live_->state().pipeline).provider, "vb_audio_cable");
}

TEST_F(CableSelectionTest, ClearingTheSelectionClearsTheProviderAndBothIds) {
  ASSERT_TRUE(select(std::string(kOurs), "ours").has_value());
  const auto inventory = clear_virtual_cable_selection(*devices_, *live_->state().pipeline, *testing::process_audio_routing(), context_);
  ASSERT_TRUE(inventory.has_value()) << inventory.error();
  // The output name and the microphone are empty too, because the selection before stored no
  // microphone.
  EXPECT_EQ(stored_daze_audio_route(*live_->state().pipeline), AudioOutputRoute{});
  EXPECT_EQ(saved(), AudioOutputRoute{});
  EXPECT_NE(inventory->find(R"("status":"ready_unselected")"), std::string::npos);
  EXPECT_EQ(inventory->find(R"("status":"ready_selected")"), std::string::npos);
  EXPECT_NE(inventory->find(R"("selectedProviderId":null,"selectedOutputId":null,"selectedInputId":null)"),
            std::string::npos);

  // Counted from the calls made so far, as the limit is an absolute number and the earlier steps
  // used several.
  fail_discovery_from_ = discoveries_ + 2;  // the route's discovery passes, the refresh is busy
  // A clearing reports the busy refresh as its error, where a selection answers with the earlier
  // inventory instead.
  EXPECT_EQ(clear_virtual_cable_selection(*devices_, *live_->state().pipeline, *testing::process_audio_routing(), context_).error(),
            "[AUDIO_DEVICE_DISCOVERY_BUSY] Audio device discovery is already running.");
}

// The cable commands through the dispatcher, with the process state's manual clock.
class CableCommandsTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // Commands do their blocking work on this runtime, so a test can hold that work back while its
    // own thread moves the clock.
    auto runtime = base::AsyncRuntime::start({.worker_threads = 1, .blocking_threads = 3});
    ASSERT_TRUE(runtime.has_value());
    runtime_ = std::move(*runtime);
    // The context keeps a plain pointer, so runtime_ has to outlive the commands that are started
    // through it.
    context_.runtime = runtime_.get();
    *hold(devices_->detected_cable_name) = std::nullopt;
  }
  void TearDown() override {
    // Ended before the base class tears down, since work still running may use what the base class
    // set up.
    runtime_.reset();
    CommandTest::TearDown();
  }
  base::ManualClock& clock() { return testing::process_clock(); }

  std::unique_ptr<base::AsyncRuntime> runtime_;
};

TEST_F(CableCommandsTest, TheFixedAndRecordedAnswers) {
  struct Case {
    const char* command;
    std::string json;
  };
  for (const Case& c : {Case{"is_vb_audio_cable_installed", "false"}, Case{"get_vb_audio_cable_name", "null"},
                        Case{"get_audio_device_generation", "0"}, Case{"check_blackhole_installed", "true"}}) {
    SCOPED_TRACE(c.command);
    const auto answer = call(c.command);
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->ok);
    EXPECT_EQ(answer->json, c.json);
  }
  *hold(devices_->detected_cable_name) = kCable;
  // Both answers follow the name that discovery recorded: without one they are false and null.
  EXPECT_EQ(call("is_vb_audio_cable_installed")->json, "true");
  EXPECT_EQ(call("get_vb_audio_cable_name")->json, R"("Kivo Daze Virtual Cable")");
}

TEST_F(CableCommandsTest, TheInventoryIsReadLazilyAndABusyDiscoveryIsReported) {
  VirtualCableInventory inventory;
  inventory.overall_status = "needs_repair";
  *hold(devices_->virtual_cable_inventory) = inventory;
  devices_->audio_devices_discovered.store(true);
  auto answer = call("get_virtual_cable_inventory");
  // Filled caches answer at once. The made-up status needs_repair comes back as stored, which a
  // real discovery would have replaced.
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->json, inventory.serialize()) << "no discovery once the caches are filled";

  // With the flag cleared the command has to discover, and the lock marked as held makes it wait.
  devices_->audio_devices_discovered.store(false);
  {
    std::lock_guard lock(devices_->audio_discovery_lock.mutex);
    devices_->audio_discovery_lock.held = true;
  }
  testing::AnswerSlot slot;
  // Sent without waiting for the answer, because this thread still has to move the clock that the
  // command waits on.
  ASSERT_TRUE(commands::invoke_handler(registry_, context_,
                                       testing::invocation("get_virtual_cable_inventory", testing::json("{}"), slot)));
  while (clock().waiter_count() == 0) std::this_thread::yield();
  // Moved after the loop has seen a waiter. One second is the limit for waiting on another
  // discovery.
  clock().advance(1s);
  answer = slot.wait();
  {
    std::lock_guard lock(devices_->audio_discovery_lock.mutex);
    // The flag was set by hand, so it has to be cleared by hand. The devices are shared by the
    // process, and later discoveries would wait for nothing.
    devices_->audio_discovery_lock.held = false;
  }
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->json, R"("[AUDIO_DEVICE_DISCOVERY_BUSY] Audio device discovery is already running.")");
  devices_->audio_devices_discovered.store(true);
}

TEST_F(CableCommandsTest, ASelectionThatOutlastsTwentyFiveSecondsTimesOutAndRunsOn) {
  // The selection needs this lock for its work and stays blocked, so the deadline is what ends the
  // command. The provider in the request does not exist, so the work changes no route when it
  // finally runs.
  std::unique_lock held(testing::process_audio_routing()->audio_command_lock);  // another audio command's blocking work
  devices_->audio_devices_discovered.store(true);
  testing::AnswerSlot slot;
  ASSERT_TRUE(commands::invoke_handler(
      registry_, context_,
      testing::invocation("select_virtual_cable", testing::json(R"({"providerId":"nope","instanceKey":"k"})"), slot)));
  while (clock().waiter_count() == 0) std::this_thread::yield();
  clock().advance(25s);
  const auto answer = slot.wait();
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->json, "\"" + std::string(kAudioCommandTimeoutText) + "\"");
  // Has to come before the runtime ends. The work waits for this lock, and ending the runtime
  // waits for the work.
  held.unlock();
  runtime_.reset();  // the work runs on to its end; its answer is dropped
  // The work has ended by now with a result of its own, and the slot still holds the timeout.
  EXPECT_EQ(slot.poll()->json, answer->json);
}

// A device route command answers with what its work found, never before the work has run.
TEST_F(CableCommandsTest, ARouteCommandAnswersOnlyOnceItsWorkHasRun) {
  devices_->audio_devices_discovered.store(true);
  // The request names a microphone that does not exist, so the work has a definite refusal to
  // report once it gets to run.
  for (const char* command : {"rebuild_audio_route", "set_audio_devices"}) {
    SCOPED_TRACE(command);
    std::unique_lock held(testing::process_audio_routing()->audio_command_lock);  // the work waits here
    testing::AnswerSlot slot;
    ASSERT_TRUE(commands::invoke_handler(
        registry_, context_, testing::invocation(command, testing::json(R"({"inputDevice":"No Such Mic"})"), slot)));
    // The deadline's watcher starts waiting unless an answer came first.
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (clock().waiter_count() == 0 && !slot.poll() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    const auto early = slot.poll();
    // With the lock held the work cannot have finished, so an answer at this point would have come
    // from somewhere else.
    EXPECT_FALSE(early.has_value()) << early->json;
    held.unlock();
    const auto answer = slot.wait();
    ASSERT_TRUE(answer.has_value());
    // This text would mean that the command gave up on its work instead of passing on its result.
    EXPECT_NE(answer->json, "\"" + std::string(kAudioCommandStoppedText) + "\"");
  }
}

TEST_F(CableCommandsTest, SelectionArgumentsAreChecked) {
  const auto answer = call("select_virtual_cable", R"({"providerId":"x"})");
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->ok);
  // The refusal names the missing key, and the answer arrives without a selection having been
  // started.
  EXPECT_NE(answer->json.find("missing required key instanceKey"), std::string::npos) << answer->json;
}

}  // namespace
}  // namespace kivo::app::audio_route_test
