// The live voice's controls heard on the cable, on the private PulseAudio server of
// scripts/pulse-test-daemon: a 1 kHz tone is played into "Kivo Test Mic" and "Kivo Test Cable" is
// recorded from outside the session. The AI voices are the generated tone voice in a real
// kivo-daze worker (a 440 Hz tone for any input) and the generated fast voice (220 Hz for speaker
// 1). Effects over either voice, on the previous and the improved mixed path; the runtime kill
// switches in the thread list and in the segment the engine reports; the "limited" volume mode
// and the gating settings in what the cable carries; Pause giving the dry voice back. Real time
// and real devices, one worker for the whole suite, run alone. Skips when no server is reachable.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/inference/inference_protocol/worker_client.h"
#include "app/soundboard/soundboard_playback/soundboard_state.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_controls/voice_apply.h"
#include "app/library/beatrice_catalogue/beatrice_catalogue.h"
#include "app/live/hyperlite/hyperlite_storage.h"
#include "app/live/voice_controls/engine_switch_commands.h"
#include "app/live/voice_activation/voice_activation_commands.h"
#include "app/live/hyperlite/hyperlite_activation.h"
#include "app/library/voice_library/voice_library.h"
#include "app/control/control_server/control_state.h"
#include "app/labs/graph_lab/graph_lab_session.h"
#include "app/live/voice_controls/control_context.h"
#include "app/live/voice_controls/passthrough_mode.h"
#include "app/live/voice_controls/voice_commands.h"
#include "app/live/voice_session/audio_session.h"
#include "app/live/voice_session/hear_yourself_commands.h"
#include "app/live/voice_session/preprocessing_commands.h"
#include "app/live/voice_session/runtime_switches.h"
#include "app/live/voice_session/session_helpers.h"
#include "app/live/voice_session/session_metrics.h"
#include "app/live/voice_session/worker_faults.h"
#include "app/presets/preset_library/dsp_preset_dirs.h"
#include "app/voice_setup/app_state/backend_activation.h"
#include "app/voice_setup/app_state/live_parameters.h"
#include "app/voice_setup/app_state/loaded_voice_model.h"
#include "app/voice_setup/app_state/voice_switch.h"
#include "app/tests/control_test_support.h"
#include "app/tests/full_size_model_files.h"
#include "app/tests/preset_test_support.h"
#include "app/tests/voice_session_test_support.h"
#include "app/tests/worker_test_support.h"
#include "kivo-base/audio_device.h"
#include "kivo-base/clock.h"
#include "kivo-base/poison_mutex.h"
#include "kivo-dsp/effect_chain.h"
#include "kivo-beatrice/voice.h"
#include "kivo-base/json_write.h"
#include "kivo_test_paths.h"
#include "platform/pulse_audio_host.h"
#include "kivo-audio/beatrice_fast_voice.h"
#include "kivo-audio/device_selection.h"
#include "kivo-audio/realtime_state.h"
#include "kivo-dsp/effect_factory.h"
#include "support/signal_io.h"
#include "support/tone_measure.h"

