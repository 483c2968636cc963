// The soundboard's Basic situation in the real window on the test display, as a fresh install
// stores it: its pool names ten starter sounds this build does not ship, and the user's library
// holds two sounds of its own. Opened with xdotool clicks in English and in German, the situation's
// editor lists only the library's two sounds, says how many of the pool's sounds this build lacks,
// and shows the situation's name and description in the window's language; each ▶ plays its own
// sound on the headphones (the system's output of the private PulseAudio server), recorded from
// outside the program. Screenshots stay in the output folder. Real devices, so it runs alone.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include "app/base/context/tests/window_harness.h"
#include "app/base/logging/startup_records.h"
#include "app/base/logging/startup_state.h"
#include "app/shell/window_lifecycle/quit_sequence.h"
#include "app/soundboard/soundboard_library/soundboard_shortcut_states.h"
#include "app/tests/pulse_test_server.h"
#include "app/tests/real_window_driver.h"
#include "app/tests/studio_test_support.h"
#include "kivo-audio/device_selection.h"
#include "kivo-base/clock.h"
#include "kivo-base/json.h"
#include "kivo_test_paths.h"
#include "platform/picked_files.h"
#include "platform/pulse_audio_host.h"
#include "support/signal_io.h"
#include "support/tone_measure.h"

namespace kivo::app::situations_window_test {
namespace {

namespace fs = std::filesystem;
namespace pa = platform::audio;
using namespace std::chrono_literals;
using context::testing::pump_until;

constexpr std::uint32_t kRate = 48000;
// How many starter sounds the shipped Basic situation names; this build's library has none.
constexpr int kStartersNotInBuild = 10;

// One of the user's own sounds: its file's name and the pitch of its tone.
struct OwnSound {
  const char* file;
  double hz;
};
constexpr OwnSound kOwnSounds[] = {{"Low Horn.wav", 330.0}, {"High Whistle.wav", 1320.0}};

// What the window shows in one language.
struct Language {
  const char* code;
  const char* soundboard;  // the sidebar's button
  const char* got_it;      // the close of the situation's intro, which a first visit shows
  const char* edit;        // the Basic tile's ✎
  const char* name;
  const char* description;
  const char* not_in_build;
};
const Language kLanguages[] = {
    {"en", "Soundboard", "Got it", "Edit situation", "Someone Fails in a Game",
     "A player dies, loses a play, makes an obvious game mistake, or causes a plan to collapse.",
     "This build does not have 10 of this pool\u2019s sounds: they are not listed and never play."},
    {"de", "Soundboard", "Verstanden", "Situation bearbeiten", "Jemand scheitert im Spiel",
     "Ein Spieler stirbt, verliert einen Spielzug, macht einen offensichtlichen Fehler oder l\u00e4sst einen Plan scheitern.",
     "10 Sounds dieses Pools gibt es in diesem Build nicht: Sie werden nicht aufgef\u00fchrt und nie abgespielt."},
};

// One second of a sine at `hz`, half of full scale, as a 16-bit mono WAV at 48 kHz.
void write_tone_wav(const fs::path& path, double hz) {
  fs::create_directories(path.parent_path());
  studio_testing::write_wav(path, static_cast<int>(kRate), 1, SF_FORMAT_PCM_16, testing::sine(hz, 1.0, 0.5f));
}

// The pitches of the audible 50 ms windows of `heard`.
std::vector<double> audible_pitches(const std::vector<float>& heard) {
  std::vector<double> out;
  for (std::size_t at = 0; at + 2400 <= heard.size(); at += 2400) {
    const auto m = audio::testing::measure_whole_cycles(heard, at, 2400, kRate);
    if (m.rms > 0.05) out.push_back(m.frequency_hz);
  }
  return out;
}

class SituationsWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    has_display_ = context::testing::start_gtk_on_test_display();
    root_ = fs::temp_directory_path() / fmt::format("kivo-situations-window-{}", ::getpid());
    fs::remove_all(root_);
    configure_startup_records({&base::real_clock(), root_ / "records"});
    begin_startup_state();
  }
  static void TearDownTestSuite() { fs::remove_all(root_); }

  void SetUp() override {
    if (!has_display_) GTEST_SKIP() << "no test display (run under the kivo_xvfb fixture)";
    pulse_ = pa::make_pulse_audio_host();
    if (!pulse_->devices()) GTEST_SKIP() << "no PulseAudio server reachable";
    if (!audio::find_audio_device(*pulse_, testing::kHeadphonesMonitor, true)) {
      GTEST_SKIP() << "the server lacks the headphones of scripts/pulse-test-daemon";
    }
    const std::string before = testing::run_command("pactl get-default-sink");
    default_sink_ = before.substr(0, before.find('\n'));
    ASSERT_EQ(std::system("pactl set-default-sink kivo_test_headphones >/dev/null 2>&1"), 0);
  }
  void TearDown() override {
    if (!default_sink_.empty()) testing::run_command("pactl set-default-sink " + default_sink_);
  }

