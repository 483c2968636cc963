// The runtime switches: resolution from environment, remote flags and saved settings, and their
// application to the live slots (engine moves, stereo stages, voice-update rebuilds, events).

#include "app/live/voice_session/runtime_switches.h"

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "app/base/config/settings_file.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_session/live_chains.h"
#include "app/presets/preset_library/dsp_preset_dirs.h"
#include "app/tests/command_test_support.h"
#include "kivo-base/json.h"
#include "kivo-base/log.h"
#include "preset_test_support.h"
#include "kivo-dsp/effect_factory.h"
#include "kivo-dsp/preset_parse.h"

namespace kivo::app::runtime_switches_test {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

// The returned reader captures the map by value, so it keeps working after a temporary Env passed
// to resolve is gone. A missing name gives nullopt, while a name stored with "" gives an empty
// string. The cases with empty presence switches depend on that difference.
EnvReader reader_of(const Env& env) {
  return [env](std::string_view name) -> std::optional<std::string> {
    // std::less<> in Env makes this lookup transparent: the string_view is compared directly, with
    // no temporary std::string key.
    const auto found = env.find(name);
    if (found == env.end()) return std::nullopt;
    return found->second;
  };
}

// Writes only the listed switches; the rest keep the value a default-constructed RemoteAudioFlags
// gives them. The jitter mode is set apart from the switches, as the enum's number in one byte,
// and stays untouched when no mode is passed.
RemoteAudioFlags remote(std::initializer_list<std::pair<RemoteSwitch, bool>> flags,
                        std::optional<JitterMode> jitter = std::nullopt) {
  RemoteAudioFlags out;
  for (const auto& [which, value] : flags) out.switches[static_cast<std::size_t>(which)] = value;
  if (jitter) out.value = static_cast<std::uint8_t>(*jitter);
  return out;
}

RuntimeExperimentSettings resolve(const RemoteAudioFlags& flags, const AppConfig& config, const Env& env = {}) {
  return load_runtime_experiment_env(flags, config, reader_of(env));
}

// Comparing the whole JSON text pins the field names, their order and the spelling of null as well
// as the values, so a field that is added, renamed or moved has to be changed here too.
TEST(RuntimeSettings, NothingSetGivesTheDefaults) {
  const RuntimeExperimentSettings s = resolve({}, AppConfig{});
  EXPECT_EQ(runtime_settings_json(s),
            R"({"jitterMode":"conservative","jitterModeSource":"builtin_default","jitterModeSetting":null,)"
            R"("remoteDefault":null,"experimentalPaused":false,"autoBlockStepUp":true,"autoBlockStepUpSource":"default",)"
            R"("autoBlockStepUpSetting":true,"autoBlockMode":"ask","autoBlockModeSource":"default",)"
            R"("autoBlockModeSetting":null,"autoBlockAutomaticPaused":false,"hwBlockDefaults":false,)"
            R"("hyperliteSpeedCheck":false,"threadPriority":true,"monitorDriftCompensation":false,"dspEngine":"graph",)"
            R"("dspEngineSource":"default","outputVolumeMode":"previous","outputVolumeModeSource":"default",)"
            R"("outputVolumeModeSetting":null,"dspMixedPath":"previous","dspMixedPathSource":"default",)"
            R"("dspMixedPathSetting":null,"outputChannels":"mono","outputChannelsSource":"default",)"
            R"("outputChannelsSetting":null,"stereoPaused":false,"sceneId":null,"scenesPaused":false,)"
            R"("hyperliteWorker":true,"rvcBridge":true,"rvcF32Link":true,"monitorOpener":true,"dspDazeEdits":true,)"
            R"("voiceUpdates":"previous","voiceUpdatesSource":"default","voiceUpdatesSetting":null,)"
            R"("voiceUpdatesPaused":false})");
}

// Each row resolves from scratch with its own flags, saved config and environment. Together the
// rows fix the precedence: environment first, then the remote kill switch, then the saved setting,
// then the builtin default.
TEST(RuntimeSettings, JitterModeSources) {
  AppConfig aggressive;
  aggressive.audio.rvc_output_jitter_mode = "aggressive";
  AppConfig remote_aggressive;
  remote_aggressive.audio.remote_buffer_default = "aggressive";
  struct Case {
    const char* name;
    RemoteAudioFlags flags;
    AppConfig config;
    Env env;
    JitterMode mode;
    JitterModeSource source;
    bool paused;
  };
  // A word that can't be used falls through to the next source instead of forcing a default.
  // "fast" leaves the saved aggressive in charge with source user, while the bytes that are not
  // UTF-8 have no saved setting behind them and end at conservative. The first row sets a disable
  // variable to "" and still gets kOff, although the other variable names a valid mode.
  const std::vector<Case> cases{
      {"empty presence switch beats a value", {}, {}, {{"KIVO_DISABLE_RVC_JITTER_BUFFER", ""}, {"KIVO_RVC_JITTER_MODE", "aggressive"}},
       JitterMode::kOff, JitterModeSource::env, false},
      {"legacy in capitals", {}, {}, {{"KIVO_RVC_JITTER_MODE", "  LEGACY \t"}}, JitterMode::kOff, JitterModeSource::env, false},
      {"unknown word ignored", {}, aggressive, {{"KIVO_RVC_JITTER_MODE", "fast"}}, JitterMode::kAggressive,
       JitterModeSource::user, false},
      {"not UTF-8 ignored", {}, {}, {{"KIVO_RVC_JITTER_MODE", "of\xff"}}, JitterMode::kConservative,
       JitterModeSource::builtin_default, false},
      {"remote off is a kill switch", remote({}, JitterMode::kOff), aggressive, {}, JitterMode::kOff,
       JitterModeSource::kill_switch, true},
      {"remote aggressive does nothing", remote({}, JitterMode::kAggressive), {}, {}, JitterMode::kConservative,
       JitterModeSource::builtin_default, false},
      {"remote default aggressive is unused", {}, remote_aggressive, {}, JitterMode::kConservative,
       JitterModeSource::builtin_default, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RuntimeExperimentSettings s = resolve(c.flags, c.config, c.env);
    EXPECT_EQ(s.jitterMode, c.mode);
    EXPECT_EQ(s.jitterModeSource, c.source);
    EXPECT_EQ(s.experimentalPaused, c.paused);
  }
  // The kill switch changes the mode in effect but not the reported setting: the user's saved
  // aggressive still shows up as jitterModeSetting while the result is paused.
  EXPECT_EQ(resolve(remote({}, JitterMode::kOff), aggressive).jitterModeSetting, JitterMode::kAggressive);
  // A remote default of aggressive is not merely skipped when the mode is chosen; it is also
  // reported as no remote default.
  EXPECT_EQ(resolve({}, remote_aggressive).remoteDefault, std::nullopt);
}

// Step-up and mode are two views of one choice, so each part checks both. A change to either
// resolution has to keep them in agreement.
TEST(RuntimeSettings, AutomaticBlockSize) {
  AppConfig step_up_off;
  step_up_off.audio.auto_block_step_up = false;
  // No mode is saved here, only step-up set to false, and that alone reads as a saved mode of off
  // with source config.
  const RuntimeExperimentSettings off = resolve({}, step_up_off);
  EXPECT_EQ(off.autoBlockModeSetting, AutoBlockMode::off);
  EXPECT_EQ(off.autoBlockMode, AutoBlockMode::off);
  EXPECT_EQ(off.autoBlockModeSource, SettingSource::config);
  EXPECT_FALSE(off.autoBlockStepUp);
  EXPECT_EQ(off.autoBlockStepUpSource, SettingSource::config);
  EXPECT_FALSE(off.autoBlockStepUpSetting);

  AppConfig automatic;
  automatic.audio.auto_block_mode = "automatic";
  // Pausing the automatic mode remotely lowers it to ask, not to off, and the source says
  // kill_switch so the pause can be told from a user's own choice of ask.
  const RuntimeExperimentSettings paused = resolve(remote({{RemoteSwitch::auto_block_automatic, false}}), automatic);
  EXPECT_EQ(paused.autoBlockMode, AutoBlockMode::ask);
  EXPECT_EQ(paused.autoBlockModeSource, SettingSource::kill_switch);
  EXPECT_TRUE(paused.autoBlockAutomaticPaused);

  // The value "0" still disables step-up, because the presence of the variable is what counts. It
  // also wins over the saved automatic mode.
  const RuntimeExperimentSettings env_off = resolve({}, automatic, {{"KIVO_DISABLE_AUTO_BLOCK_STEP_UP", "0"}});
  EXPECT_EQ(env_off.autoBlockMode, AutoBlockMode::off);
  EXPECT_FALSE(env_off.autoBlockStepUp);
  EXPECT_EQ(env_off.autoBlockStepUpSource, SettingSource::env);
}

TEST(RuntimeSettings, EngineChannelsAndVoiceUpdates) {
  // A remote false for the graph engine loses to an environment value, and "GRAPH" in capitals is
  // accepted.
  const RuntimeExperimentSettings engine =
      resolve(remote({{RemoteSwitch::dsp_graph_engine, false}}), {}, {{"KIVO_DSP_ENGINE", "GRAPH"}});
  EXPECT_EQ(engine.dspEngine, DspEngine::graph);
  EXPECT_EQ(engine.dspEngineSource, SettingSource::env);

  AppConfig stereo;
  stereo.audio.output_channels = "stereo";
  // One remote switch covers two features: with dsp_stereo false, both stereo output and scenes
  // are paused.
  const RemoteAudioFlags no_stereo = remote({{RemoteSwitch::dsp_stereo, false}});
  const RuntimeExperimentSettings killed = resolve(no_stereo, stereo);
  EXPECT_EQ(killed.outputChannels, OutputChannels::Mono);
  EXPECT_EQ(killed.outputChannelsSource, SettingSource::kill_switch);
  EXPECT_TRUE(killed.stereoPaused);
  EXPECT_TRUE(killed.scenesPaused);
  // The environment brings stereo back and clears stereoPaused, but scenes stay paused, so the two
  // paused fields can't be derived from each other.
  const RuntimeExperimentSettings from_env = resolve(no_stereo, stereo, {{"KIVO_OUTPUT_CHANNELS", "stereo"}});
  EXPECT_EQ(from_env.outputChannels, OutputChannels::Stereo);
  EXPECT_EQ(from_env.outputChannelsSource, SettingSource::env);
  EXPECT_TRUE(from_env.scenesPaused);
  EXPECT_FALSE(from_env.stereoPaused);

  // "newest" is not a known word, so it counts as no saved choice and the remote true selects
  // latest. The readable "previous" further down is a real choice and beats the same remote flag.
  AppConfig unreadable;
  unreadable.audio.voice_updates = "newest";
  const RuntimeExperimentSettings latest = resolve(remote({{RemoteSwitch::voice_updates, true}}), unreadable);
  EXPECT_EQ(latest.voiceUpdates, VoiceUpdatesMode::latest);
  EXPECT_EQ(latest.voiceUpdatesSource, SettingSource::remote);
  AppConfig previous;
  previous.audio.voice_updates = "previous";
  const RuntimeExperimentSettings saved = resolve(remote({{RemoteSwitch::voice_updates, true}}), previous);
  EXPECT_EQ(saved.voiceUpdates, VoiceUpdatesMode::previous);
  EXPECT_EQ(saved.voiceUpdatesSource, SettingSource::config);
}

// Two kinds of variable behave differently here. An on/off variable has its word read, so "maybe"
// is ignored and the remote true stands, while " Off " is trimmed, matched in any case and wins. A
// disable variable is judged by presence alone.
TEST(RuntimeSettings, PlainSwitchesAndKillSwitches) {
  const RuntimeExperimentSettings hw =
      resolve(remote({{RemoteSwitch::hw_block_defaults, true}}), {}, {{"KIVO_HW_BLOCK_DEFAULTS", "maybe"}});
  EXPECT_TRUE(hw.hwBlockDefaults);
  const RuntimeExperimentSettings hw_env =
      resolve(remote({{RemoteSwitch::hw_block_defaults, true}}), {}, {{"KIVO_HW_BLOCK_DEFAULTS", " Off "}});
  EXPECT_FALSE(hw_env.hwBlockDefaults);

  // The bytes "\xff" and the empty value both disable their feature, and a remote true for
  // dsp_daze_edits can't undo the variable. Turning off rvc_bridge leaves rvcF32Link and
  // monitorOpener on, so one switch does not drag its neighbours along.
  const RuntimeExperimentSettings killed = resolve(
      remote({{RemoteSwitch::thread_priority, false}, {RemoteSwitch::rvc_bridge, false}, {RemoteSwitch::dsp_daze_edits, true}}),
      {}, {{"KIVO_DISABLE_HYPERLITE_WORKER", "\xff"}, {"KIVO_DISABLE_DSP_DAZE_EDITS", ""}});
  EXPECT_FALSE(killed.threadPriority);
  EXPECT_FALSE(killed.rvcBridge);
  EXPECT_FALSE(killed.hyperliteWorker);
  EXPECT_FALSE(killed.dspDazeEdits);
  EXPECT_TRUE(killed.rvcF32Link);
  EXPECT_TRUE(killed.monitorOpener);
}

// ---- applying the switches to the live slots

auto count(const std::vector<std::string>& events, std::string_view name) {
  return std::ranges::count(events, std::string(name));
}

// Runs apply_audio_runtime_switches against the command fixture's live state while recording the
// log text and the event names, so a test can compare slots, log and events after one call.
class RuntimeSwitches : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // The sink writes into log_, a member of this fixture, so it has to be taken out again in
    // TearDown before that member is destroyed.
    base::set_log_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(log_)});
    write_file_user("warm.json", testing::v1_text("warm-room", 1, "Warm Room", -4.0));
    // Put every holder where a fresh resolution with nothing set leaves it.
    apply({});
    // The apply call above may send events of its own; they are dropped so that each test sees
    // only what it causes. The log is not emptied, which is why tests search it for a phrase
    // instead of comparing all of it.
    events_.clear();
    *live_->state().live_effect_chain->lock() = dsp::EffectChain();
    *live_->state().alternate_effect_chain->lock() = dsp::EffectChain();
    hold(*live_->state().live_voice_id)->reset();
    hold(*live_->state().alternate_effect_preset_id)->clear();
    // Effects on and passthrough off are the opposite of what the test with the missing graph
    // preset expects at its end, so that test observes a real change.
    live_->state().dsp_effects_enabled->store(true);
    live_->state().ai_processing_enabled->store(false);
    live_->state().passthrough_active->store(false);
  }
  void TearDown() override {
    *hold(live_->state().remote_audio_flags) = RemoteAudioFlags{};
    // Resolves again with no environment and no remote flags. The graph engine switch is reached
    // through a free function and not through live_, so a test that ended on classic could
    // otherwise influence the next one.
    apply({});
    base::set_log_sinks({});
    CommandTest::TearDown();
  }

  void write_file_user(std::string_view name, std::string_view text) {
    testing::write_file(folder_ / "data" / "daze.marlquist.app" / "dsp-presets" / "v1" / name, text);
  }

  // Takes the same route as a real application of the switches, with only the environment
  // replaced. The sink keeps event names in the order they are sent and drops their payloads.
  RuntimeExperimentSettings apply(const Env& env) {
    const EventSink sink = [this](std::string name, base::json::Value) { events_.push_back(std::move(name)); };
    return apply_audio_runtime_switches(*live_, *paths_, sink, reader_of(env));
  }

  // Moves a prepared chain into the live slot, or into the alternate one when slot_b is true. The
  // caller's chain is moved from afterwards, so anything needed from it, such as its id, must be
  // read before the call.
  void put(bool slot_b, dsp::EffectChain chain) {
    swap_into_slot(slot_b ? *live_->state().alternate_effect_chain : *live_->state().live_effect_chain, std::move(chain), false,
                   std::nullopt);
  }

  std::string log_text() const { return log_.str(); }

  std::ostringstream log_;
  std::vector<std::string> events_;
};