namespace kivo::app::live_voice_pulse_test {

// ONNX Runtime is not built with the sanitizers; what it keeps until exit is not ours to report.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }

namespace {

namespace fs = std::filesystem;
namespace pa = platform::audio;
using namespace std::chrono_literals;
using base::json::Value;
using control_testing::TempDataFolder;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kWindow = kRate / 20;  // 50 ms
constexpr char kMicSink[] = "Kivo Test Mic";
constexpr char kMicSource[] = "Monitor of Kivo Test Mic";
constexpr char kCable[] = "Kivo Test Cable";
constexpr char kCableMonitor[] = "Monitor of Kivo Test Cable";
constexpr double kMicToneHz = 1000.0;

// The threads of this process whose system name begins with `prefix`.
int threads_named(std::string_view prefix) {
  int count = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::FILE* file = std::fopen((task.path() / "comm").c_str(), "r");
    if (file == nullptr) continue;
    char name[32] = {};
    if (std::fgets(name, sizeof name, file) != nullptr && std::string_view(name).starts_with(prefix)) ++count;
    std::fclose(file);
  }
  return count;
}

// One gain node at `gain_db`, with the macro "level" driving it from -24 dB (0) to 0 dB (1).
std::string gain_graph(std::string_view id, std::string_view name, double gain_db) {
  return fmt::format(
      R"({{"schema":"kivo-live:dsp-preset","schema_version":3,"document_id":"{}","revision":1,)"
      R"("metadata":{{"name":"{}"}},"compatibility":{{"minimum_app_version":"1.0.0","required_effects":["gain"]}},)"
      R"("graph":{{"root":"chain","nodes":[{{"kind":"serial","id":"chain","children":["level"]}},)"
      R"({{"kind":"effect","id":"level","type":"gain","params":{{"gain_db":{:.1f}}}}}]}},)"
      R"("control":{{"macros":[{{"id":"level","label":"Level","default":1.0,)"
      R"("targets":[{{"node":"level","param":"gain_db","min":-24.0,"max":0.0}}]}}]}}}})",
      id, name, gain_db);
}

// Below this RMS (-40 dBFS) a 50 ms window counts as a gap, not as the voice.
constexpr double kAudibleRms = 0.01;

// What the cable carried over a stretch: the median frequency and level of its audible 50 ms
// windows, those at `floor_rms` or over (a loaded machine may leave gaps between converted blocks,
// which say nothing about the voice), and how many there were.
struct Heard {
  double frequency_hz = 0.0;
  double level_db = -200.0;
  std::size_t audible = 0;
};

Heard heard_in(const std::vector<float>& samples, std::size_t from, std::size_t to,
               double floor_rms = kAudibleRms) {
  std::vector<double> frequencies;
  std::vector<double> levels;
  for (std::size_t at = from; at + kWindow <= std::min(to, samples.size()); at += kWindow) {
    const auto measured = audio::testing::measure_whole_cycles(samples, at, kWindow, kRate);
    if (measured.rms < floor_rms) continue;
    frequencies.push_back(measured.frequency_hz);
    levels.push_back(audio::testing::to_db(measured.rms));
  }
  if (frequencies.empty()) return {};
  return {audio::testing::median(frequencies), audio::testing::median(levels), frequencies.size()};
}

EnvReader env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    const auto found = values.find(std::string(name));
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

class LiveVoicePulseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto pulse = pa::make_pulse_audio_host();
    if (!pulse->devices() || !audio::find_audio_device(*pulse, kMicSink, false) ||
        !audio::find_audio_device(*pulse, kCableMonitor, true)) {
      return;
    }
    // The tone voice in a real worker, placed as voice loading places it.
    WorkerSpawnOptions options;
    options.command = {KIVO_WORKER_EXECUTABLE, {"--kivo-inference-worker"}};
    options.clock = &worker_testing::still_clock();
    WorkerLaunch launch;
    launch.request = worker_testing::tone_voice_load();
    launch.request.warmup = {1600, 8000, 1600};
    launch.backend_label = ExecutionBackend::Cpu;
    auto loaded = load_pipeline_in_worker(launch, 180s, options);
    if (!loaded) {
      load_failure_ = format_worker_error(loaded.error());
      return;
    }
    client_ = std::make_shared<InferenceWorkerClient>(std::move(*loaded), launch, default_worker_launcher(options),
                                                      base::real_clock());
    reset_worker_bridge_generation(client_->shares(), 1);
  }
  static void TearDownTestSuite() {
    client_.reset();
  }

  void SetUp() override {
    pulse_ = pa::make_pulse_audio_host();
    if (!pulse_->devices()) GTEST_SKIP() << "no PulseAudio server reachable";
    auto mic = audio::find_audio_device(*pulse_, kMicSink, false);
    auto cable = audio::find_audio_device(*pulse_, kCableMonitor, true);
    if (!mic || !cable) GTEST_SKIP() << "the server lacks the sinks of scripts/pulse-test-daemon";
    mic_.emplace(std::move(*mic));
    cable_.emplace(std::move(*cable));
    ASSERT_TRUE(client_) << load_failure_;
    {
      auto settings = hold(live_->state().pipeline->voice_pipeline_settings);
      settings->input_device = kMicSource;
      settings->output_device = kCable;
      settings->virtual_cable_provider = "linux_kivo_daze_sink";
      settings->block_size_ms = 1600;
      settings->extra_samples = 8000;
      settings->crossfade_size = 1600;
    }
    live_->state().live_parameters->set(&LiveParameters::noise_suppression, false);
    live_->state().live_parameters->set(&LiveParameters::output_volume_percent, 100);
    live_->state().dsp_effects_enabled->store(false);
    *live_->state().live_effect_chain->lock() = dsp::EffectChain();
    apply_switches({});
    auto player = audio::testing::SignalPlayer::start(*mic_, audio::testing::sine(kMicToneHz, 0.25f, 120 * kRate, kRate));
    ASSERT_TRUE(player) << player.error();
    player_.emplace(std::move(*player));
    auto recorder = audio::testing::SignalRecorder::start(*cable_, 120 * kRate);
    ASSERT_TRUE(recorder) << recorder.error();
    recorder_.emplace(std::move(*recorder));
  }

  void TearDown() override {
    stop_voice_conversion(*live_, {});
    // "rt-log" outlives the audio thread and emits the stopped session's last summaries into this
    // fixture's events: it must be gone before the fixture is.
    EXPECT_TRUE(testing::session_helpers_ended());
    hold(graph_lab_session_slot())->reset();
    clear_voices();
    apply_switches({});
    recorder_.reset();
    player_.reset();
  }

  void apply_switches(std::map<std::string, std::string> env) {
    (void)apply_audio_runtime_switches(*live_, folder_.paths(), events(), env_of(std::move(env)));
  }

  EventSink events() {
    return [this](std::string event, Value payload) {
      std::lock_guard lock(events_mutex_);
      events_.emplace_back(std::move(event), std::move(payload));
    };
  }

  std::vector<Value> payloads_of(std::string_view name) {
    std::lock_guard lock(events_mutex_);
    std::vector<Value> out;
    for (const auto& [event, payload] : events_) {
      if (event == name) out.push_back(payload);
    }
    return out;
  }

  // The segment summaries of the sessions that stopped: "rt-log" emits the last ones as it ends,
  // after the audio thread is gone.
  std::vector<Value> summaries_after_stop() {
    EXPECT_TRUE(testing::session_helpers_ended());
    return payloads_of("hardware-voice-segment-summary");
  }

  void use_tone_voice() {
    {
      auto activation = backend_activation_store(*live_->state().switching).lock();
      activation->active_backend = ActiveBackend{.requested_backend = "cpu", .active_backend = "CPU", .generation = 1};
      activation->last_generation = 1;
    }
    *hold(*live_->state().active_ai_model) =
        std::make_shared<const LoadedVoiceModel>(LoadedVoiceModel{"cpu", "rvc_v2", "rmvpe", VoiceSource::kCustom});
    *hold(*live_->state().inference_worker) = client_;
    live_->state().ai_voice_generation->fetch_add(1);
    live_->state().ai_processing_enabled->store(true);
    live_->state().passthrough_active->store(false);
  }

  void use_fast_voice() {
    auto bundle = beatrice::load_beatrice_bundle(fs::path(KIVO_BEATRICE_FIXTURE_DIR) / "tone100");
    ASSERT_TRUE(bundle) << bundle.error().display_alternate();
    auto voice = beatrice::BeatriceVoice::open(std::move(*bundle), 1, 0.0f);
    ASSERT_TRUE(voice) << voice.error().display();
    *live_->state().fast_voice_slot->lock() = std::make_unique<audio::BeatriceFastVoice>(std::move(*voice), "tone");
    live_->state().fast_voice_active->store(true);
    live_->state().ai_processing_enabled->store(true);
    live_->state().passthrough_active->store(false);
  }

  void clear_voices() {
    *hold(*live_->state().inference_worker) = nullptr;
    *hold(*live_->state().active_ai_model) = nullptr;
    live_->state().ai_voice_generation->fetch_add(1);
    live_->state().fast_voice_active->store(false);
    live_->state().fast_voice_slot->lock()->reset();
    live_->state().ai_processing_enabled->store(false);
    live_->state().dsp_effects_enabled->store(false);
    live_->state().passthrough_active->store(true);
  }

  void start() {
    auto started = start_audio_engine_thread(*live_, base::real_clock(), events());
    ASSERT_TRUE(started) << started.error();
    ASSERT_EQ(*started, "Audio passthrough started");
  }

  // What the cable carries once a change has settled: the last second after `settle`.
  Heard listen(std::chrono::milliseconds settle = 2500ms, double floor_rms = kAudibleRms) {
    std::this_thread::sleep_for(settle);
    const std::vector<float> samples = recorder_->samples();
    const std::size_t end = samples.size();
    return heard_in(samples, end > kRate ? end - kRate : 0, end, floor_rms);
  }

  // Waits (at most 30 s) until the cable's level is `under_db` or lower and has moved less than
  // 0.2 dB over the last second, then what it carries.
  Heard wait_for_steady_level_under(double under_db, double floor_rms) {
    Heard before = listen(1000ms, floor_rms);
    for (int i = 0; i < 30; ++i) {
      const Heard heard = listen(1000ms, floor_rms);
      if (heard.audible >= 5 && heard.level_db <= under_db && std::fabs(heard.level_db - before.level_db) < 0.2) {
        return heard;
      }
      before = heard;
    }
    return before;
  }

  // Waits (at most 30 s) until the cable carries `hz`, then what it carries.
  Heard wait_for_tone(double hz) {
    Heard heard;
    for (int i = 0; i < 30; ++i) {
      heard = listen(1000ms);
      if (heard.audible >= 5 && std::fabs(heard.frequency_hz - hz) < 10.0) break;
    }
    return heard;
  }

  void set_live_chain(std::unique_ptr<dsp::Effect> effect) {
    dsp::EffectChain chain;
    chain.add_effect(std::move(effect));
    chain.prepare(kRate);
    *live_->state().live_effect_chain->lock() = std::move(chain);
    live_->state().dsp_effects_enabled->store(true);
  }

  static inline std::shared_ptr<LiveVoice> live_ =
      std::make_shared<LiveVoice>(base::real_clock(), AudioRouting::create(base::real_clock()), VoiceSwitching::create(), PipelineSettings::create());
  static inline std::shared_ptr<InferenceWorkerClient> client_;
  static inline std::string load_failure_ = "the tone voice was not loaded";
  TempDataFolder folder_;
  std::unique_ptr<pa::AudioHost> pulse_;
  std::optional<pa::AudioDevice> mic_;
  std::optional<pa::AudioDevice> cable_;
  std::optional<audio::testing::SignalPlayer> player_;
  std::optional<audio::testing::SignalRecorder> recorder_;
  std::mutex events_mutex_;
  std::vector<std::pair<std::string, Value>> events_;
};

