// Studio recordings in the real window on the test display, pressed as a user presses Record and
// Stop, against the private sound server's test microphone: the file holds the whole span from the
// press of Record to the press of Stop within 50 ms at both ends, the first recording of this fresh
// program too. Two short tone bursts played into the microphone across the span are found at their
// places, and a span with no sound at all gives a file of the span's length. A tone file chosen in
// "Upload a file"'s dialog plays on the headphones, the system's output, at its pitch and level
// within half a second of the first press of Preview, for each of three uploads that waited loaded
// 0, 5 and 30 s before the press; converted with an AI voice of the library (the generated tone
// voice on a real inference worker, the core models placed at their published sizes), the output's
// player plays the converted file there, once through, within half a second of the first press of
// Play, for each of three conversions that waited as long. The
// headphones are recorded from outside the program, the delay taken from when their first sound
// reached the recorder. Real devices, so it runs alone.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sndfile.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "app/base/context/tests/window_harness.h"
#include "app/base/logging/startup_records.h"
#include "app/base/logging/startup_state.h"
#include "app/inference/core_models/core_models.h"
#include "app/inference/inference_protocol/model_probe.h"
#include "app/inference/inference_runtime/runtime_selection.h"
#include "app/library/voice_library/custom_voices.h"
#include "app/live/voice_activation/voice_activation_commands.h"
#include "app/shell/window_lifecycle/quit_sequence.h"
#include "app/tests/full_size_model_files.h"
#include "app/tests/pulse_test_server.h"
#include "app/tests/real_window_driver.h"
#include "app/tests/worker_test_support.h"
#include "app/tests/studio_test_support.h"
#include "kivo-base/audio_device.h"
#include "kivo-base/clock.h"
#include "kivo-base/json.h"
#include "kivo-base/poison_mutex.h"
#include "kivo_test_paths.h"
#include "platform/pulse_audio_host.h"
#include "kivo-audio/device_selection.h"
#include "support/live_retry.h"
#include "support/signal_io.h"
#include "support/tone_measure.h"
#include "platform/picked_files.h"

namespace kivo::app::studio_window_test {
namespace {

namespace fs = std::filesystem;
namespace pa = platform::audio;
using namespace std::chrono_literals;
using context::testing::pump_until;
using testing::kHeadphonesMonitor;
using testing::kMicSink;
using testing::kMicSource;

constexpr std::uint32_t kRate = 48000;
// From a press of Preview or Play to the first sound on the headphones. The page's player is
// playing within milliseconds of the press; the rest is the web engine's own audio pipeline
// opening its stream on the server, which under the sanitizers on a loaded machine took 0.6-0.9 s
// (on PipeWire). The release tree holds the half second a user waits at most.
constexpr double kFirstSoundLimitSecs = audio::testing::kSanitizedBuild ? 1.5 : 0.5;
constexpr double kBurstSecs = 0.1;
// Where the bursts begin in what the microphone plays, and how long it plays.
constexpr double kFirstBurstSecs = 0.4;
constexpr double kSecondBurstSecs = 1.9;
constexpr double kPlayedSecs = 2.4;
constexpr double kToleranceSecs = 0.05;

std::vector<float> two_bursts() {
  std::vector<float> out(static_cast<std::size_t>(kPlayedSecs * kRate), 0.0f);
  for (const double begin : {kFirstBurstSecs, kSecondBurstSecs}) {
    const auto first = static_cast<std::size_t>(begin * kRate);
    for (std::size_t i = 0; i < static_cast<std::size_t>(kBurstSecs * kRate); ++i) {
      out[first + i] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / kRate));
    }
  }
  return out;
}

double seconds_between(std::chrono::steady_clock::time_point from, std::int64_t to_nanoseconds) {
  return static_cast<double>(to_nanoseconds - std::chrono::duration_cast<std::chrono::nanoseconds>(from.time_since_epoch()).count()) /
         1e9;
}

// The first sample from `from` on whose level passes a tenth of full scale, in seconds; none.
std::optional<double> onset_after(const std::vector<float>& samples, std::uint32_t rate, double from) {
  for (auto i = static_cast<std::size_t>(std::max(0.0, from) * rate); i < samples.size(); ++i) {
    if (std::abs(samples[i]) > 0.1f) return static_cast<double>(i) / rate;
  }
  return std::nullopt;
}

bool xdotool(const std::string& arguments) {
  return std::system(fmt::format("xdotool {} >/dev/null 2>&1", arguments).c_str()) == 0;
}

using testing::file_chooser;
using testing::location_field;

