// The live session end to end from the real embedded page on the test display, against the private
// PulseAudio server of scripts/pulse-test-daemon: the page lists the microphones, picks the test
// microphone and the test cable, starts the audio, hears its events, and a 440 Hz tone played into
// the microphone leaves the cable an octave up through the live chain; the stop silences the cable
// and leaves no session thread and no stream behind; a microphone that goes away ends the session
// with its notice on the page instead of the session recording the virtual microphone; a restart
// of the sound server while the page plays its interface cues leaves the page answering every
// press and the voice back on the cable; a Studio take begun at once after the program's first
// start holds each word where it was said. Real time and real devices, so it runs alone.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sndfile.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <gtest/gtest.h>

#include "app/base/context/application_context.h"
#include "app/base/context/tests/window_harness.h"
#include "app/base/logging/startup_records.h"
#include "app/base/logging/startup_state.h"
#include "app/inference/inference_protocol/worker_client.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_session/session_helpers.h"
#include "app/live/voice_session/worker_faults.h"
#include "app/presets/preset_library/dsp_preset_dirs.h"
#include "app/shell/window_lifecycle/quit_sequence.h"
#include "app/speech/studio/studio_workspace.h"
#include "app/voice_setup/app_state/backend_activation.h"
#include "app/voice_setup/app_state/loaded_voice_model.h"
#include "app/tests/command_page_support.h"
#include "app/tests/config_test_support.h"
#include "app/tests/preset_test_support.h"
#include "app/tests/pulse_test_server.h"
#include "app/tests/worker_test_support.h"
#include "kivo-base/audio_device.h"
#include "kivo-base/clock.h"
#include "kivo-base/json.h"
#include "kivo-base/poison_mutex.h"
#include "kivo-dsp/effect_chain.h"
#include "kivo_test_paths.h"
#include "kivo-base/log.h"
#include "platform/audio_endpoints.h"
#include "platform/pulse_audio_host.h"
#include "kivo-audio/device_selection.h"
#include "kivo-dsp/effect_factory.h"
#include "support/signal_io.h"
#include "support/tone_measure.h"

namespace kivo::app::voice_session_page_test {

namespace fs = std::filesystem;
namespace pa = platform::audio;
using namespace std::chrono_literals;
using context::testing::pump_until;

constexpr char kMicSink[] = "Kivo Test Mic";
constexpr char kMicSource[] = "Monitor of Kivo Test Mic";
constexpr char kCable[] = "Kivo Test Cable";
constexpr char kCableMonitor[] = "Monitor of Kivo Test Cable";
constexpr std::uint32_t kRate = 48000;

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

// `pactl list short <what>` on the test server: one line per stream.
std::string pactl_list(const char* what) {
  std::string out;
  std::FILE* pipe = ::popen(fmt::format("pactl list short {} 2>/dev/null", what).c_str(), "r");
  if (pipe == nullptr) return "pactl did not run";
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) out += line;
  ::pclose(pipe);
  return out;
}

// The first column of the line of `pactl list short <what>` whose second column is `name`; empty
// when none is.
std::string pactl_index_of(const char* what, std::string_view name) {
  const std::string listed = pactl_list(what);
  std::size_t at = 0;
  while (at < listed.size()) {
    const std::size_t end = std::min(listed.find('\n', at), listed.size());
    const std::string line = listed.substr(at, end - at);
    const std::size_t tab = line.find('\t');
    const std::size_t next = tab == std::string::npos ? std::string::npos : line.find('\t', tab + 1);
    if (tab != std::string::npos && line.substr(tab + 1, next == std::string::npos ? std::string::npos : next - tab - 1) == name) {
      return line.substr(0, tab);
    }
    at = end + 1;
  }
  return {};
}

// Whether a client's stream of `pactl list short source-outputs` records the source of index
// `source`. The server's own streams (a remap source reading its master) have no client ("-").
bool source_is_recorded(const std::string& source) {
  if (source.empty()) return false;
  const std::string listed = pactl_list("source-outputs");
  std::size_t at = 0;
  while (at < listed.size()) {
    const std::size_t end = std::min(listed.find('\n', at), listed.size());
    std::vector<std::string> columns;
    for (std::size_t from = at; from <= end;) {
      const std::size_t tab = std::min(listed.find('\t', from), end);
      columns.push_back(listed.substr(from, tab - from));
      from = tab + 1;
    }
    if (columns.size() > 2 && columns[1] == source && columns[2] != "-") return true;
    at = end + 1;
  }
  return false;
}

std::vector<float> sine(double hz, double seconds, float amplitude) {
  std::vector<float> out(static_cast<std::size_t>(seconds * kRate));
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / kRate));
  }
  return out;
}

class VoiceSessionPageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    has_display_ = context::testing::start_gtk_on_test_display();
    root_ = fs::temp_directory_path() / fmt::format("kivo-voice-session-page-{}", ::getpid());
    fs::remove_all(root_);
    configure_startup_records({&base::real_clock(), root_ / "state" / "logs"});
    begin_startup_state();
  }
  static void TearDownTestSuite() {
    fs::remove_all(root_);
  }

  void SetUp() override {
    if (!has_display_) GTEST_SKIP() << "no test display (run under the kivo_xvfb fixture)";
    pulse_ = pa::make_pulse_audio_host();
    if (!pulse_->devices()) GTEST_SKIP() << "no PulseAudio server reachable";
    if (!audio::find_audio_device(*pulse_, kMicSink, false) || !audio::find_audio_device(*pulse_, kCableMonitor, true)) {
      GTEST_SKIP() << "the server lacks the sinks of scripts/pulse-test-daemon";
    }
    // Noise suppression takes a steady tone out as noise within a second or two; the tone here
    // stands for a voice.
    ASSERT_TRUE(testing::switch_noise_suppression_off(*voice_.live->state().live_parameters, root_));
    // The page's interface cues would hold an output stream of the web view's own on the server
    // whose streams the tests count: they are switched off.
    auto storage = testing::returning_user_storage();
    storage["kivorvc-ui-sounds"] = "0";
    auto page = testing::open_command_page(context_, root_, root_ / "webview", &base::real_clock(), {}, storage, voice_);
    ASSERT_TRUE(page) << page.error();
    app_ = std::move(page->app);
    window_ = page->window;
  }
  void TearDown() override {
    if (app_) run_quit_audio_cleanup(*app_);
    app_.reset();
    EXPECT_TRUE(pump_until([] { return running_session_helpers() == 0; }));
  }

  std::string script(std::string body) { return testing::page_script(*window_, std::move(body)); }

  static inline bool has_display_ = false;
  static inline fs::path root_;
  const context::ApplicationContext context_ = context::build_application_context();
  std::unique_ptr<pa::AudioHost> pulse_;
  // The application's live voice, one per test.
  testing::TestLiveVoice voice_;
  std::unique_ptr<platform::shell::App> app_;
  platform::webview::Window* window_ = nullptr;
};