std::unique_ptr<dsp::Effect> octave_up() {
  auto pitch = dsp::create_effect("pitch_shift");
  EXPECT_TRUE(pitch->set_params(Value{{"semitones", 12}}));
  return pitch;
}

// An applied preset (+12 semitones, then a -6 dB user preset by id) and a live edit (the graph
// lab's level macro half way: -12 dB) over each AI voice, on each mixed path.
struct EffectCase {
  const char* voice;       // "rvc" or "fast"
  const char* mixed_path;  // KIVO_DSP_MIXED_PATH
  double voice_hz;
};

TEST_F(LiveVoicePulseTest, EffectsShapeEitherAiVoiceOnBothMixedPaths) {
  const EffectCase cases[] = {{"rvc", "previous", 440.0},
                              {"rvc", "improved", 440.0},
                              {"fast", "previous", 220.0},
                              {"fast", "improved", 220.0}};
  const platform::Paths paths = folder_.paths();
  auto dirs = resolve_dsp_preset_dirs(paths);
  ASSERT_TRUE(dirs.has_value());
  testing::write_file(dirs->user_dir / "softer.json", gain_graph("softer-voice", "Softer", -6.0));
  testing::write_file(dirs->user_dir / "unity.json", gain_graph("unity-voice", "Unity", 0.0));
  for (const EffectCase& c : cases) {
    SCOPED_TRACE(fmt::format("{} voice, {} mixed path", c.voice, c.mixed_path));
    apply_switches({{"KIVO_DSP_MIXED_PATH", c.mixed_path}});
    if (std::string_view(c.voice) == "rvc") {
      use_tone_voice();
    } else {
      use_fast_voice();
    }
    start();
    ASSERT_NEAR(wait_for_tone(c.voice_hz).frequency_hz, c.voice_hz, 5.0) << "the voice did not reach the cable";
    const Heard plain = listen();

    set_live_chain(octave_up());
    EXPECT_NEAR(wait_for_tone(2.0 * c.voice_hz).frequency_hz, 2.0 * c.voice_hz, 5.0);

    auto applied = apply_dsp_preset_by_id(*live_, base::real_clock(), paths, events(), "softer-voice");
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_TRUE(live_->state().ai_processing_enabled->load());
    const Heard softer = wait_for_tone(c.voice_hz);
    EXPECT_NEAR(softer.frequency_hz, c.voice_hz, 5.0);
    EXPECT_NEAR(softer.level_db - plain.level_db, -6.0, 0.5) << "plain at " << plain.level_db << " dB";

    ASSERT_TRUE(apply_dsp_preset_by_id(*live_, base::real_clock(), paths, events(), "unity-voice"));
    auto opened = graph_lab_open(*live_, base::real_clock(), paths, events(), "unity-voice");
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_TRUE(graph_lab_set_macro(*live_, "level", 0.5));
    EXPECT_NEAR(listen().level_db - plain.level_db, -12.0, 0.5);
    ASSERT_TRUE(graph_lab_close(*live_, base::real_clock(), paths, events(), "unity-voice", true));

    stop_voice_conversion(*live_, {});
    clear_voices();
  }
}