// `seconds` of a sine at `hz`, half of full scale, written as a 16-bit mono WAV at 48 kHz.
void write_tone_wav(const fs::path& path, double hz, double seconds) {
  fs::create_directories(path.parent_path());
  studio_testing::write_wav(path, static_cast<int>(kRate), 1, SF_FORMAT_PCM_16, testing::sine(hz, seconds, 0.5f));
}

// The samples of the mono sound file `path` and its rate; none when it does not open.
std::optional<std::pair<std::vector<float>, std::uint32_t>> read_mono(const fs::path& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr || info.channels != 1) {
    if (file != nullptr) sf_close(file);
    return std::nullopt;
  }
  std::vector<float> samples(static_cast<std::size_t>(info.frames));
  sf_readf_float(file, samples.data(), info.frames);
  sf_close(file);
  return std::pair{std::move(samples), static_cast<std::uint32_t>(info.samplerate)};
}

WorkerSpawnOptions worker_options() {
  WorkerSpawnOptions options;
  options.command = {KIVO_WORKER_EXECUTABLE, {"--kivo-inference-worker"}};
  return options;
}

// The level and pitch of the audible 50 ms windows of `heard`, in order.
std::vector<audio::testing::Measured> audible_windows(const std::vector<float>& heard) {
  std::vector<audio::testing::Measured> out;
  for (std::size_t at = 0; at + 2400 <= heard.size(); at += 2400) {
    const auto m = audio::testing::measure_whole_cycles(heard, at, 2400, kRate);
    if (m.rms > 0.05) out.push_back(m);
  }
  return out;
}

double median_of(std::vector<double> values) {
  std::ranges::nth_element(values, values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2));
  return values[values.size() / 2];
}

class StudioWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    has_display_ = context::testing::start_gtk_on_test_display();
    root_ = fs::temp_directory_path() / fmt::format("kivo-studio-window-{}", ::getpid());
    fs::remove_all(root_);
    configure_startup_records({&base::real_clock(), root_ / "records"});
    // The audio on the real clock; one state for the process, as in the program.
    begin_startup_state();
  }
  static void TearDownTestSuite() {
    fs::remove_all(root_);
  }

  void SetUp() override {
    if (!has_display_) GTEST_SKIP() << "no test display (run under the kivo_xvfb fixture)";
    pulse_ = pa::make_pulse_audio_host();
    if (!pulse_->devices()) GTEST_SKIP() << "no PulseAudio server reachable";
    if (!audio::find_audio_device(*pulse_, kMicSink, false)) GTEST_SKIP() << "the server lacks the sinks of scripts/pulse-test-daemon";
  }

  // Clicks, through the window system, the first usable element among `selector` whose text holds
  // `text`, scrolled into view, at a point where it shows (a toast may lie over its centre).
  // `clicked_at`, when given, receives the instant just before the click was sent.
  bool click_selector(testing::RealWindow& window, const std::string& selector, const std::string& text,
                      std::chrono::steady_clock::time_point* clicked_at = nullptr) {
    const auto found = base::json::parse(window.script(fmt::format(R"(
      for (const el of document.querySelectorAll({})) {{
        if (!el.textContent.includes({}) || el.closest("[inert]") || el.disabled) continue;
        el.scrollIntoView({{block: "center", behavior: "instant"}});
        await new Promise(requestAnimationFrame);
        const box = el.getBoundingClientRect();
        if (box.width === 0 || box.height === 0) continue;
        // Where the element shows: the centre, else a part of it that a toast leaves uncovered.
        for (const across of [0.5, 0.25, 0.75, 0.1, 0.9]) {{
          const x = Math.round(box.left + box.width * across), y = Math.round(box.top + box.height / 2);
          const shown = document.elementFromPoint(x, y);
          if (shown && el.contains(shown)) return [x, y];
        }}
      }}
      return null;)",
                                                                   base::json::quote(selector), base::json::quote(text))));
    if (!found || !found->is_array() || found->size() != 2) return false;
    const auto facts = window.window->facts();
    const bool moved_away = std::system("xdotool mousemove --sync 0 0 >/dev/null 2>&1") == 0;
    if (clicked_at != nullptr) *clicked_at = std::chrono::steady_clock::now();
    const bool clicked =
        moved_away &&
        std::system(fmt::format("xdotool mousemove --sync {} {} click 1 >/dev/null 2>&1", facts.inner_x + (*found)[0].get<int>(),
                                facts.inner_y + (*found)[1].get<int>())
                        .c_str()) == 0;
    window.pump_for(50ms);
    return clicked;
  }

  // Presses the Studio's button among `selector` whose text holds `label` until the page has made
  // `command` one more time (a loaded machine may hand a press over late, or lose it); the call.
  std::optional<testing::RecordedCall> press(testing::RealWindow& window, const std::string& selector, const std::string& label,
                                             std::string_view command) {
    const std::size_t before = window.calls_named(command).size();
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (!click_selector(window, selector, label)) {
        window.pump_for(500ms);
        continue;
      }
      if (pump_until([&] { return window.calls_named(command).size() > before; }, 5s)) return window.calls_named(command).back();
    }
    return std::nullopt;
  }

  // The file dialog that the press of `button` opens, answered with `path` typed into its location
  // as a user does.
  void choose_file(testing::RealWindow& window, const std::string& button, const fs::path& path) {
    ASSERT_TRUE(click_selector(window, ".studio-input-actions button", button));
    ASSERT_TRUE(pump_until([] { return file_chooser() != nullptr; }, 20s)) << "no file dialog";
    // The dialog gets a name to find it by on the display, and the keyboard.
    gtk_window_set_title(GTK_WINDOW(file_chooser()), "kivo-test-file-dialog");
    window.pump_for(200ms);
    ASSERT_TRUE(xdotool("search --sync --name kivo-test-file-dialog windowfocus --sync"));
    // A loaded machine hands the dialog its keys late: Ctrl+L is pressed (again, should the dialog
    // have missed it) until the location field shows, and Return only once the whole path is in it.
    const auto field = [] {
      GtkWidget* dialog = file_chooser();
      return dialog == nullptr ? nullptr : location_field(dialog);
    };
    const auto field_shows = [&] { return field() != nullptr; };
    for (int press = 0; press < 5 && !field_shows(); ++press) {
      ASSERT_TRUE(xdotool("key --clearmodifiers ctrl+l"));
      (void)pump_until(field_shows, 4s);
    }
    ASSERT_TRUE(field_shows()) << "the file dialog's location field did not show";
    ASSERT_TRUE(xdotool(fmt::format("type --clearmodifiers -- '{}'", path.string())));
    ASSERT_TRUE(pump_until([&] { return field() != nullptr && gtk_entry_get_text(field()) == path.string(); }, 20s))
        << "the path typed did not reach the dialog's location field";
    // Return, again should the field's completion have taken the first.
    for (int press = 0; press < 3 && file_chooser() != nullptr; ++press) {
      ASSERT_TRUE(xdotool("key --clearmodifiers Return"));
      (void)pump_until([] { return file_chooser() == nullptr; }, 10s);
    }
    ASSERT_EQ(file_chooser(), nullptr) << "the file dialog stayed open, its field holding "
                                       << (field() != nullptr ? gtk_entry_get_text(field()) : "nothing");
  }

  // The headphones as the system's output, where the page's players play, until the end of the
  // scope; null when the server has none.
  struct HeadphonesOutput {
    std::string before;
    ~HeadphonesOutput() { testing::run_command("pactl set-default-sink " + before); }
  };
  std::unique_ptr<HeadphonesOutput> headphones_as_output() {
    const std::string before = testing::run_command("pactl get-default-sink");
    if (std::system("pactl set-default-sink kivo_test_headphones >/dev/null 2>&1") != 0) return nullptr;
    auto output = std::make_unique<HeadphonesOutput>();
    output->before = before.substr(0, before.find('\n'));
    return output;
  }

  // A returning user's window on the folders under `folder`, the Studio open; `manage` as
  // RealWindowOptions has it.
  void open_studio(const fs::path& folder, std::unique_ptr<testing::RealWindow>& window,
                   std::function<void(platform::shell::AppBuilder&)> manage = {}) {
    testing::RealWindowOptions options;
    options.root = folder;
    options.output_dir = testing::test_output_dir(root_ / "output");
    options.local_storage = testing::returning_user_storage();
    options.local_storage["kivorvc-ui-sounds"] = "0";
    options.clock = &base::real_clock();
    options.manage = std::move(manage);
    auto opened = testing::open_real_window(std::move(options));
    ASSERT_TRUE(opened) << opened.error();
    window = std::move(*opened);
    ASSERT_TRUE(window->wait_for("!document.querySelector('.app-frame[inert]') && !!document.querySelector('.sidebar')", 60s));
    ASSERT_TRUE(window->click("button", "Studio"));
    ASSERT_TRUE(window->wait_for("!!document.querySelector('.studio-input-actions')", 30s));
  }

  // Notes, in the page, every address a media element of the page is given, from now on.
  void note_media_addresses(testing::RealWindow& window) {
    window.script(R"(
      const source = Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, "src");
      window.kivoTestMediaAddresses = [];
      Object.defineProperty(HTMLMediaElement.prototype, "src", {
        configurable: true,
        get() { return source.get.call(this); },
        set(value) {
          window.kivoTestMediaAddresses.push(String(value));
          if (!this.kivoTestNoted) {
            this.kivoTestNoted = true;
            for (const name of ["loadstart", "loadedmetadata", "canplay", "canplaythrough", "play", "playing", "waiting", "error"]) {
              this.addEventListener(name, () => window.kivoTestMediaEvents.push(`${name}@${Math.round(performance.now())}`));
            }
          }
          window.kivoTestMediaEvents.push(`src@${Math.round(performance.now())}`);
          source.set.call(this, value);
        },
      });
      window.kivoTestMediaEvents = [];
      document.addEventListener("click", () => window.kivoTestMediaEvents.push(`click@${Math.round(performance.now())}`), true);
      return null;)");
  }
  // What the page's media elements did since the last call, in order, with the page's clock in ms.
  std::string media_events(testing::RealWindow& window) {
    return window.script("const noted = (window.kivoTestMediaEvents ?? []).join(' '); window.kivoTestMediaEvents = []; return noted;");
  }
  // The addresses noted that the window's media engine cannot load: anything but a blob address
  // (WebKitGTK's GStreamer player refuses the asset scheme, on some systems only after seconds).
  std::string unplayable_media_addresses(testing::RealWindow& window) {
    return window.script(
        "return (window.kivoTestMediaAddresses ?? []).filter((address) => !address.startsWith('blob:')).join(' ');");
  }

  // What the headphones carry from just before one press of the player's button `label` among
  // `buttons` on, until `enough` holds for it or `limit` has passed, and the delay from the press to
  // the first sound heard (none when nothing was heard). The button is pressed once, as a user
  // presses it: a player that answers only a second press fails.
  struct Heard {
    std::vector<float> samples;
    std::optional<double> delay_secs;
  };
  Heard heard_after_one_press(testing::RealWindow& window, const std::string& buttons, const std::string& label,
                              const std::function<bool(const std::vector<float>&)>& enough, std::chrono::seconds limit) {
    auto headphones = audio::find_audio_device(*pulse_, kHeadphonesMonitor, true);
    EXPECT_TRUE(headphones);
    if (!headphones) return {};
    auto recording = audio::testing::SignalRecorder::start(*headphones, static_cast<std::size_t>(limit.count() + 30) * kRate);
    EXPECT_TRUE(recording) << recording.error();
    if (!recording) return {};
    // The recorder is running before the press.
    (void)pump_until([&] { return recording->recorded_frames() > 0; }, 5s);
    std::chrono::steady_clock::time_point pressed{};
    EXPECT_TRUE(click_selector(window, buttons, label, &pressed)) << "no " << label << " button";
    // When the first sound reached this process: the delay measured so holds the recorder's own
    // delivery time too (tens of ms), never the error of a stream instant, which for a monitor
    // whose sink starts to play can be off by a second.
    std::optional<std::chrono::steady_clock::time_point> heard_at;
    (void)pump_until(
        [&] {
          const std::vector<float> so_far = recording->samples();
          if (!heard_at && onset_after(so_far, kRate, 0.0)) heard_at = std::chrono::steady_clock::now();
          return enough(so_far);
        },
        limit);
    recording->stop();
    Heard heard{recording->samples(), std::nullopt};
    if (heard_at) heard.delay_secs = std::chrono::duration<double>(*heard_at - pressed).count();
    return heard;
  }

  static inline bool has_display_ = false;
  static inline fs::path root_;
  std::unique_ptr<pa::AudioHost> pulse_;
};