  // Clicks, through the window system, the first visible element matching `selector`, scrolled
  // into view, at a point where it shows.
  static bool click_selector(testing::RealWindow& window, const std::string& selector) {
    const auto found = base::json::parse(window.script(fmt::format(R"(
      for (const el of document.querySelectorAll({})) {{
        if (el.closest("[inert]") || el.disabled) continue;
        el.scrollIntoView({{block: "center", behavior: "instant"}});
        await new Promise(requestAnimationFrame);
        const box = el.getBoundingClientRect();
        if (box.width === 0 || box.height === 0) continue;
        const x = Math.round(box.left + box.width / 2), y = Math.round(box.top + box.height / 2);
        const shown = document.elementFromPoint(x, y);
        if (shown && el.contains(shown)) return [x, y];
      }}
      return null;)",
                                                                   base::json::quote(selector))));
    if (!found || !found->is_array() || found->size() != 2) return false;
    const auto facts = window.window->facts();
    const bool clicked =
        std::system("xdotool mousemove --sync 0 0 >/dev/null 2>&1") == 0 &&
        std::system(fmt::format("xdotool mousemove --sync {} {} click 1 >/dev/null 2>&1", facts.inner_x + (*found)[0].get<int>(),
                                facts.inner_y + (*found)[1].get<int>())
                        .c_str()) == 0;
    window.pump_for(100ms);
    return clicked;
  }

  // What the headphones carry after one click of `selector`, until half a second of sound came
  // through or five seconds passed.
  std::vector<float> heard_after_click(testing::RealWindow& window, const std::string& selector) {
    auto headphones = audio::find_audio_device(*pulse_, testing::kHeadphonesMonitor, true);
    EXPECT_TRUE(headphones);
    if (!headphones) return {};
    auto recording = audio::testing::SignalRecorder::start(*headphones, 20 * kRate);
    EXPECT_TRUE(recording) << recording.error();
    if (!recording) return {};
    (void)pump_until([&] { return recording->recorded_frames() > 0; }, 5s);
    EXPECT_TRUE(click_selector(window, selector)) << "no " << selector;
    (void)pump_until([&] { return audible_pitches(recording->samples()).size() >= 10; }, 5s);
    recording->stop();
    return recording->samples();
  }

  static inline bool has_display_ = false;
  static inline fs::path root_;
  std::unique_ptr<pa::AudioHost> pulse_;
  std::string default_sink_;
};