// The kill switches keep their threads out of the session, which still converts: inline, with the
// monitor opened on the audio thread. The engine's segment says which way it converted.
TEST_F(LiveVoicePulseTest, KillSwitchesKeepTheirThreadsOutOfTheSession) {
  struct Case {
    bool killed;
    const char* voice;
    double voice_hz;
    const char* thread;
    const char* host_mode;
  };
  const Case cases[] = {{false, "rvc", 440.0, "rvc-bridge", "bridge"},
                        {true, "rvc", 440.0, "rvc-bridge", "inline"},
                        {false, "fast", 220.0, "hyperlite-infer", "worker"},
                        {true, "fast", 220.0, "hyperlite-infer", "inline"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} voice, switches {}", c.voice, c.killed ? "off" : "on"));
    if (c.killed) {
      apply_switches({{"KIVO_DISABLE_RVC_BRIDGE", "1"},
                      {"KIVO_DISABLE_MONITOR_OPENER", "1"},
                      {"KIVO_DISABLE_HYPERLITE_WORKER", "1"}});
    } else {
      apply_switches({});
    }
    if (std::string_view(c.voice) == "rvc") {
      use_tone_voice();
    } else {
      use_fast_voice();
    }
    {
      std::lock_guard lock(events_mutex_);
      events_.clear();
    }
    start();
    EXPECT_NEAR(wait_for_tone(c.voice_hz).frequency_hz, c.voice_hz, 5.0) << "the voice did not reach the cable";
    EXPECT_EQ(threads_named(c.thread), c.killed ? 0 : 1);
    EXPECT_EQ(threads_named("monitor-opener"), c.killed ? 0 : 1);
    stop_voice_conversion(*live_, {});
    const std::vector<Value> summaries = summaries_after_stop();
    ASSERT_FALSE(summaries.empty());
    EXPECT_EQ(summaries.back()["ai_host_mode"], c.host_mode) << summaries.back().dump();
    clear_voices();
  }
}

// The jitter mode the switches resolve is the one the engine runs with, and says so in its segment.
TEST_F(LiveVoicePulseTest, TheEngineRunsWithTheResolvedJitterMode) {
  for (const char* mode : {"off", "conservative", "aggressive"}) {
    SCOPED_TRACE(mode);
    apply_switches({{"KIVO_RVC_JITTER_MODE", mode}});
    use_tone_voice();
    {
      std::lock_guard lock(events_mutex_);
      events_.clear();
    }
    start();
    EXPECT_NEAR(wait_for_tone(440.0).frequency_hz, 440.0, 5.0);
    stop_voice_conversion(*live_, {});
    const std::vector<Value> summaries = summaries_after_stop();
    ASSERT_FALSE(summaries.empty());
    EXPECT_EQ(summaries.back()["output_jitter_mode"], mode) << summaries.back().dump();
    EXPECT_EQ(summaries.back()["jitter_mode_source"], "env");
    clear_voices();
  }
}