// A Studio take begun at once after the voice starts, the first start and the first take of the
// program (the suite runs this test first): two words said 0.3 s and 2.6 s after the press of
// Record, the take stopped 3.0 s after it; each word lies in the file within 0.2 s of when it was
// said. The microphone is live from before the program opens it, as a real one is, and says each
// word at its instant; a recorder of its own, running from before the press, hears each word then.
TEST_F(VoiceSessionPageTest, AStudioTakeBegunAtOnceAfterTheFirstStartHoldsEachWordWhereItWasSaid) {
  auto mic = audio::find_audio_device(*pulse_, kMicSink, false);
  auto mic_source = audio::find_audio_device(*pulse_, kMicSource, true);
  ASSERT_TRUE(mic && mic_source);
  {
    auto settings = hold(testing::process_pipeline_settings()->voice_pipeline_settings);
    settings->input_device = kMicSource;
    settings->output_device = kCable;
    settings->virtual_cable_provider = "linux_kivo_daze_sink";
  }
  struct Stop {
    LiveVoice& live;
    ~Stop() { stop_voice_conversion(live, {}); }
  } stop{*voice_.live};
  auto microphone = audio::testing::LiveMicrophone::start(*mic, 5s);
  ASSERT_TRUE(microphone) << microphone.error();
  auto witness = audio::testing::SignalRecorder::start(*mic_source, std::size_t{kRate} * 10);
  ASSERT_TRUE(witness) << witness.error();
  const auto now_ns = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  EXPECT_EQ(script(R"(return await window.__KIVO_BRIDGE__.invoke("start_audio_passthrough");)"), "\"Audio passthrough started\"");
  const std::int64_t asked = now_ns();
  EXPECT_EQ(script(R"(
    const recording = await window.__KIVO_BRIDGE__.invoke("studio_start_recording");
    return recording === null ? "recording" : JSON.stringify(recording);)"),
            "\"recording\"");
  const std::int64_t answered = now_ns();  // the press lies between `asked` and `answered`

  constexpr std::int64_t kSaidNs[] = {300'000'000, 2'600'000'000};
  for (const std::int64_t said : kSaidNs) ASSERT_TRUE(microphone->say(sine(1000.0, 0.2, 0.25f), answered + said));
  pump_until([&] { return now_ns() - answered >= 3'000'000'000; }, 10s);
  const std::string stopped = script(R"(
    const info = await window.__KIVO_BRIDGE__.invoke("studio_stop_recording");
    return JSON.stringify(info);)");
  const auto info = base::json::parse(base::json::parse(stopped).value().get<std::string>());
  ASSERT_TRUE(info.has_value()) << stopped;
  witness->stop();

  SF_INFO format{};
  SNDFILE* file = sf_open(info->value("path", "").c_str(), SFM_READ, &format);
  ASSERT_NE(file, nullptr) << stopped;
  std::vector<float> samples(static_cast<std::size_t>(format.frames * format.channels));
  sf_readf_float(file, samples.data(), format.frames);
  sf_close(file);
  fs::remove(info->value("path", ""));
  ASSERT_EQ(format.channels, 1);
  const auto rate = static_cast<double>(format.samplerate);
  const auto loud = [](float x) { return std::abs(x) > 0.05f; };
  const std::vector<float> captured = witness->samples();
  auto in_file = samples.cbegin();
  auto at_mic = captured.cbegin();
  std::vector<std::string> found_at;
  for (std::size_t k = 0; k < std::size(kSaidNs); ++k) {
    SCOPED_TRACE(fmt::format("the word said {} s after the press", static_cast<double>(kSaidNs[k]) / 1e9));
    // The microphone says it then: its own recorder hears it within a block or two.
    at_mic = std::find_if(at_mic, captured.cend(), loud);
    ASSERT_NE(at_mic, captured.cend()) << "the microphone's recorder did not hear the word";
    const auto heard = witness->instant_of(static_cast<std::uint64_t>(at_mic - captured.cbegin()));
    ASSERT_TRUE(heard.has_value());
    EXPECT_NEAR(static_cast<double>(*heard - (answered + kSaidNs[k])) / 1e9, 0.0, 0.05) << "the microphone said the word off its instant";
    // The take holds it where it was said: the press lies between `asked` and `answered`.
    in_file = std::find_if(in_file, samples.cend(), loud);
    ASSERT_NE(in_file, samples.cend()) << "the word is not in the file";
    const double found = static_cast<double>(in_file - samples.cbegin()) / rate;
    const double earliest = static_cast<double>(kSaidNs[k]) / 1e9;
    const double latest = static_cast<double>(answered + kSaidNs[k] - asked) / 1e9;
    found_at.push_back(fmt::format("{:.3f}", found));
    EXPECT_GE(found, earliest - 0.2) << "said " << earliest << "-" << latest << " s after the press";
    EXPECT_LE(found, latest + 0.2) << "said " << earliest << "-" << latest << " s after the press";
    // Past the word and the silence after it.
    in_file += std::min<std::ptrdiff_t>(samples.cend() - in_file, static_cast<std::ptrdiff_t>(rate));
    at_mic += std::min<std::ptrdiff_t>(captured.cend() - at_mic, witness->sample_rate());
  }
  std::printf("the take of %.3f s holds the words said at 0.3 and 2.6 s at %s s\n", static_cast<double>(samples.size()) / rate,
              fmt::format("{}", fmt::join(found_at, " and ")).c_str());
}

TEST_F(VoiceSessionPageTest, ThePageStartsTheEffectsVoiceAndTheCableCarriesTheToneAnOctaveUp) {
  auto log = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096);
  log->set_pattern("%n|%l|%v");
  base::set_log_sinks({log});
  {
    dsp::EffectChain chain;
    auto pitch = dsp::create_effect("pitch_shift");
    ASSERT_TRUE(pitch->set_params(base::json::Value{{"semitones", 12}}));
    chain.add_effect(std::move(pitch));
    chain.prepare(kRate);
    *voice_.live->state().live_effect_chain->lock() = std::move(chain);
  }
  // The effects voice is live: effects on and the bypass off.
  voice_.live->state().dsp_effects_enabled->store(true);
  voice_.live->state().passthrough_active->store(false);
  struct Bypass {
    LiveVoice& live;
    ~Bypass() { live.state().passthrough_active->store(true); }
  } bypass{*voice_.live};

  const std::string started = script(fmt::format(R"(
    const bridge = window.__KIVO_BRIDGE__;
    window.heard = [];
    for (const name of ["audio-started", "status-changed", "conversion-stopped"]) {{
      const handler = bridge.transformCallback((e) => window.heard.push([e.event, e.payload]));
      await bridge.invoke("plugin:event|listen", {{event: name, target: {{kind: "Any"}}, handler}});
    }}
    const inputs = await bridge.invoke("list_input_devices");
    const outputs = await bridge.invoke("list_output_devices");
    const settings = await bridge.invoke("get_settings");
    await bridge.invoke("update_settings", {{settings: {{...settings, inputDevice: "{}", outputDevice: "{}",
                                                         virtualCableProvider: "linux_kivo_daze_sink"}}}});
    const reply = await bridge.invoke("start_audio_passthrough");
    return JSON.stringify([inputs.some((d) => d.name === "{}"), outputs.some((d) => d.name === "{}"), reply]);)",
                                                 kMicSource, kCable, kMicSource, kCable));
  EXPECT_EQ(started, R"("[true,true,\"Audio passthrough started\"]")");
  ASSERT_TRUE(voice_.live->state().audio_running->load());

  auto mic = audio::find_audio_device(*pulse_, kMicSink, false);
  auto cable_monitor = audio::find_audio_device(*pulse_, kCableMonitor, true);
  ASSERT_TRUE(mic && cable_monitor);
  {
    auto recorder = audio::testing::SignalRecorder::start(*cable_monitor, 4 * kRate);
    ASSERT_TRUE(recorder) << recorder.error();
    auto player = audio::testing::SignalPlayer::start(*mic, sine(440.0, 3.0, 0.3f));
    ASSERT_TRUE(player) << player.error();
    ASSERT_TRUE(pump_until([&] { return player->finished() && recorder->recorded_frames() >= 3 * kRate; }));
    const std::vector<float> heard = recorder->samples();
    // The middle of the tone: well after the chain's onset, before its end.
    const auto measured = audio::testing::median_over_windows(heard, kRate, 5 * kRate / 2, 2400, kRate);
    EXPECT_GT(measured.rms, 0.02) << "the cable stayed silent";
    EXPECT_NEAR(measured.frequency_hz, 880.0, 5.0);
  }

  const std::string stopped = script(R"(
    const bridge = window.__KIVO_BRIDGE__;
    const reply = await bridge.invoke("stop_conversion");
    await new Promise((resolve) => setTimeout(resolve, 200));
    return JSON.stringify([reply, window.heard]);)");
  EXPECT_EQ(stopped,
            R"("[\"Voice conversion stopped\",[[\"audio-started\",null],)"
            R"([\"status-changed\",{\"is_model_loaded\":false,\"is_running\":true,\"pitch_shift\":0}],)"
            R"([\"conversion-stopped\",null],)"
            R"([\"status-changed\",{\"is_model_loaded\":false,\"is_running\":false,\"pitch_shift\":0}]]]")");
  EXPECT_FALSE(voice_.live->state().audio_running->load());
  {
    auto recorder = audio::testing::SignalRecorder::start(*cable_monitor, kRate);
    ASSERT_TRUE(recorder) << recorder.error();
    auto player = audio::testing::SignalPlayer::start(*mic, sine(440.0, 0.5, 0.3f));
    ASSERT_TRUE(player) << player.error();
    ASSERT_TRUE(pump_until([&] { return player->finished() && recorder->recorded_frames() >= kRate / 2; }));
    const std::vector<float> heard = recorder->samples();
    float loudest = 0.0f;
    for (float s : heard) loudest = std::max(loudest, std::fabs(s));
    EXPECT_EQ(loudest, 0.0f) << "the cable still sounds after the stop";
  }
  EXPECT_EQ(threads_named("audio-passthrou"), 0);
  EXPECT_TRUE(pump_until([] {
    return threads_named("rt-log") == 0 && threads_named("rvc-pipeline-re") == 0 && threads_named("input-meter") == 0;
  }));
  EXPECT_EQ(pactl_list("sink-inputs"), "");
  EXPECT_EQ(pactl_list("source-outputs"), "");

  // The session's own lines reach the log through "rt-log", up to the last one of its teardown.
  base::set_log_sinks({});
  const std::vector<std::string> lines = log->last_formatted();
  std::string text;
  for (const std::string& line : lines) text += line;
  for (const char* wanted : {"app.voice_session|info|Starting audio passthrough thread...",
                             "app.voice_session|info|Using selected virtual primary output from provider "
                             "linux_kivo_daze_sink: Kivo Test Cable",
                             "app.voice_session|info|Audio passthrough started, entering processing loop",
                             "app.voice_session|info|Audio passthrough stopped",
                             "app.voice_session|info|Voice conversion stopped"}) {
    EXPECT_NE(text.find(wanted), std::string::npos) << wanted << " is not in the log:\n" << text;
  }
}

// The measured tone of `heard` between `from` and `to` (frames).
audio::testing::Measured tone_between(const std::vector<float>& heard, std::size_t from, std::size_t to) {
  return audio::testing::median_over_windows(heard, from, to, 2400, kRate);
}

// The median frequency of the audible 50 ms windows of heard[from, to): a loaded machine may leave
// gaps between converted blocks, which says nothing about the voice's pitch. 0 when none is audible.
double audible_frequency(const std::vector<float>& heard, std::size_t from, std::size_t to) {
  std::vector<double> frequencies;
  for (std::size_t at = from; at + 2400 <= to; at += 2400) {
    const auto m = audio::testing::measure_whole_cycles(heard, at, 2400, kRate);
    if (m.rms > 0.02) frequencies.push_back(m.frequency_hz);
  }
  if (frequencies.empty()) return 0.0;
  std::nth_element(frequencies.begin(), frequencies.begin() + static_cast<std::ptrdiff_t>(frequencies.size() / 2),
                   frequencies.end());
  return frequencies[frequencies.size() / 2];
}

int count_of(const std::string& text, std::string_view what) {
  int count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

TEST_F(VoiceSessionPageTest, TheAiVoiceReachesTheCableThroughTheBridgeAndSurvivesAKilledWorker) {
  auto log = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8192);
  log->set_pattern("%n|%l|%v");
  base::set_log_sinks({log});
  struct Unload {
    LiveVoice& live;
    ~Unload() {
      stop_voice_conversion(live, {});
      base::set_log_sinks({});
      *hold(*live.state().inference_worker) = nullptr;
      *hold(*live.state().active_ai_model) = nullptr;
      live.state().ai_voice_generation->fetch_add(1);
      live.state().ai_processing_enabled->store(false);
      live.state().passthrough_active->store(true);
    }
  } unload{*voice_.live};

  // The tone voice in a real worker, placed as voice loading places it: the client, the loaded
  // model and the committed backend of generation 1.
  WorkerSpawnOptions options;
  options.command = {KIVO_WORKER_EXECUTABLE, {"--kivo-inference-worker"}};
  options.clock = &worker_testing::still_clock();
  WorkerLaunch launch;
  launch.request = worker_testing::tone_voice_load();
  launch.request.warmup = {1600, 8000, 1600};
  launch.backend_label = ExecutionBackend::Cpu;
  auto loaded = load_pipeline_in_worker(launch, 180s, options);
  ASSERT_TRUE(loaded.has_value()) << format_worker_error(loaded.error());
  const int first_pid = (*loaded)->channel->pid();
  auto client = std::make_shared<InferenceWorkerClient>(std::move(*loaded), launch, default_worker_launcher(options),
                                                        base::real_clock());
  {
    auto activation = backend_activation_store(*testing::process_voice_switching()).lock();
    activation->active_backend = ActiveBackend{.requested_backend = "cpu", .active_backend = "CPU", .generation = 1};
    activation->last_generation = 1;
  }
  reset_worker_bridge_generation(client->shares(), 1);
  *hold(*voice_.live->state().active_ai_model) =
      std::make_shared<const LoadedVoiceModel>(LoadedVoiceModel{"cpu", "rvc_v2", "rmvpe", VoiceSource::kCustom});
  *hold(*voice_.live->state().inference_worker) = client;
  {
    auto settings = hold(testing::process_pipeline_settings()->voice_pipeline_settings);
    settings->block_size_ms = 1600;
    settings->extra_samples = 8000;
    settings->crossfade_size = 1600;
  }
  voice_.live->state().ai_voice_generation->fetch_add(1);

  const std::string started = script(fmt::format(R"(
    const bridge = window.__KIVO_BRIDGE__;
    window.heard = [];
    for (const name of ["conversion-started", "backend-activation-changed", "gpu-recovery-applied",
                        "rvc-conversion-error", "hardware-voice-segment-summary"]) {{
      const handler = bridge.transformCallback((e) => window.heard.push([e.event, e.payload]));
      await bridge.invoke("plugin:event|listen", {{event: name, target: {{kind: "Any"}}, handler}});
    }}
    const settings = await bridge.invoke("get_settings");
    await bridge.invoke("update_settings", {{settings: {{...settings, inputDevice: "{}", outputDevice: "{}",
                                                         virtualCableProvider: "linux_kivo_daze_sink"}}}});
    return JSON.stringify(await bridge.invoke("start_conversion"));)",
                                                 kMicSource, kCable));
  EXPECT_EQ(started, R"("\"Audio passthrough started\"")");
  ASSERT_TRUE(voice_.live->state().audio_running->load());

  auto mic = audio::find_audio_device(*pulse_, kMicSink, false);
  auto cable_monitor = audio::find_audio_device(*pulse_, kCableMonitor, true);
  ASSERT_TRUE(mic && cable_monitor);
  constexpr std::size_t kRecordFrames = 40 * kRate;
  auto recorder = audio::testing::SignalRecorder::start(*cable_monitor, kRecordFrames);
  ASSERT_TRUE(recorder) << recorder.error();
  auto started_player = audio::testing::SignalPlayer::start(*mic, sine(1000.0, 36.0, 0.25f));
  ASSERT_TRUE(started_player) << started_player.error();
  std::optional<audio::testing::SignalPlayer> player(std::move(*started_player));
  // The last half second, recorded at least a second after `from`, carries the voice's tone.
  auto audible_since = [&](std::size_t from) {
    const std::vector<float> heard = recorder->samples();
    if (heard.size() < from + kRate) return false;
    return std::fabs(audible_frequency(heard, heard.size() - kRate / 2, heard.size()) - 440.0) < 20.0;
  };
  ASSERT_TRUE(pump_until([&] { return audible_since(0); }, 20s)) << "the voice did not reach the cable";
  {
    const std::vector<float> heard = recorder->samples();
    EXPECT_NEAR(audible_frequency(heard, heard.size() - kRate, heard.size()), 440.0, 5.0);
  }

  ASSERT_EQ(::kill(first_pid, SIGKILL), 0);
  const std::size_t killed_at = recorder->recorded_frames();
  // Silent while a new worker starts, then the tone again. With the worker's files in the page
  // cache (a session ran before in this process) the new worker converts again some 100 ms after
  // the kill: the silence is looked for in all that came since, 50 ms of it, not at the end of
  // what has come.
  constexpr std::size_t kQuiet = kRate / 20;
  std::optional<std::size_t> silent_at;
  std::size_t scanned = killed_at;
  ASSERT_TRUE(pump_until(
      [&] {
        const std::vector<float> heard = recorder->samples();
        for (std::size_t& at = scanned; at + kQuiet <= heard.size(); at += kRate / 200) {
          double sum = 0.0;
          for (std::size_t k = at; k < at + kQuiet; ++k) sum += static_cast<double>(heard[k]) * heard[k];
          if (std::sqrt(sum / kQuiet) >= 0.005) continue;
          silent_at = at + kQuiet;
          return true;
        }
        return false;
      },
      30s))
      << "the cable never fell silent after the worker was killed";
  ASSERT_TRUE(pump_until([&] { return audible_since(*silent_at); }, 60s)) << "the tone did not come back";
  {
    const std::vector<float> heard = recorder->samples();
    EXPECT_NEAR(audible_frequency(heard, heard.size() - kRate, heard.size()), 440.0, 5.0);
  }

  const std::string events = script(R"(
    const bridge = window.__KIVO_BRIDGE__;
    const reply = await bridge.invoke("stop_conversion");
    await new Promise((resolve) => setTimeout(resolve, 500));
    return JSON.stringify([reply, window.heard]);)");
  player.reset();
  recorder->stop();
  base::set_log_sinks({});
  const auto parsed = base::json::parse(base::json::parse(events)->get<std::string>());
  ASSERT_TRUE(parsed) << events;
  EXPECT_EQ((*parsed)[0], "Voice conversion stopped");
  int activation_changes = 0;
  int recoveries = 0;
  int conversion_errors = 0;
  int conversions_started = 0;
  std::vector<std::string> summary_reasons;
  for (const auto& event : (*parsed)[1]) {
    const std::string name = event[0].get<std::string>();
    if (name == "backend-activation-changed") ++activation_changes;
    if (name == "conversion-started") ++conversions_started;
    if (name == "rvc-conversion-error") ++conversion_errors;
    if (name == "hardware-voice-segment-summary") summary_reasons.push_back(event[1]["end_reason"].get<std::string>());
    if (name == "gpu-recovery-applied") {
      ++recoveries;
      EXPECT_EQ(event[1]["mode"], "worker_cpu_restart");
    }
  }
  EXPECT_EQ(conversions_started, 1);
  EXPECT_EQ(activation_changes, 1) << events;
  EXPECT_EQ(recoveries, 1) << events;
  EXPECT_LE(conversion_errors, 2) << events;
  ASSERT_FALSE(summary_reasons.empty()) << events;
  EXPECT_EQ(summary_reasons.back(), "stopped");

  std::string text;
  for (const std::string& line : log->last_formatted()) text += line;
  EXPECT_EQ(count_of(text, "SESSION_PLAYBACK_HEALTH"), 1) << text;
}

// The chosen microphone goes away during a session (its module unloaded) while the server's default
// input is the program's own virtual microphone, where a server moves it: the session gives up
// instead of following the server there, so a call never hears the program's own output back, and
// the page shows the microphone's lost-device notice; nothing records the virtual microphone or the
// cable's monitor afterwards either.
TEST_F(VoiceSessionPageTest, ALostMicrophoneEndsTheSessionWithItsNoticeInsteadOfRecordingTheVirtualMicrophone) {
  auto server = pa::make_pulse_sound_server();
  const std::string default_before = server->default_source().value_or("");
  struct Modules {
    pa::SoundServer& server;
    std::string default_source;
    std::vector<std::uint32_t> loaded;
    ~Modules() {
      for (auto index = loaded.rbegin(); index != loaded.rend(); ++index) (void)server.unload_module(*index);
      if (!default_source.empty()) (void)server.set_default_source(default_source);
    }
  } modules{*server, default_before, {}};
  for (const auto& [name, argument] : std::vector<std::pair<std::string, std::string>>{
           {"module-null-sink", "sink_name=kivo_daze_sink sink_properties='device.description=\"Kivo Daze Virtual Cable\"'"},
           {"module-remap-source",
            "source_name=kivo_daze_mic master=kivo_daze_sink.monitor source_properties='device.description=\"Kivo Daze "
            "Virtual Microphone\"'"},
           {"module-null-sink", "sink_name=kivo_lost_mic sink_properties='device.description=\"Kivo Lost Mic\"'"}}) {
    auto loaded = server->load_module(name, argument);
    ASSERT_TRUE(loaded.has_value()) << name << ": " << loaded.error().text();
    modules.loaded.push_back(*loaded);
  }
  std::optional<pa::AudioDevice> mic;
  ASSERT_TRUE(pump_until(
      [&] {
        if (auto found = audio::find_audio_device(*pulse_, "Kivo Lost Mic", false)) mic.emplace(std::move(*found));
        return mic.has_value();
      },
      10s));
  ASSERT_TRUE(pump_until([&] { return !pactl_index_of("sources", "kivo_daze_mic").empty(); }, 10s));
  {
    auto settings = hold(testing::process_pipeline_settings()->voice_pipeline_settings);
    settings->input_device = "Monitor of Kivo Lost Mic";
    settings->output_device = kCable;
    settings->virtual_cable_provider = "linux_kivo_daze_sink";
  }
  std::optional<audio::testing::SignalPlayer> player;
  {
    auto started = audio::testing::SignalPlayer::start(*mic, sine(1000.0, 60.0, 0.25f));
    ASSERT_TRUE(started) << started.error();
    player.emplace(std::move(*started));
  }
  EXPECT_EQ(script(R"(return await window.__KIVO_BRIDGE__.invoke("start_audio_passthrough");)"), "\"Audio passthrough started\"");
  const LiveVoice& live = *voice_.live;
  ASSERT_TRUE(pump_until([&] { return live.state().session_playback_counters->capture_alive.load(); }, 20s))
      << "the session never captured the microphone";

  // The server's default input is the virtual microphone when the chosen one goes.
  ASSERT_TRUE(server->set_default_source("kivo_daze_mic").has_value());
  ASSERT_TRUE(pump_until([&] { return server->default_source().value_or("") == "kivo_daze_mic"; }, 10s));
  const std::string virtual_mic = pactl_index_of("sources", "kivo_daze_mic");
  const std::string cable_monitor = pactl_index_of("sources", "kivo_daze_sink.monitor");
  player.reset();
  ASSERT_TRUE(server->unload_module(modules.loaded.back()).has_value());
  modules.loaded.pop_back();

  const auto toasts = [&] { return script("return document.querySelector('.toast-list')?.textContent ?? '';"); };
  const auto notice_shows = [&] {
    const std::string shown = toasts();
    return shown.find("Microphone stopped") != std::string::npos &&
           shown.find("Kivo tried twice to restore your microphone.") != std::string::npos;
  };
  bool recorded_own_output = false;
  const auto watch = [&] {
    recorded_own_output = recorded_own_output || source_is_recorded(virtual_mic) || source_is_recorded(cable_monitor);
    return false;
  };
  const bool ended = pump_until([&] { return watch() || (notice_shows() && !voice_.live->state().audio_running->load()); }, 60s);
  // A while longer: the page does not bring the session back on the server's default either.
  pump_until(watch, 3s);
  EXPECT_TRUE(ended) << "the page shows: " << toasts() << "; audio running: " << voice_.live->state().audio_running->load();
  EXPECT_FALSE(recorded_own_output) << "a stream recorded the program's own output: " << pactl_list("source-outputs");
  EXPECT_FALSE(voice_.live->state().audio_running->load());
  EXPECT_EQ(script(R"(return (await window.__KIVO_BRIDGE__.invoke("get_status")).isRunning;)"), "false");
}

// A Studio recording from the page with the plain passthrough running, for each way the stored
// route may part from the microphone the live voice captures after its start (a companion's
// update_settings, the page's start-up step storing an empty route with set_audio_devices): the
// live audio pauses for each take ("conversion-stopped") and comes back after it ("audio-started"),
// and both takes hold the tone played into the microphone meanwhile. The server's default input
// and the other source the route names hear nothing, so a take that followed the stored route, or
// a passthrough that came back on it, records silence.
TEST_F(VoiceSessionPageTest, AStudioRecordingPausesThePassthroughAndHoldsTheMicrophonesTone) {
  auto server = pa::make_pulse_sound_server();
  const std::string default_before = server->default_source().value_or("");
  struct Restore {
    pa::SoundServer& server;
    std::string source;
    LiveVoice& live;
    ~Restore() {
      stop_voice_conversion(live, {});
      if (!source.empty()) (void)server.set_default_source(source);
    }
  } restore{*server, default_before, *voice_.live};
  ASSERT_TRUE(server->set_default_source("kivo_test_headphones.monitor").has_value());
  auto mic = audio::find_audio_device(*pulse_, kMicSink, false);
  ASSERT_TRUE(mic);
  EXPECT_EQ(script(R"(
    const bridge = window.__KIVO_BRIDGE__;
    window.recordingHeard = [];
    for (const name of ["audio-started", "conversion-stopped"]) {
      const handler = bridge.transformCallback((e) => window.recordingHeard.push(e.event));
      await bridge.invoke("plugin:event|listen", {event: name, target: {kind: "Any"}, handler});
    }
    return "listening";)"),
            "\"listening\"");

  struct Case {
    const char* name;
    const char* route_change;  // page script run once the live voice captures
  };
  const Case cases[] = {
      {"the route as the voice started", ""},
      {"the route emptied by set_audio_devices",
       R"(await bridge.invoke("set_audio_devices", {inputDevice: null, outputDevice: null});)"},
      {"the route's microphone changed by update_settings",
       R"(const settings = await bridge.invoke("get_settings");
          await bridge.invoke("update_settings", {settings: {...settings, inputDevice: "Monitor of Kivo Test Headphones"}});)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto settings = hold(testing::process_pipeline_settings()->voice_pipeline_settings);
      settings->input_device = kMicSource;
      settings->output_device = kCable;
      settings->virtual_cable_provider = "linux_kivo_daze_sink";
    }
    auto player = audio::testing::SignalPlayer::start(*mic, sine(1000.0, 12.0, 0.25f));
    ASSERT_TRUE(player) << player.error();
    EXPECT_EQ(script(fmt::format(R"(
      const bridge = window.__KIVO_BRIDGE__;
      const live = await bridge.invoke("start_audio_passthrough");
      await new Promise((resolve) => setTimeout(resolve, 300));
      {}
      return live;)",
                                 c.route_change)),
              "\"Audio passthrough started\"");
    for (int take = 1; take <= 2; ++take) {
      SCOPED_TRACE(fmt::format("take {}", take));
      const std::string started = script(R"(
        const bridge = window.__KIVO_BRIDGE__;
        window.recordingHeard.length = 0;
        const recording = await bridge.invoke("studio_start_recording");
        await new Promise((resolve) => setTimeout(resolve, 200));
        return JSON.stringify({recording, heard: [...window.recordingHeard]});)");
      EXPECT_EQ(started, R"("{\"recording\":null,\"heard\":[\"conversion-stopped\"]}")");
      EXPECT_FALSE(voice_.live->state().audio_running->load());

      pump_until([] { return false; }, 2s);
      const std::string stopped = script(R"(
        const bridge = window.__KIVO_BRIDGE__;
        const info = await bridge.invoke("studio_stop_recording");
        await new Promise((resolve) => setTimeout(resolve, 300));
        return JSON.stringify({info, heard: window.recordingHeard});)");
      const auto reply = base::json::parse(base::json::parse(stopped).value().get<std::string>());
      ASSERT_TRUE(reply.has_value()) << stopped;
      EXPECT_EQ((*reply)["heard"], base::json::Value::array({"conversion-stopped", "audio-started"})) << stopped;
      EXPECT_TRUE(voice_.live->state().audio_running->load());
      const auto& info = (*reply)["info"];
      EXPECT_EQ(info.value("source_format", ""), "recording");
      // At most the two seconds between the page's two calls and their round trips; on a loaded
      // machine the microphone's stream may take a moment to deliver its first samples.
      EXPECT_GE(info.value("duration_secs", 0.0), 0.5);
      EXPECT_LT(info.value("duration_secs", 0.0), 4.0);

      SF_INFO format{};
      SNDFILE* file = sf_open(info.value("path", "").c_str(), SFM_READ, &format);
      ASSERT_NE(file, nullptr) << info.dump();
      std::vector<float> samples(static_cast<std::size_t>(format.frames * format.channels));
      sf_readf_float(file, samples.data(), format.frames);
      sf_close(file);
      fs::remove(info.value("path", ""));
      ASSERT_EQ(format.channels, 1);
      const auto rate = static_cast<std::uint32_t>(format.samplerate);
      ASSERT_GT(samples.size(), rate / 2);
      // The span starts at the press: a stream that a loaded machine lets deliver late leaves
      // silence at the start of the file, so the tone is measured from where it begins.
      const auto onset = static_cast<std::size_t>(
          std::find_if(samples.begin(), samples.end(), [](float x) { return std::abs(x) > 0.01f; }) - samples.begin());
      ASSERT_GT(samples.size() - onset, rate / 2) << "less than half a second of the microphone's tone was recorded";
      const std::size_t held = samples.size() - onset;
      const auto measured =
          audio::testing::median_over_windows(samples, onset + held / 4, onset + held * 3 / 4, rate / 20, rate);
      EXPECT_NEAR(audio::testing::to_db(measured.rms), audio::testing::to_db(0.25 / std::sqrt(2.0)), 1.5);
      EXPECT_NEAR(measured.frequency_hz, 1000.0, 5.0);
    }
    stop_voice_conversion(*voice_.live, {});
  }
}


// Studio conversion from the page on a real worker with the tone voice: the progress from 5 to
// 100, the voice alone, then with a user preset of one -6 dB gain 6 dB quieter as a float WAV,
// and an MP3 that libsndfile reads back.
TEST_F(VoiceSessionPageTest, TheStudioConvertsAFileThroughTheToneVoiceAndAUserPreset) {
  WorkerSpawnOptions options;
  options.command = {KIVO_WORKER_EXECUTABLE, {"--kivo-inference-worker"}};
  options.clock = &worker_testing::still_clock();
  WorkerLaunch launch;
  launch.request = worker_testing::tone_voice_load();
  launch.backend_label = ExecutionBackend::Cpu;
  auto loaded = load_pipeline_in_worker(launch, 180s, options);
  ASSERT_TRUE(loaded.has_value()) << format_worker_error(loaded.error());
  *hold(*voice_.live->state().inference_worker) =
      std::make_shared<InferenceWorkerClient>(std::move(*loaded), launch, default_worker_launcher(options), base::real_clock());
  struct Restore {
    LiveVoice& live;
    bool engine;
    ~Restore() {
      *hold(*live.state().inference_worker) = nullptr;
      dsp_graph_engine_switch().store(engine);
    }
  } restore{*voice_.live, dsp_graph_engine_switch().exchange(true)};
  const platform::Paths paths = testing::paths_under(root_);
  const fs::path user = root_ / "data" / "daze.marlquist.app" / "dsp-presets" / "v1";
  fs::create_directories(user);
  std::ofstream(user / "quiet.json") << testing::graph_text("quiet-gain", "Quiet Gain", "1.0.0", -6.0);
  auto workspace = prepare_studio_workspace(paths);
  ASSERT_TRUE(workspace.has_value()) << workspace.error();
  const fs::path input = workspace->inputs / "voice.wav";
  {
    const std::vector<float> tone = sine(440.0, 2.0, 0.5f);
    SF_INFO format{};
    format.samplerate = static_cast<int>(kRate);
    format.channels = 1;
    format.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(input.c_str(), SFM_WRITE, &format);
    ASSERT_NE(file, nullptr);
    sf_writef_float(file, tone.data(), static_cast<sf_count_t>(tone.size()));
    sf_close(file);
  }

  // Three conversions through the worker: seconds each, and more under the sanitizers on a loaded
  // machine than a plain script's 30 s.
  const auto answered = context::testing::run_script(*window_, fmt::format(R"(
    const bridge = window.__KIVO_BRIDGE__;
    window.percents = [];
    const handler = bridge.transformCallback((e) => window.percents.push(e.payload.percent));
    await bridge.invoke("plugin:event|listen", {{event: "studio_progress", target: {{kind: "Any"}}, handler}});
    const request = {{inputPath: {}, useRvc: true, useDsp: false, pitchShift: 0, outputFormat: "wav"}};
    const voice = await bridge.invoke("studio_convert_file", {{request}});
    await new Promise((resolve) => setTimeout(resolve, 100));
    const percents = [...window.percents];
    const quiet = await bridge.invoke("studio_convert_file", {{request: {{...request, useDsp: true, dspPresetId: "quiet-gain"}}}});
    const mp3 = await bridge.invoke("studio_convert_file", {{request: {{...request, outputFormat: "mp3"}}}});
    return JSON.stringify({{voice, quiet, mp3, percents}});)",
                                                                       base::json::Value(input.string()).dump()),
                                                           180s);
  ASSERT_TRUE(answered.has_value()) << answered.error().text();
  const std::string& answer = *answered;
  const auto quoted = base::json::parse(answer);
  ASSERT_TRUE(quoted.has_value() && quoted->is_string()) << answer;
  const auto reply = base::json::parse(quoted->get<std::string>());
  ASSERT_TRUE(reply.has_value()) << answer;
  EXPECT_EQ((*reply)["percents"], base::json::Value::array({5, 15, 25, 30, 70, 90, 100})) << answer;
  struct Read {
    SF_INFO format{};
    std::vector<float> samples;
  };
  const auto read = [](const base::json::Value& result) {
    Read out;
    SNDFILE* file = sf_open(result.value("output_path", "").c_str(), SFM_READ, &out.format);
    if (file == nullptr) return out;
    out.samples.resize(static_cast<std::size_t>(out.format.frames * out.format.channels));
    sf_readf_float(file, out.samples.data(), out.format.frames);
    sf_close(file);
    return out;
  };
  const auto level_db = [](const std::vector<float>& samples) {
    const std::size_t edge = samples.size() / 10;
    double energy = 0.0;
    for (std::size_t i = edge; i + edge < samples.size(); ++i) energy += static_cast<double>(samples[i]) * samples[i];
    return 10.0 * std::log10(energy / static_cast<double>(samples.size() - 2 * edge) + 1e-20);
  };
  const Read voice = read((*reply)["voice"]), quiet = read((*reply)["quiet"]), mp3 = read((*reply)["mp3"]);
  ASSERT_FALSE(voice.samples.empty() || quiet.samples.empty()) << answer;
  EXPECT_EQ(quiet.format.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  EXPECT_NEAR(level_db(quiet.samples), level_db(voice.samples) - 6.0, 0.5);
  EXPECT_GT(mp3.format.frames, kRate) << answer;
  EXPECT_EQ((*reply)["mp3"].value("format", ""), "mp3") << answer;
}

TEST_F(VoiceSessionPageTest, TheQuitCleanUpEndsARunningSessionWithinTheQuitsWait) {
  {
    auto settings = hold(testing::process_pipeline_settings()->voice_pipeline_settings);
    settings->input_device = kMicSource;
    settings->output_device = kCable;
    settings->virtual_cable_provider = "linux_kivo_daze_sink";
  }
  EXPECT_EQ(script(R"(return await window.__KIVO_BRIDGE__.invoke("start_audio_passthrough");)"),
            R"("Audio passthrough started")");
  const auto began = std::chrono::steady_clock::now();
  run_quit_audio_cleanup(*app_);
  EXPECT_LT(std::chrono::steady_clock::now() - began, kQuitCleanupLimit);
  EXPECT_FALSE(voice_.live->state().audio_running->load());
  EXPECT_EQ(threads_named("audio-passthrou"), 0);
}

// A restart of the sound server while the voice runs and the page plays its interface cues: the
// page answers every press at once throughout, and the voice is back on the cable afterwards.
TEST_F(VoiceSessionPageTest, ThePageAnswersThroughARestartOfTheSoundServerAndTheVoiceComesBack) {
  const char* server = std::getenv("PULSE_SERVER");
  std::string folder = server != nullptr ? server : "";
  if (!folder.starts_with("unix:") || !folder.ends_with("/native")) GTEST_SKIP() << "no private server to restart";
  folder = folder.substr(5, folder.size() - 5 - 7);
  {
    auto settings = hold(testing::process_pipeline_settings()->voice_pipeline_settings);
    settings->input_device = kMicSource;
    settings->output_device = kCable;
    settings->virtual_cable_provider = "linux_kivo_daze_sink";
  }
  EXPECT_EQ(script(R"(return await window.__KIVO_BRIDGE__.invoke("start_audio_passthrough");)"),
            R"("Audio passthrough started")");
  // The cues on; a press plays one on the page's own audio output, on the same server.
  script(R"(localStorage.setItem("kivorvc-ui-sounds", "1");
    window.pressCue = () => {
      const button = document.createElement("button");
      button.className = "btn";
      document.body.appendChild(button);
      button.dispatchEvent(new PointerEvent("pointerdown", {bubbles: true, button: 0}));
      button.remove();
      return "pressed";
    };
    return "ready";)");
  const auto press_answers = [&] {
    auto answer = context::testing::run_script(*window_, "return window.pressCue();", 5s);
    return answer.has_value() && *answer == R"("pressed")";
  };
  ASSERT_TRUE(press_answers());
  pump_until([] { return false; }, 1500ms);  // the cue ends and the page lets its output go

  const std::string restarted = testing::run_command(fmt::format("{} restart {}; echo status=$?", KIVO_SOUND_SERVER_SCRIPT, folder));
  ASSERT_NE(restarted.find("status=0"), std::string::npos) << restarted;
  for (int press = 0; press < 6; ++press) {
    SCOPED_TRACE(fmt::format("press {} after the restart", press + 1));
    ASSERT_TRUE(press_answers()) << "the window stopped answering";
    pump_until([] { return false; }, 400ms);
  }

  auto mic = audio::find_audio_device(*pulse_, kMicSink, false);
  auto cable_monitor = audio::find_audio_device(*pulse_, kCableMonitor, true);
  ASSERT_TRUE(mic && cable_monitor);
  auto recorder = audio::testing::SignalRecorder::start(*cable_monitor, 10 * kRate);
  ASSERT_TRUE(recorder) << recorder.error();
  auto player = audio::testing::SignalPlayer::start(*mic, sine(1000.0, 10.0, 0.3f));
  ASSERT_TRUE(player) << player.error();
  EXPECT_TRUE(pump_until(
      [&] {
        const std::vector<float> heard = recorder->samples();
        return heard.size() > kRate / 10 &&
               audio::testing::median_over_windows(heard, heard.size() - kRate / 10, heard.size(), 480, kRate).rms > 0.02;
      },
      10s))
      << "the cable stays silent after the restart";
  EXPECT_EQ(script(R"(return (await window.__KIVO_BRIDGE__.invoke("get_status")).isRunning;)"), "true");
}

}  // namespace kivo::app::voice_session_page_test