TEST_F(SituationsWindowTest, TheBasicSituationListsOnlyTheLibrarysSoundsInTheWindowsLanguage) {
  for (const Language& language : kLanguages) {
    SCOPED_TRACE(language.code);
    const fs::path folder = root_ / language.code;
    // The window's program lies under the folder: the sound catalogue it ships comes from the
    // build's resources, where an installed program finds its own.
    fs::create_directories(folder / "share" / "kivo-daze" / "sounds");
    fs::copy_file(fs::path(KIVO_BUILD_RESOURCE_DIR) / "sounds" / "library.json", folder / "share" / "kivo-daze" / "sounds" / "library.json");
    testing::RealWindowOptions options;
    options.root = folder;
    options.output_dir = testing::test_output_dir(root_ / "output");
    options.local_storage = testing::returning_user_storage();
    options.local_storage["kivorvc_language"] = language.code;
    options.local_storage["kivorvc-ui-sounds"] = "0";
    options.clock = &base::real_clock();
    // The soundboard's shortcut registrations, which the program adds before the window's states.
    options.manage = [](platform::shell::AppBuilder& builder) { builder.manage(std::make_shared<SoundboardShortcuts>()); };
    auto opened = testing::open_real_window(std::move(options));
    ASSERT_TRUE(opened) << opened.error();
    auto& window = *opened;
    ASSERT_TRUE(window->wait_for("!document.querySelector('.app-frame[inert]') && !!document.querySelector('.sidebar')", 60s));

    // The user's two sounds, added to the library before the soundboard is opened.
    std::vector<std::pair<std::string, double>> own;  // name in the library, pitch
    for (const OwnSound& sound : kOwnSounds) {
      const fs::path picked = folder / "picked" / sound.file;
      ASSERT_NO_FATAL_FAILURE(write_tone_wav(picked, sound.hz));
      platform::remember_picked_file(picked, platform::PickedFor::kReading);
      const auto imported = base::json::parse(window->script(fmt::format(
          "return await window.__KIVO_BRIDGE__.invoke('sb_import_sound', {{filePath: {}}});", base::json::quote(picked.string()))));
      ASSERT_TRUE(imported && imported->value("outcome", std::string()) == "imported") << (imported ? imported->dump() : "no answer");
      own.emplace_back((*imported)["sound"].value("name", std::string()), sound.hz);
    }

    ASSERT_TRUE(window->click("button", language.soundboard));
    if (!window->wait_for("!!document.querySelector('.situation-tile--basic[data-situation-id]')", 30s)) {
      window->screenshot(fmt::format("situations-{}-no-basic-tile", language.code));
      FAIL() << "no Basic situation on the soundboard; the page shows "
             << window->script("return document.querySelector('main')?.innerText ?? document.body.innerText;") << "; "
             << window->script("const out = []; for (const name of ['sb_get_soundboard_view', 'sb_get_situations']) { try { out.push(JSON.stringify(await window.__KIVO_BRIDGE__.invoke(name, {})).slice(0, 400)); } catch (e) { out.push(name + ' failed: ' + JSON.stringify(e)); } } return out.join(' | ');");
    }
    // A first visit introduces the situation; the intro names it in the language too.
    if (window->wait_for("!!document.querySelector('.modal-backdrop--main [role=dialog]')", 3s)) {
      EXPECT_TRUE(window->wait_for(fmt::format("document.querySelector('.situation-intro-art strong')?.textContent === {}",
                                               base::json::quote(language.name)),
                                   2s))
          << window->script("return document.querySelector('[role=dialog]')?.innerText;");
      window->screenshot(fmt::format("situations-{}-intro", language.code));
      ASSERT_TRUE(window->click("button", language.got_it));
    }
    EXPECT_EQ(window->script("return document.querySelector('.situation-tile--basic .situation-tile-name')?.textContent;"),
              base::json::quote(language.name));
    EXPECT_EQ(window->script("return document.querySelector('.situation-tile--basic .situation-tile-play')?.title;"),
              base::json::quote(language.description));
    window->screenshot(fmt::format("situations-{}-board", language.code));

    // The editor, opened with the tile's ✎.
    ASSERT_TRUE(window->wait_for(fmt::format("document.querySelector('.situation-tile--basic .sound-tile-edit')?.ariaLabel === {}",
                                             base::json::quote(language.edit)),
                                 5s));
    ASSERT_TRUE(click_selector(*window, ".situation-tile--basic .sound-tile-edit"));
    ASSERT_TRUE(window->wait_for("document.querySelectorAll('.modal .situation-sound-row').length > 0", 20s))
        << window->script("return document.body.innerText;");
    const std::string editor = ".modal[role=dialog]";
    const auto editor_text = [&] { return window->script(fmt::format("return document.querySelector({})?.innerText;", base::json::quote(editor))); };
    // Only the library's sounds are listed, each by its name.
    const auto rows = base::json::parse(window->script(
        "return [...document.querySelectorAll('.modal .situation-sound-row label > span:last-of-type')].map((s) => s.textContent).sort();"));
    ASSERT_TRUE(rows && rows->is_array());
    std::vector<std::string> listed, wanted;
    for (const auto& row : *rows) listed.push_back(row.get<std::string>());
    for (const auto& [name, hz] : own) wanted.push_back(name);
    std::ranges::sort(wanted);
    EXPECT_EQ(listed, wanted) << editor_text();
    EXPECT_EQ(editor_text().find("starter-"), std::string::npos) << "the editor names a sound by its raw id: " << editor_text();
    // The note for the pool's sounds this build lacks.
    EXPECT_EQ(window->script("return document.querySelector('[data-testid=situation-sounds-not-in-build]')?.textContent;"),
              base::json::quote(language.not_in_build))
        << kStartersNotInBuild << " starter sounds are not in this build; the editor shows " << editor_text();
    // The situation's name and description, as the editor's fields hold them.
    const auto fields = base::json::parse(
        window->script("return [...document.querySelectorAll('.modal input:not([type]), .modal input[type=text], .modal textarea')].map((f) => f.value);"));
    ASSERT_TRUE(fields && fields->is_array());
    std::vector<std::string> values;
    for (const auto& value : *fields) values.push_back(value.get<std::string>());
    EXPECT_NE(std::ranges::find(values, language.name), values.end()) << fields->dump();
    EXPECT_NE(std::ranges::find(values, language.description), values.end()) << fields->dump();
    window->screenshot(fmt::format("situations-{}-editor", language.code));

    // Each ▶ plays its own sound on the headphones.
    for (const auto& [name, hz] : own) {
      SCOPED_TRACE(name);
      const auto heard = heard_after_click(*window, fmt::format(".modal .situation-sound-row button[aria-label={}]",
                                                                base::json::quote(fmt::format("\u25b6 {}", name))));
      std::vector<double> pitches = audible_pitches(heard);
      ASSERT_GE(pitches.size(), 10u) << "the headphones carried " << pitches.size() << " audible 50 ms windows after the press of ▶";
      std::ranges::nth_element(pitches, pitches.begin() + static_cast<std::ptrdiff_t>(pitches.size() / 2));
      EXPECT_NEAR(pitches[pitches.size() / 2], hz, hz * 0.02) << "the median pitch heard";
      // Let the sound end before the next press.
      window->pump_for(1s);
    }
    EXPECT_EQ(window->script("return document.querySelector('.modal .form-error')?.textContent ?? '';"), "\"\"") << editor_text();

    run_quit_audio_cleanup(*window->app);
    window.reset();
  }
}

}  // namespace
}  // namespace kivo::app::situations_window_test