// Four times the volume on a tone at half scale: hard clipping in the previous mode, the limiter's
// smooth ceiling in "limited", where the cable carries a sine under 1.0 instead of a square.
TEST_F(LiveVoicePulseTest, TheLimitedVolumeModeLimitsTheCable) {
  live_->state().live_parameters->set(&LiveParameters::output_volume_percent, 400);
  live_->state().passthrough_active->store(false);
  auto louder = dsp::create_effect("gain");
  ASSERT_TRUE(louder->set_params(Value{{"gain_db", 6.0}}));
  set_live_chain(std::move(louder));
  start();
  const Heard clipped = listen();
  float clipped_peak = 0.0f;
  for (float s : recorder_->samples()) clipped_peak = std::max(clipped_peak, std::fabs(s));
  stop_voice_conversion(*live_, {});
  // The clipped session's last blocks reach the recorder after it stopped, later on a busy
  // machine: the limited session is measured from the silence between them.
  const auto silent_by = std::chrono::steady_clock::now() + 10s;
  for (bool silent = false; !silent && std::chrono::steady_clock::now() < silent_by;) {
    std::this_thread::sleep_for(50ms);
    const std::vector<float> so_far = recorder_->samples();
    const std::size_t tail = std::min<std::size_t>(so_far.size(), kRate / 10);
    silent = tail == kRate / 10 &&
             std::all_of(so_far.end() - static_cast<std::ptrdiff_t>(tail), so_far.end(),
                         [](float s) { return std::fabs(s) < 0.01f; });
  }

  apply_switches({{"KIVO_OUTPUT_VOLUME_MODE", "limited"}});
  const std::size_t from = recorder_->recorded_frames();
  start();
  const Heard limited = listen();
  const std::vector<float> samples = recorder_->samples();
  float limited_peak = 0.0f;
  for (std::size_t i = from; i < samples.size(); ++i) limited_peak = std::max(limited_peak, std::fabs(samples[i]));
  EXPECT_GT(clipped_peak, 0.999f);
  EXPECT_LT(limited_peak, 0.995f);
  // A clipped sine is nearly square (about -1 dB); a limited one keeps its crest (about -3 dB).
  EXPECT_GT(clipped.level_db - limited.level_db, 1.5) << clipped.level_db << " against " << limited.level_db;
}

// The silence gate on a tone that sits under its threshold: the energy gate with the gate-based
// profile drops every block, so the cable stays silent; the volume-aware profile converts them.
TEST_F(LiveVoicePulseTest, TheGatingSettingsDecideWhatTheCableCarries) {
  const platform::Paths paths = folder_.paths();
  // The mic tone's RMS is 0.18; a threshold of 0.5 puts it under the energy gate.
  live_->state().live_parameters->set(&LiveParameters::silence_threshold_e4, 5000);
  struct Case {
    const char* profile;
    const char* gate;
    const char* tail;
    bool voice_heard;
  };
  const Case cases[] = {{"volume_aware", "energy", "soft_fade", true},
                        {"gate_based", "energy", "aggressive", false},
                        {"volume_aware", "energy", "aggressive", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} / {} / {}", c.profile, c.gate, c.tail));
    ASSERT_TRUE(set_rvc_processing_profile(*live_, paths, c.profile));
    ASSERT_TRUE(set_rvc_silence_gate_mode(*live_->state().live_parameters, *live_->state().pipeline, paths, c.gate));
    ASSERT_TRUE(set_rvc_tail_cleanup_mode(*live_->state().live_parameters, *live_->state().pipeline, paths, c.tail));
    use_tone_voice();
    start();
    if (c.voice_heard) {
      EXPECT_NEAR(wait_for_tone(440.0).frequency_hz, 440.0, 5.0);
    } else {
      EXPECT_EQ(listen(5000ms).audible, 0u) << "the gate let blocks through";
    }
    stop_voice_conversion(*live_, {});
    clear_voices();
  }
  live_->state().live_parameters->set(&LiveParameters::silence_threshold_e4, 0);
}

// The first second after the cable's stream opens carries the microphone's tone whole: every
// 50 ms window at its frequency and no step a 1 kHz sine of 0.25 cannot make.
TEST_F(LiveVoicePulseTest, TheFirstSecondOnTheCableIsWhole) {
  auto unity = dsp::create_effect("gain");
  set_live_chain(std::move(unity));
  live_->state().passthrough_active->store(false);
  const std::size_t before = recorder_->recorded_frames();
  start();
  std::vector<float> samples;
  for (int i = 0; i < 100 && samples.size() < before + 3 * kRate; ++i) {
    std::this_thread::sleep_for(100ms);
    samples = recorder_->samples();
  }
  std::size_t first = before;
  while (first < samples.size() && std::fabs(samples[first]) < 0.01f) ++first;
  ASSERT_LT(first + kRate + kWindow, samples.size()) << "the tone did not reach the cable";
  const std::size_t start_at = first + kWindow;  // past the fade-in
  for (std::size_t at = start_at; at + kWindow <= start_at + kRate; at += kWindow) {
    const auto measured = audio::testing::measure_whole_cycles(samples, at, kWindow, kRate);
    EXPECT_NEAR(measured.frequency_hz, kMicToneHz, 10.0) << "at " << (at - first) * 1000 / kRate << " ms";
  }
  float largest = 0.0f;
  for (std::size_t i = start_at + 1; i < start_at + kRate; ++i) {
    largest = std::max(largest, std::fabs(samples[i] - samples[i - 1]));
  }
  EXPECT_LT(largest, 0.036f) << "the signal was cut";  // the sine moves at most 0.0327 per sample
}