// Starts from the parameters a freshly created gain effect reports and replaces only gain_db, so
// no other parameter is missing. The instance id "fx" is what lets a test find this effect again
// after an engine move.
dsp::VoicePreset gain_preset(double gain_db) {
  dsp::VoicePreset preset;
  preset.name = "daze";
  base::json::Value params = dsp::create_effect("gain")->params();
  params["gain_db"] = gain_db;
  preset.effects.push_back(dsp::EffectConfig{std::string("fx"), "gain", true, params});
  return preset;
}

TEST_F(RuntimeSwitches, MovingAFlatGraphToClassicKeepsItsEffects) {
  auto graph = build_runtime_preset_graph(gain_preset(-7.0));
  ASSERT_TRUE(graph.has_value()) << graph.error();
  put(false, std::move(*graph));

  const RuntimeExperimentSettings s = apply({{"KIVO_DSP_ENGINE", "classic"}});
  EXPECT_EQ(s.dspEngine, DspEngine::classic);
  EXPECT_FALSE(dsp_graph_engine_switch().load());
  {
    // The guard lives only in this inner scope, so the slot is unlocked before the second apply
    // below works on it.
    auto held = live_->state().live_effect_chain->lock();
    EXPECT_EQ(chain_kind(*held), ChainKind::classic);
    const dsp::VoicePreset snapshot = dsp::snapshot_effects(held->effects(), "x");
    // The effect is searched for by instance id and not by position, because the id is what has to
    // survive the move. The id field is optional, hence the wrapped value.
    const auto fx = std::ranges::find(snapshot.effects, std::optional<std::string>("fx"), &dsp::EffectConfig::effect_instance_id);
    ASSERT_NE(fx, snapshot.effects.end());
    EXPECT_DOUBLE_EQ(fx->params.at("gain_db").get<double>(), -7.0);
  }
  EXPECT_NE(log_text().find("Voice effects engine: live voice moved to classic"), std::string::npos) << log_text();
  // Both the names and their order are fixed here: the state change is announced before the
  // catalog is marked dirty.
  EXPECT_EQ(events_, (std::vector<std::string>{"control-state-changed", "control-catalog-dirty"}));

  events_.clear();
  // Applying the same environment a second time finds nothing to change, so no event may be sent.
  apply({{"KIVO_DSP_ENGINE", "classic"}});
  EXPECT_TRUE(events_.empty());
}