// How long each of the three files waits loaded before its first press. WebKit's media engine
// holds an element's first start back by about as long as the element has sat loaded, and for
// half a minute of waiting nothing sounds for a quarter of a minute: each press must still sound
// within the limit.
constexpr std::array<std::chrono::seconds, 3> kWaitsBeforePress = {0s, 5s, 30s};

// Three uploads in turn, each previewed with one press after it waited loaded for 0, 5 and 30 s:
// every first press sounds at once, the file's tone at its pitch and level.
TEST_F(StudioWindowTest, AnUploadedFilePlaysOnTheHeadphonesAtTheFirstPressOfPreview) {
  if (!audio::find_audio_device(*pulse_, kHeadphonesMonitor, true)) GTEST_SKIP() << "the server lacks the headphones of scripts/pulse-test-daemon";
  const auto output = headphones_as_output();
  ASSERT_TRUE(output);
  // An 8 s tone at 440 Hz, half of full scale, outside the program's folders.
  const fs::path folder = root_ / "preview";
  const fs::path tone = folder / "picked" / "tone-440.wav";
  ASSERT_NO_FATAL_FAILURE(write_tone_wav(tone, 440.0, 8.0));
  std::unique_ptr<testing::RealWindow> window;
  ASSERT_NO_FATAL_FAILURE(open_studio(folder, window));
  const auto studio_text = [&] { return window->script("return document.querySelector('.studio')?.innerText;"); };
  note_media_addresses(*window);

  std::vector<double> delays;
  for (int upload = 1; upload <= 3; ++upload) {
    SCOPED_TRACE(fmt::format("upload {}, pressed after it waited {} s", upload, kWaitsBeforePress[upload - 1].count()));
    if (upload > 1) {
      ASSERT_TRUE(window->click("button", "Remove file"));
      ASSERT_TRUE(window->wait_for("!!document.querySelector('.studio-input-actions')", 20s)) << studio_text();
    }
    ASSERT_NO_FATAL_FAILURE(choose_file(*window, "Upload a file", tone));
    ASSERT_TRUE(window->wait_for("!!document.querySelector('.studio-crop')", 60s)) << studio_text();
    EXPECT_TRUE(window->wait_for("document.querySelector('.studio-clip')?.innerText.includes('tone-440.wav')", 5s));
    window->pump_for(kWaitsBeforePress[upload - 1]);

    // One press of Preview, recorded until a second of the tone came through.
    const Heard heard = heard_after_one_press(
        *window, ".studio-crop button", "Preview", [](const std::vector<float>& so_far) { return audible_windows(so_far).size() >= 20; },
        15s);
    if (upload == 1) window->screenshot("studio-preview");
    ASSERT_TRUE(heard.delay_secs) << "the headphones stayed silent over " << static_cast<double>(heard.samples.size()) / kRate
                                  << " s after the press; the Studio showed " << studio_text();
    delays.push_back(*heard.delay_secs);
    EXPECT_LE(*heard.delay_secs, kFirstSoundLimitSecs) << "the first sound came " << *heard.delay_secs << " s after the press of Preview; the player: "
                                      << media_events(*window);
    const auto windows = audible_windows(heard.samples);
    ASSERT_GE(windows.size(), 20u) << "the headphones carried " << windows.size() << " audible 50 ms windows; the Studio showed "
                                   << studio_text();
    std::vector<double> pitches, levels;
    for (const auto& m : windows) {
      pitches.push_back(m.frequency_hz);
      levels.push_back(m.rms);
    }
    // The file's tone, at its level: a sine of peak 0.5 has an RMS of 0.354.
    EXPECT_NEAR(median_of(pitches), 440.0, 5.0) << "the median pitch of " << windows.size() << " windows";
    EXPECT_NEAR(median_of(levels), 0.5 / std::sqrt(2.0), 0.05) << "the median level of " << windows.size() << " windows";
    EXPECT_EQ(unplayable_media_addresses(*window), "\"\"") << "the player was given an address its engine cannot load";
  }
  RecordProperty("preview_delays_secs", fmt::format("{:.3f}", fmt::join(delays, " ")));
  std::cout << "Preview after 0, 5 and 30 s: first sound after the press, s: " << fmt::format("{:.3f}", fmt::join(delays, " ")) << "\n";

  run_quit_audio_cleanup(*window->app);
  window.reset();
}