// The fast voice on its worker thread keeps its deadlines in the engine's own load record: a block
// counts from the moment its input was complete, and its result plays as soon as it is back.
TEST_F(LiveVoicePulseTest, TheFastVoiceKeepsItsDeadlines) {
  use_fast_voice();
  start();
  ASSERT_NEAR(wait_for_tone(220.0).frequency_hz, 220.0, 5.0);
  ASSERT_EQ(threads_named("hyperlite-infer"), 1);
  const audio::RealtimeLoadStats& load = *live_->state().ai_load_stats;
  const std::uint64_t blocks_before = load.blocks.load();
  const std::uint64_t over_before = load.over_budget_blocks.load();
  std::this_thread::sleep_for(4000ms);
  const std::uint64_t blocks = load.blocks.load() - blocks_before;
  const std::uint64_t over = load.over_budget_blocks.load() - over_before;
  EXPECT_GE(blocks, 5u);
  EXPECT_LE(over * 10, blocks) << over << " of " << blocks << " blocks over their budget";
}

// The default noise suppression takes a steady tone down on every path: dry, and through an
// effect that changes nothing itself. Its deepest cut, 25 dB, holds the microphone's -15 dBFS tone
// at -40.05 dBFS, a hair under the level below which a window counts as a gap: the suppressed
// tone is measured down to -60 dBFS, which a gap of silence still stays under. The suppression
// takes about 2 s to reach that cut, later on a slow build; it is waited for until the level
// holds.
TEST_F(LiveVoicePulseTest, NoiseSuppressionRunsUnderTheEffectsToo) {
  constexpr double kSuppressedFloorRms = 0.001;
  start();
  const double raw = listen().level_db;
  live_->state().live_parameters->set(&LiveParameters::noise_suppression, true);
  const Heard suppressed = wait_for_steady_level_under(raw - 6.0, kSuppressedFloorRms);
  set_live_chain(dsp::create_effect("gain"));
  live_->state().passthrough_active->store(false);
  const Heard with_effect = listen(6000ms, kSuppressedFloorRms);
  EXPECT_LT(suppressed.level_db, raw - 6.0);
  // Both seconds carry the tone, in half their windows at least: a silent cable has no level to
  // compare, and two silent seconds would agree.
  EXPECT_GE(suppressed.audible, 10u);
  EXPECT_GE(with_effect.audible, 10u);
  EXPECT_NEAR(with_effect.level_db, suppressed.level_db, 1.5)
      << "raw " << raw << " dB, suppressed " << suppressed.level_db << " dB in " << suppressed.audible
      << " windows, with the effect in " << with_effect.audible;
}

// Pause (the bypass on) with the AI voice and an effect live: the cable carries the microphone's
// own tone, then the shaped voice again on Resume.
TEST_F(LiveVoicePulseTest, PauseGivesTheDryVoiceBack) {
  use_tone_voice();
  set_live_chain(octave_up());
  start();
  ASSERT_NEAR(wait_for_tone(880.0).frequency_hz, 880.0, 5.0);
  const ControlContext control{&base::real_clock(), live_, folder_.paths(), events(), nullptr};
  ASSERT_TRUE(apply_passthrough_mode(control, PassthroughMode::kOn));
  EXPECT_NEAR(wait_for_tone(kMicToneHz).frequency_hz, kMicToneHz, 5.0);
  ASSERT_TRUE(apply_passthrough_mode(control, PassthroughMode::kOff));
  EXPECT_NEAR(wait_for_tone(880.0).frequency_hz, 880.0, 5.0);

  // The effects-only voice pauses the same way.
  stop_voice_conversion(*live_, {});
  clear_voices();
  set_live_chain(octave_up());
  live_->state().passthrough_active->store(false);
  start();
  ASSERT_NEAR(wait_for_tone(2.0 * kMicToneHz).frequency_hz, 2.0 * kMicToneHz, 5.0);
  ASSERT_TRUE(apply_passthrough_mode(control, PassthroughMode::kOn));
  EXPECT_NEAR(wait_for_tone(kMicToneHz).frequency_hz, kMicToneHz, 5.0);
}

// While the AI voice converts, the quality metrics count its converted blocks and no errors (a
// read takes the counts), and the output meter reads the live voice; after the stop the meter
// reads silence, not the last block.
TEST_F(LiveVoicePulseTest, TheMetricsCountTheVoicesBlocksAndTheMeterRestsAfterTheStop) {
  use_tone_voice();
  start();
  ASSERT_NEAR(wait_for_tone(440.0).frequency_hz, 440.0, 5.0);
  (void)session_quality_metrics_json(*live_);
  std::this_thread::sleep_for(3000ms);
  const auto metrics = base::json::parse(session_quality_metrics_json(*live_));
  ASSERT_TRUE(metrics.has_value());
  // 3 s of 6144-sample blocks at 16 kHz: about eight blocks.
  EXPECT_GE((*metrics)["frames_ok"].get<int>(), 4) << metrics->dump();
  EXPECT_EQ((*metrics)["errors"], 0) << metrics->dump();
  const OutputLevel live = read_output_level(*live_);
  EXPECT_TRUE(live.audio_running);
  EXPECT_GT(live.rms, 0.01f);
  EXPECT_GE(live.peak, live.rms);
  stop_voice_conversion(*live_, {});
  const OutputLevel stopped = read_output_level(*live_);
  EXPECT_FALSE(stopped.audio_running);
  EXPECT_EQ(stopped.rms, 0.0f);
  EXPECT_EQ(stopped.peak, 0.0f);
  EXPECT_EQ(stopped.rms_dbfs, -120.0);
  EXPECT_FALSE(stopped.clipping);
}

// ---- The voice chosen is the voice heard --------------------------------------------------