TEST_F(RuntimeSwitches, AGraphPresetThatCannotBeRebuiltStopsTheEffectsUnderClassic) {
  auto document = dsp::parse_graph_preset_document(testing::graph_text("gone-graph", "Gone"));
  ASSERT_TRUE(document.has_value());
  auto chain = compile_daze_voice_graph(*document);
  ASSERT_TRUE(chain.has_value());
  put(false, std::move(*chain));
  *hold(*live_->state().live_voice_id) = "gone-graph";  // no such preset in the library

  // This chain has to be found again through its preset id, and the lookup fails. The outcome is a
  // complete stop and not a half-moved slot: an empty chain, effects off, passthrough on and no
  // live voice id.
  apply({{"KIVO_DSP_ENGINE", "classic"}});
  {
    auto held = live_->state().live_effect_chain->lock();
    EXPECT_TRUE(held->effects().empty());
  }
  EXPECT_FALSE(live_->state().dsp_effects_enabled->load());
  EXPECT_TRUE(live_->state().passthrough_active->load());
  EXPECT_FALSE(hold(*live_->state().live_voice_id)->has_value());
  EXPECT_NE(log_text().find("Voice effects engine: the selected voice needs the New engine; voice effects stopped"),
            std::string::npos);
}

TEST_F(RuntimeSwitches, StereoOutputGivesBothSlotsAStage) {
  // The engine switch is off only while the two presets are instantiated, so they come out as
  // classic chains. It is back on before apply, which then has to turn it off itself.
  dsp_graph_engine_switch().store(false);
  auto live = instantiate_dsp_preset(gain_preset(-3.0));
  auto alternate = instantiate_dsp_preset(gain_preset(-5.0));
  dsp_graph_engine_switch().store(true);
  ASSERT_TRUE(live && alternate);
  put(false, std::move(*live));
  put(true, std::move(*alternate));
  // The saved config is read, changed in one field and written back, because apply takes the
  // output choice from the file and not from an argument.
  AppConfig config = read_app_config_locked(*paths_);
  config.audio.output_channels = "stereo";
  ASSERT_TRUE(config.save_to(config_path(*paths_)).has_value());

  apply({{"KIVO_DSP_ENGINE", "classic"}});
  EXPECT_TRUE(live_->state().live_parameters->current().stereo_output);
  EXPECT_NE(log_text().find("Output: stereo (\"config\")"), std::string::npos) << log_text();
  // The alternate slot needs its stage as much as the live one, and gaining a stage must not
  // change the kind of chain.
  for (const auto& slot : {live_->state().live_effect_chain, live_->state().alternate_effect_chain}) {
    auto held = slot->lock();
    EXPECT_NE(held->stereo_stage(), nullptr);
    EXPECT_EQ(chain_kind(*held), ChainKind::classic);
  }
}