// A 3 s tone at 1 kHz uploaded and converted with the tone voice, which answers any input with a
// 440 Hz tone: the output's player plays the converted file on the headphones, at the file's own
// pitch and level, for the file's length and once, also when the file waited 5 or 30 s before Play. The voice is in the library as the program's own
// import puts it there (probed by a worker), the core models are where the README has a user put
// them, at the published files' sizes, and the workers are the built program's.
TEST_F(StudioWindowTest, TheConvertedOutputPlaysOnTheHeadphonesAtTheFirstPressOfPlay) {
  if (!audio::find_audio_device(*pulse_, kHeadphonesMonitor, true)) GTEST_SKIP() << "the server lacks the headphones of scripts/pulse-test-daemon";
  const auto output = headphones_as_output();
  ASSERT_TRUE(output);
  constexpr double kInputSecs = 3.0;
  const fs::path folder = root_ / "convert";
  const fs::path input = folder / "picked" / "words-1000.wav";
  ASSERT_NO_FATAL_FAILURE(write_tone_wav(input, 1000.0, kInputSecs));
  const platform::Paths paths = testing::paths_under(folder);
  const fs::path data = folder / "data" / "daze.marlquist.app";
  // The generated graph that stands in for each core model a voice needs.
  const std::map<std::string_view, std::string> generated = {{"contentvec.onnx", "contentvec_unit12.onnx"},
                                                             {"rmvpe.onnx", "rmvpe_constant.onnx"}};
  for (const CoreModel& row : CORE_MODELS) {
    if (!row.required_by_default) continue;
    ASSERT_TRUE(generated.contains(row.filename)) << row.filename;
    auto written = testing::write_full_size_onnx(worker_testing::fixture(generated.at(row.filename)), data / "models" / row.filename,
                                                 row.expected_size);
    ASSERT_TRUE(written) << written.error();
  }
  const auto probe = [](const std::string& path) { return probe_model_via_worker(probe_runtime_resolver(), path, worker_options()); };
  platform::remember_picked_file(worker_testing::fixture("voice_tone_440.onnx"), platform::PickedFor::kReading);
  auto imported = import_custom_voice(paths, base::real_clock(), probe, "Tone", worker_testing::fixture("voice_tone_440.onnx"), {}, {});
  ASSERT_TRUE(imported) << imported.error();

  std::unique_ptr<testing::RealWindow> window;
  ASSERT_NO_FATAL_FAILURE(open_studio(folder, window, [paths](platform::shell::AppBuilder& builder) {
    auto activation = std::make_shared<VoiceActivationServices>();
    activation->services = default_voice_load_services(paths, worker_options());
    builder.manage(activation);
  }));
  const auto studio_text = [&] { return window->script("return document.querySelector('.studio')?.innerText;"); };
  ASSERT_NO_FATAL_FAILURE(choose_file(*window, "Upload a file", input));
  ASSERT_TRUE(window->wait_for("!!document.querySelector('.studio-crop')", 60s)) << studio_text();

  // The voice chosen in the AI voice list loads; Convert turns usable.
  ASSERT_TRUE(click_selector(*window, ".studio-dropdown-button", "Select a voice")) << studio_text();
  ASSERT_TRUE(window->wait_for("!!document.querySelector('.studio-dropdown-list')", 10s));
  ASSERT_TRUE(click_selector(*window, ".studio-dropdown-list button", "Tone")) << studio_text();
  ASSERT_TRUE(window->wait_for_call("activate_rvc_voice", 20s));
  const std::string convert_usable = "document.querySelector('.studio-convert')?.disabled === false";
  note_media_addresses(*window);
  std::vector<double> delays;
  for (int conversion = 1; conversion <= 3; ++conversion) {
    SCOPED_TRACE(fmt::format("conversion {}, played after it waited {} s", conversion, kWaitsBeforePress[conversion - 1].count()));
    ASSERT_TRUE(window->wait_for(convert_usable, 240s)) << studio_text();
    const auto converted = press(*window, ".studio-convert", "Convert", "studio_convert_file");
    if (!converted) window->screenshot("studio-convert-not-started");
    ASSERT_TRUE(converted) << "Convert did not start a conversion; " << studio_text();
    EXPECT_EQ(converted->args["request"]["useRvc"], true);
    ASSERT_TRUE(window->wait_for("!!document.querySelector('.studio-output')", 180s)) << studio_text();
    // The converted file, the one output of the workspace.
    std::vector<fs::path> outputs;
    for (const auto& entry : fs::directory_iterator(data / "studio" / "outputs")) outputs.push_back(entry.path());
    ASSERT_EQ(outputs.size(), 1u);
    const auto file = read_mono(outputs.front());
    ASSERT_TRUE(file) << outputs.front();
    ASSERT_EQ(file->second, kRate);
    const double length = static_cast<double>(file->first.size()) / kRate;
    EXPECT_NEAR(length, kInputSecs, 0.1) << "the converted file's length";
    // The page shows the output: its length, the voice's rate, the format.
    const std::string shown_length = fmt::format("0:{:02}", static_cast<int>(std::floor(length)));
    EXPECT_TRUE(window->wait_for(fmt::format("document.querySelector('.studio-output')?.innerText.includes({})",
                                             base::json::quote(shown_length + " \u00b7 48000 Hz \u00b7 WAV")),
                                 5s))
        << studio_text();
    const auto in_file = audible_windows(file->first);
    ASSERT_GE(in_file.size(), 40u) << "the converted file holds " << in_file.size() << " audible 50 ms windows";
    window->pump_for(kWaitsBeforePress[conversion - 1]);

    // Play, recorded until the player has ended and a second of quiet followed.
    const std::string playing = "[...document.querySelectorAll('.studio-player button')].some((b) => b.textContent === 'Pause')";
    const Heard heard = heard_after_one_press(
        *window, ".studio-player button", "Play",
        [&](const std::vector<float>& so_far) {
          if (audible_windows(so_far).empty() || so_far.size() < kRate) return false;
          const std::vector<float> last(so_far.end() - kRate, so_far.end());
          return audible_windows(last).empty() && window->script("return " + playing + ";") == "false";
        },
        60s);
    if (conversion == 1) window->screenshot("studio-converted-played");
    ASSERT_TRUE(heard.delay_secs) << "the headphones stayed silent over " << static_cast<double>(heard.samples.size()) / kRate
                                  << " s after the press; the Studio showed " << studio_text();
    delays.push_back(*heard.delay_secs);
    EXPECT_LE(*heard.delay_secs, kFirstSoundLimitSecs) << "the first sound came " << *heard.delay_secs << " s after the press of Play; the player: "
                                      << media_events(*window);
    const auto windows = audible_windows(heard.samples);
    std::vector<double> file_pitches, file_levels, pitches, levels;
    for (const auto& m : in_file) {
      file_pitches.push_back(m.frequency_hz);
      file_levels.push_back(m.rms);
    }
    for (const auto& m : windows) {
      pitches.push_back(m.frequency_hz);
      levels.push_back(m.rms);
    }
    // The voice's answer, not the uploaded tone; at the file's level (full volume); the file's
    // length of sound, played once.
    EXPECT_NEAR(median_of(file_pitches), 440.0, 5.0) << "the converted file's median pitch";
    EXPECT_NEAR(median_of(pitches), median_of(file_pitches), 5.0) << "the median pitch of " << windows.size() << " windows heard";
    EXPECT_NEAR(20.0 * std::log10(median_of(levels) / median_of(file_levels)), 0.0, 1.0)
        << "heard at " << median_of(levels) << " RMS, the file " << median_of(file_levels);
    EXPECT_NEAR(static_cast<double>(windows.size()), static_cast<double>(in_file.size()), 6.0)
        << "audible 50 ms windows heard, of the file's " << in_file.size();
    EXPECT_TRUE(window->wait_for(fmt::format("document.querySelector('.studio-player')?.innerText.includes({})",
                                             base::json::quote(shown_length + " / " + shown_length)),
                                 5s))
        << studio_text();
    EXPECT_TRUE(window->script("return document.querySelector('.studio')?.querySelector('.field-error')?.innerText ?? '';") == "\"\"")
        << studio_text();
    EXPECT_EQ(unplayable_media_addresses(*window), "\"\"") << "the player was given an address its engine cannot load";
  }
  RecordProperty("play_delays_secs", fmt::format("{:.3f}", fmt::join(delays, " ")));
  std::cout << "Output after 0, 5 and 30 s: first sound after the press of Play, s: " << fmt::format("{:.3f}", fmt::join(delays, " ")) << "\n";

  run_quit_audio_cleanup(*window->app);
  window.reset();
}