// One effect node: the octave-up pitch shift.
std::string octave_graph(std::string_view id) {
  return fmt::format(
      R"({{"schema":"kivo-live:dsp-preset","schema_version":3,"document_id":"{}","revision":1,)"
      R"("metadata":{{"name":"Octave"}},"compatibility":{{"minimum_app_version":"1.0.0","required_effects":["pitch_shift"]}},)"
      R"("graph":{{"root":"chain","nodes":[{{"kind":"serial","id":"chain","children":["up"]}},)"
      R"({{"kind":"effect","id":"up","type":"pitch_shift","params":{{"semitones":12}}}}]}}}})",
      id);
}

constexpr char kFastVoiceOrigin[] = "https://cdn.test";
const char* const kFastVoiceGraphs[] = {"phone.onnx", "pitch.onnx", "acoustic.onnx"};

// The generated fast voice (speaker 1, 220 Hz) as the catalogue lists it and a download installs it.
void install_fast_voice(const platform::Paths& paths, const std::string& id) {
  const fs::path bundle_dir = fs::path(KIVO_BEATRICE_FIXTURE_DIR) / "tone100";
  std::ifstream manifest(bundle_dir / "manifest.json");
  const Value bundle = *base::json::parse(std::string(std::istreambuf_iterator<char>(manifest), {}));
  Value artifacts = Value::array();
  for (const char* file : kFastVoiceGraphs) {
    artifacts.push_back({{"filename", file},
                         {"sizeBytes", fs::file_size(bundle_dir / file)},
                         {"sha256", bundle["graphs"][file]},
                         {"url", std::string(kFastVoiceOrigin) + "/models/hyperlite/test/" + id + "/" + file}});
  }
  const Value presentation = {{"image", "bundled:jett"}, {"accentColor", "#71e8ff"}, {"portraitScale", 1.0},
                              {"portraitOffsetY", 0},    {"reelScale", 1.0},       {"reelOffsetY", 0}};
  const Value voice = {{"id", id},           {"revision", 1u},      {"name", "Tone"},  {"tone", "Clear"},
                       {"accent", "cyan"},   {"gender", "neutral"}, {"defaultPitchShift", 0},
                       {"speakerIndex", 1u}, {"sortOrder", 0},      {"artifacts", artifacts},
                       {"bundle", bundle},   {"presentation", presentation}};
  Value catalogue = {{"schema", "kivo.hyperlite.beatrice-catalogue.v1"}, {"revision", "test.1"}};
  catalogue["voices"] = Value::array({voice});
  const fs::path catalogue_dir = *beatrice_catalogue_dir(paths);
  testing::write_file(catalogue_dir / "manifest.json", catalogue.dump());
  auto parsed = parse_beatrice_catalogue(catalogue.dump(), kFastVoiceOrigin);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  const fs::path folder = catalogue_voice_dir(catalogue_dir, parsed->voices.at(0));
  fs::create_directories(folder);
  for (const char* file : kFastVoiceGraphs) fs::copy_file(bundle_dir / file, folder / file);
  testing::write_file(folder / "manifest.json", base::json::write_pretty(parsed->voices.at(0).bundle));
  testing::write_file(folder / ".kivo-verified-v1", bundle_digest(parsed->voices.at(0)));
}

// A library voice whose load starts the real worker with the generated tone voice (440 Hz for any
// input): the voice selection's own loading, with only the model files stood in.
VoiceLoadServices tone_voice_services(const platform::Paths& paths, const fs::path& models) {
  fs::create_directories(models);
  EXPECT_TRUE(testing::write_core_model_stand_ins(models));
  testing::write_file(models / "libonnxruntime.so", std::string(16, 'x'));
  fs::create_directories(voices_dir(paths) / "tone");
  testing::write_file(voices_dir(paths) / "tone" / "model.onnx", std::string(4096, 'x'));
  VoiceLibrary library;
  VoiceEntry entry;
  entry.id = "tone";
  entry.name = "Tone";
  entry.model_path = "tone/model.onnx";
  entry.source = VoiceSource::kCustom;
  entry.sample_rate = 40000;
  library.voices.push_back(entry);
  EXPECT_TRUE(save_voice_library(library, voice_library_path(paths)).has_value());

  WorkerSpawnOptions options;
  options.command = {KIVO_WORKER_EXECUTABLE, {"--kivo-inference-worker"}};
  options.clock = &worker_testing::still_clock();
  VoiceLoadServices services;
  services.launcher = [real = default_worker_launcher(options)](const WorkerLaunch& asked, std::chrono::nanoseconds) {
    WorkerLaunch launch = asked;
    launch.request = worker_testing::tone_voice_load();
    launch.request.warmup = {1600, 8000, 1600};
    launch.backend_label = ExecutionBackend::Cpu;
    return real(launch, 180s);
  };
  services.models_dir = [models]() -> std::expected<fs::path, std::string> { return models; };
  services.select_runtime = [models]() -> std::expected<InferenceRuntimeSelection, std::string> {
    InferenceRuntimeSelection selection;
    selection.backend = ExecutionBackend::Cpu;
    selection.runtime_library = models / "libonnxruntime.so";
    return selection;
  };
  services.runtime_gate = []() -> std::expected<void, std::string> { return {}; };
  services.worker_runtime = [](ExecutionBackend) -> std::expected<WorkerRuntimeConfig, std::string> {
    return WorkerRuntimeConfig{KIVO_ONNXRUNTIME_DEFAULT_LIBRARY, "", false};
  };
  services.select_gpu = [](const VoiceConfig&, core::GpuPreference) -> std::expected<std::optional<DxgiAdapter>, std::string> {
    return std::nullopt;
  };
  services.clock = &worker_testing::still_clock();
  return services;
}