TEST_F(RuntimeSwitches, AVoiceUpdateChangeRebuildsGraphPresetsFromTheirFiles) {
  // The file is called graph.json but is loaded as "live-graph": the id inside the text identifies
  // the preset, not the file name.
  write_file_user("graph.json", testing::graph_text("live-graph", "Live Graph", "1.0.0", -9.0));
  auto loaded = load_daze_dsp_preset(*paths_, "live-graph");
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  auto chain = prepare_daze_dsp_chain(*paths_, loaded->entry, loaded->preset);
  ASSERT_TRUE(chain.has_value());
  // Noted before the chain is moved into the slot, for the comparison at the end.
  const std::uint64_t before = chain->id();
  put(false, std::move(*chain));
  *hold(*live_->state().live_voice_id) = "live-graph";

  apply({{"KIVO_VOICE_UPDATES", "latest"}});
  // Counts a single event name instead of comparing the whole list, so other events are allowed
  // but a second catalog refresh is not.
  EXPECT_EQ(count(events_, "control-catalog-dirty"), 1);
  EXPECT_NE(log_text().find("Voice updates: latest (\"env\")"), std::string::npos) << log_text();
  auto held = live_->state().live_effect_chain->lock();
  // The kind is the same before and after, so only a different chain id shows that the preset was
  // built anew and not left in place.
  EXPECT_NE(held->id(), before);
  EXPECT_EQ(chain_kind(*held), ChainKind::graph_preset);
}

}  // namespace
}  // namespace kivo::app::runtime_switches_test