// Runs after the players' cases: after it, WebKit's player in a new window of this process has
// been heard to start sounding up to 2.3 s after it reports playing, whatever the page does.
TEST_F(StudioWindowTest, ARecordingHoldsTheWholeSpanFromRecordToStop) {
  // A returning user's window whose microphone a companion set with update_settings: the stored
  // route names the test microphone, the window's own device preference is empty, and the system's
  // default input is a source that hears nothing here, so a take that lost its microphone is silent.
  const std::string default_source = testing::run_command("pactl get-default-source");
  ASSERT_EQ(std::system("pactl set-default-source kivo_test_headphones.monitor >/dev/null 2>&1"), 0);
  struct Restore {
    std::string source;
    ~Restore() { testing::run_command("pactl set-default-source " + source); }
  } restore{default_source.substr(0, default_source.find('\n'))};
  const fs::path folder = root_ / "studio";
  const fs::path data = folder / "data" / "daze.marlquist.app";
  fs::create_directories(data);
  std::ofstream(data / "config.json") << base::json::Value{{"audio", {{"input_device", kMicSource}}}}.dump();
  std::unique_ptr<testing::RealWindow> window;
  ASSERT_NO_FATAL_FAILURE(open_studio(folder, window));
  PipelineSettings& pipeline = window->app->state<PipelineSettings>();
  hold(pipeline.voice_pipeline_settings)->input_device = kMicSource;
  auto mic = audio::find_audio_device(*pulse_, kMicSink, false);
  ASSERT_TRUE(mic);

  struct Case {
    const char* name;
    bool bursts;
  };
  // The first is the first recording this program makes.
  const Case cases[] = {{"the first recording, two bursts", true}, {"a later recording, two bursts", true},
                        {"no sound at all", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!window->wait_for("!!document.querySelector('.studio-input-actions')", 2s)) {
      ASSERT_TRUE(window->click("button", "Remove file"));
      ASSERT_TRUE(window->wait_for("!!document.querySelector('.studio-input-actions')", 20s));
    }
    // While the window's start still changes the audio route, Record says so: pressed again, as a
    // user would.
    const std::string recording_shows = "[...document.querySelectorAll('.studio-input-actions button')].some((b) => "
                                  "b.textContent.startsWith('Stop'))";
    std::optional<testing::RecordedCall> started;
    for (int attempt = 0; attempt < 5; ++attempt) {
      started = press(*window, ".studio-input-actions button", "Record", "studio_start_recording");
      ASSERT_TRUE(started) << "Record did not start a recording";
      if (window->wait_for(recording_shows + " || document.querySelector('.studio')?.innerText.includes('Wait for the current audio change')", 20s) &&
          window->wait_for(recording_shows, 200ms)) {
        break;
      }
      window->pump_for(1s);
    }
    ASSERT_TRUE(window->wait_for(recording_shows, 1s)) << window->script("return document.querySelector('.studio')?.innerText;");
    std::optional<audio::testing::SignalPlayer> player;
    if (c.bursts) {
      auto playing = audio::testing::SignalPlayer::start(*mic, two_bursts());
      ASSERT_TRUE(playing) << playing.error();
      player.emplace(std::move(*playing));
      ASSERT_TRUE(pump_until([&] { return player->finished(); }, 30s)) << "the bursts did not play";
    } else {
      window->pump_for(std::chrono::milliseconds(static_cast<int>(kPlayedSecs * 1000)));
    }
    const auto stopped = press(*window, ".studio-input-actions button", "Stop", "studio_stop_recording");
    ASSERT_TRUE(stopped) << "Stop did not end the recording";
    ASSERT_TRUE(window->wait_for("!!document.querySelector('.studio-clip')", 30s))
        << window->script("return document.querySelector('.studio')?.innerText;");
    const double span = std::chrono::duration<double>(stopped->at - started->at).count();

    // The newest recording of the workspace.
    std::optional<fs::path> recording;
    for (const auto& entry : fs::recursive_directory_iterator(data / "studio")) {
      if (entry.path().extension() != ".wav" || !entry.path().filename().string().starts_with("recording_")) continue;
      if (!recording || fs::last_write_time(entry.path()) > fs::last_write_time(*recording)) recording = entry.path();
    }
    ASSERT_TRUE(recording);
    SF_INFO info{};
    SNDFILE* file = sf_open(recording->c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr) << *recording;
    std::vector<float> samples(static_cast<std::size_t>(info.frames));
    sf_readf_float(file, samples.data(), info.frames);
    sf_close(file);
    fs::remove(*recording);
    const auto rate = static_cast<std::uint32_t>(info.samplerate);
    const double length = static_cast<double>(samples.size()) / rate;
    EXPECT_NEAR(length, span, kToleranceSecs) << "span " << span << " s from the press of Record to the press of Stop";
    if (!c.bursts) {
      EXPECT_EQ(onset_after(samples, rate, 0.0), std::nullopt) << "a silent span recorded a sound";
      continue;
    }
    std::vector<double> wanted;
    for (const double begin : {kFirstBurstSecs, kSecondBurstSecs}) {
      const auto played = player->instant_of(static_cast<std::uint64_t>(begin * kRate));
      ASSERT_TRUE(played);
      const double want = seconds_between(started->at, *played);
      const auto found = onset_after(samples, rate, want - 0.3);
      ASSERT_TRUE(found) << "no burst after " << want - 0.3 << " s of " << length << " s; the first sound at "
                         << onset_after(samples, rate, 0.0).value_or(-1.0) << " s; input "
                         << hold(pipeline.voice_pipeline_settings)->input_device.value_or("the default");
      EXPECT_NEAR(*found, want, kToleranceSecs) << "the burst played at " << begin << " s into the microphone";
      wanted.push_back(want);
    }
    // Everywhere else the file is silent.
    std::size_t stray = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      if (std::abs(samples[i]) <= 0.1f) continue;
      const double at = static_cast<double>(i) / rate;
      if (std::ranges::none_of(wanted, [&](double w) { return at > w - kToleranceSecs && at < w + kBurstSecs + kToleranceSecs; })) {
        ++stray;
      }
    }
    EXPECT_EQ(stray, 0u) << "samples of sound outside the bursts' places";
  }
  window->screenshot("studio-recorded");
  run_quit_audio_cleanup(*window->app);
  window.reset();
}

}  // namespace
}  // namespace kivo::app::studio_window_test