// Every order of the three kinds, chosen as a control action's select_voice chooses them and then
// as the window's commands do, heard on the cable. A preset keeps the AI layer and a voice keeps the effects, so with the octave preset
// on, the pitch tells which voice plays: the dry microphone 2 kHz, the fast voice 440 Hz, the High
// Quality voice 880 Hz. The walk passes every ordered pair of kinds, and a High Quality voice
// chosen after the effects with a fast voice loaded before.
TEST_F(LiveVoicePulseTest, TheVoiceChosenIsTheVoiceHeardInEveryOrder) {
  const platform::Paths paths = folder_.paths();
  auto dirs = resolve_dsp_preset_dirs(paths);
  ASSERT_TRUE(dirs.has_value());
  testing::write_file(dirs->user_dir / "octave.json", octave_graph("octave-voice"));
  install_fast_voice(paths, "tone-fast");
  VoiceApplyContext context;
  context.clock = &base::real_clock();
  context.live = live_;
  context.paths = paths;
  context.events = events();
  context.load_services = tone_voice_services(paths, folder_.data() / "models");
  context.fast_voice_download_origin = kFastVoiceOrigin;
  start();
  ASSERT_NEAR(wait_for_tone(kMicToneHz).frequency_hz, kMicToneHz, 5.0);

  const VoiceTarget effects{VoiceTarget::Kind::kDsp, "octave-voice"};
  const VoiceTarget fast{VoiceTarget::Kind::kHyperlite, "tone-fast"};
  const VoiceTarget rvc{VoiceTarget::Kind::kRvc, "tone"};
  // A control action's select_voice, or what the window's own commands run for the kind: the
  // effect preset, the fast voice's activation, the library voice's activation and AI switch.
  const auto by_control = [&](const VoiceTarget& target) { return apply_dsp_chain_state(context, target, std::nullopt, true); };
  const auto by_window = [&](const VoiceTarget& target) -> std::expected<void, std::string> {
    const ControlContext control{&base::real_clock(), live_, paths, events(), nullptr};
    switch (target.kind) {
      case VoiceTarget::Kind::kDsp: {
        auto applied = apply_dsp_preset_by_id(*live_, base::real_clock(), paths, events(), target.id);
        if (!applied) return std::unexpected(applied.error());
        return {};
      }
      case VoiceTarget::Kind::kHyperlite: {
        const HyperliteContext hyperlite{paths, kFastVoiceOrigin, events()};
        auto activated = run_hyperlite_activation(*live_, hyperlite, target.id);
        if (!activated) return std::unexpected(activated.error());
        return {};
      }
      case VoiceTarget::Kind::kRvc: {
        auto lease = VoiceSwitchLease::acquire(live_->state().switching->voice_switch_slot);
        if (!lease) return std::unexpected(std::string(voice_switch_refusal_text(lease.error())));
        const VoiceLoadContext load{events(), paths, context.load_services};
        auto activated = activate_rvc_voice(*live_, base::real_clock(), load, nullptr, target.id, std::move(*lease));
        if (!activated) return std::unexpected(activated.error());
        return set_rvc_enabled(control, true);
      }
      case VoiceTarget::Kind::kCombination:
        break;
    }
    return std::unexpected(std::string("no window path"));
  };
  struct Step {
    bool window;
    VoiceTarget target;
    double heard_hz;
    const char* engine;  // the control state's AI engine
  };
  const Step walk[] = {{false, effects, 2000.0, nullptr}, {false, effects, 2000.0, nullptr},
                       {false, fast, 440.0, "hyperlite"}, {false, fast, 440.0, "hyperlite"},
                       {false, rvc, 880.0, "rvc"},        {false, rvc, 880.0, "rvc"},
                       {false, effects, 880.0, "rvc"},    {false, rvc, 880.0, "rvc"},
                       {false, fast, 440.0, "hyperlite"}, {false, effects, 440.0, "hyperlite"},
                       {false, rvc, 880.0, "rvc"},        {true, fast, 440.0, "hyperlite"},
                       {true, rvc, 880.0, "rvc"},         {true, effects, 880.0, "rvc"},
                       {true, fast, 440.0, "hyperlite"},  {true, effects, 440.0, "hyperlite"},
                       {true, rvc, 880.0, "rvc"}};
  const char* const kinds[] = {"effects", "rvc", "fast voice", "combination"};
  SoundboardState soundboard;
  for (std::size_t i = 0; i < std::size(walk); ++i) {
    const Step& step = walk[i];
    SCOPED_TRACE(fmt::format("step {}: {} by {}", i + 1, kinds[static_cast<int>(step.target.kind)],
                             step.window ? "the window" : "a control action"));
    auto applied = step.window ? by_window(step.target) : by_control(step.target);
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_NEAR(wait_for_tone(step.heard_hz).frequency_hz, step.heard_hz, 10.0);
    auto control = build_control_state(*live_, soundboard);
    ASSERT_TRUE(control.has_value()) << control.error();
    const Value ai = (*base::json::parse(control->to_json()))["ai"];
    if (step.engine != nullptr) {
      EXPECT_EQ(ai.value("engine", ""), step.engine) << control->to_json();
    }
  }
  stop_voice_conversion(*live_, {});
}

}  // namespace
}  // namespace kivo::app::live_voice_pulse_test
