// The voice library in the real window on the test display, driven as a user would: a model chosen
// through the GTK file dialog (its path typed), named and created, then put to use with the live
// audio on the PulseAudio test server's microphone and cable, where a tone played into the
// microphone comes out converted; a .pth converted by the page on the way; a voice from the outside
// catalogue against a stand-in catalogue host and hub on 127.0.0.1, converted by the page's worker
// and saved; and a community effect link handed over by a second launch of the program, added
// against a stand-in community catalogue, then used at once or opened in the Voice Lab. Real
// workers (`kivo-daze --kivo-inference-worker`) probe and load the voices.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include "app/account/sign_in/deep_link_actions.h"
#include "app/base/context/tests/window_harness.h"
#include "app/base/logging/startup_records.h"
#include "app/base/logging/startup_state.h"
#include "app/inference/core_models/core_models.h"
#include "app/inference/inference_protocol/model_probe.h"
#include "app/inference/inference_runtime/runtime_selection.h"
#include "app/library/vocarium_catalog/catalog_commands.h"
#include "app/library/vocarium_import/import_commands.h"
#include "app/library/voice_library/custom_voices.h"
#include "app/library/voice_library/voice_library.h"
#include "app/live/voice_activation/voice_activation_commands.h"
#include "app/presets/community_presets/community_install.h"
#include "app/shell/application/deep_link_handler.h"
#include "app/shell/application/single_instance.h"
#include "app/shell/application/start_steps.h"
#include "app/tests/full_size_model_files.h"
#include "app/tests/https_download_server.h"
#include "app/tests/preset_test_support.h"
#include "app/tests/pulse_test_server.h"
#include "app/tests/real_window_driver.h"
#include "app/tests/worker_test_support.h"
#include "kivo-base/audio_device.h"
#include "kivo-base/clock.h"
#include "kivo-base/json.h"
#include "kivo-base/poison_mutex.h"
#include "kivo-base/sha256.h"
#include "kivo_test_paths.h"
#include "platform/pulse_audio_host.h"
#include "kivo-audio/device_selection.h"
#include "support/signal_io.h"
#include "support/tone_measure.h"

namespace kivo::app::voice_library_window_test {
namespace {

namespace fs = std::filesystem;
namespace pa = platform::audio;
namespace shell = platform::shell;
using base::json::Value;
using context::testing::pump_until;
using testing::kMicSink;
using testing::kMicSource;
using testing::kCable;
using testing::kCableMonitor;
using testing::RealWindow;
using testing::RealWindowOptions;
using namespace std::chrono_literals;

const std::string kRevision(40, 'a');
const std::string kCatalogueVoice = "00000002-0000-4000-8000-000000000002";

WorkerSpawnOptions worker_options() {
  WorkerSpawnOptions options;
  options.command = {KIVO_WORKER_EXECUTABLE, {"--kivo-inference-worker"}};
  return options;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

using testing::file_chooser;
using testing::location_field;

// The median frequency of the audible 50 ms windows of heard[from, to); 0 when none is audible. A
// loaded machine may leave gaps between converted blocks, which says nothing of the voice's pitch.
double audible_frequency(const std::vector<float>& heard, std::size_t from, std::size_t to) {
  std::vector<double> frequencies;
  for (std::size_t at = from; at + 2400 <= to; at += 2400) {
    const auto m = audio::testing::measure_whole_cycles(heard, at, 2400, 48000);
    if (m.rms > 0.02) frequencies.push_back(m.frequency_hz);
  }
  if (frequencies.empty()) return 0.0;
  std::ranges::nth_element(frequencies, frequencies.begin() + static_cast<std::ptrdiff_t>(frequencies.size() / 2));
  return frequencies[frequencies.size() / 2];
}

bool xdotool(const std::string& arguments) {
  return std::system(fmt::format("xdotool {} >/dev/null 2>&1", arguments).c_str()) == 0;
}

class VoiceLibraryWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    has_display_ = context::testing::start_gtk_on_test_display();
    root_ = fs::temp_directory_path() / fmt::format("kivo-voice-library-window-{}", ::getpid());
    fs::remove_all(root_);
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
      fs::create_directories(root_ / "home" / name);
      ::setenv(name, (root_ / "home" / name).c_str(), 1);
    }
    configure_startup_records({&clock_, root_ / "records"});
    // The live audio waits on the state's clock between chunks: the real one, for a session that
    // is heard. One state for the process, as in the program.
    begin_startup_state();
    const fs::path models = root_ / "models";
    fs::create_directories(models);
    // The generated core models at the published sizes, which every reader of the core models
    // requires: the voices' worker loads and runs them.
    core_models_written_ = testing::write_full_size_core_models(models, worker_testing::fixture("contentvec_unit12.onnx"),
                                                                worker_testing::fixture("rmvpe_constant.onnx"));
    ::setenv("KIVORVC_MODELS_DIR", models.c_str(), 1);
    // The voices a user would pick: the tone voice and a small checkpoint written by PyTorch.
    const fs::path sources = root_ / "sources";
    fs::create_directories(sources);
    fs::copy_file(worker_testing::fixture("voice_tone_440.onnx"), sources / "tone.onnx");
    const std::string make = fmt::format("'{}' '{}' '{}/checkpoints' >/dev/null", KIVO_FIXTURE_PYTHON, KIVO_RVC_CHECKPOINT_SCRIPT,
                                         root_.string());
    // The live voice's checkpoint decodes at a real voice's pace, so the session has audio to play.
    const std::string live = fmt::format("'{}' '{}' --live '{}' >/dev/null", KIVO_FIXTURE_PYTHON, KIVO_RVC_CHECKPOINT_SCRIPT,
                                         (sources / "live.pth").string());
    checkpoints_made_ = std::system(make.c_str()) == 0 && std::system(live.c_str()) == 0;
    if (checkpoints_made_) {
      fs::copy_file(root_ / "checkpoints" / "v2_f0_1_legacy.pth", sources / "random.pth");
    }
  }
  static void TearDownTestSuite() {
    ::unsetenv("KIVORVC_MODELS_DIR");
    fs::remove_all(root_);
  }

  void SetUp() override {
    if (!has_display_) GTEST_SKIP() << "no test display (run under the kivo_xvfb fixture)";
    pulse_ = pa::make_pulse_audio_host();
    if (!pulse_->devices()) GTEST_SKIP() << "no PulseAudio server reachable";
    if (!audio::find_audio_device(*pulse_, kMicSink, false) || !audio::find_audio_device(*pulse_, kCableMonitor, true)) {
      GTEST_SKIP() << "the server lacks the sinks of scripts/pulse-test-daemon";
    }
    folder_ = root_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The microphone is the system's default input as well, whatever the page picks at start.
    ASSERT_EQ(std::system("pactl set-default-source kivo_test_mic.monitor >/dev/null 2>&1"), 0);
  }
  void TearDown() override {
    install_deep_link_handler({});
    std::system("pactl set-default-source kivo_test_sink.monitor >/dev/null 2>&1");
    window_.reset();
    server_.reset();
    if (!runtime_.empty()) fs::remove_all(runtime_);
  }

  // A returning user's window whose live audio takes the test microphone and sends to the test
  // cable; the workers are the built program's.
  void open(std::function<void(shell::AppBuilder&)> more = {}) {
    // A returning user's settings file names the devices.
    const fs::path data = folder_ / "data" / "daze.marlquist.app";
    fs::create_directories(data);
    std::ofstream(data / "config.json") << Value{{"audio",
                                                  {{"input_device", kMicSource}, {"output_device", kCable},
                                                   {"virtual_cable_provider", "linux_kivo_daze_sink"}}}}
                                                .dump();
    RealWindowOptions options;
    options.root = folder_;
    options.output_dir = testing::test_output_dir(root_ / "output");
    options.local_storage = testing::returning_user_storage();
    options.clock = &base::real_clock();
    // The page offers the catalogue's screens only in a build that names its host.
    options.settings.voice_search_host = voice_search_host_;
    const platform::Paths paths = testing::paths_under(folder_);
    // The core models are present: the generated ones at the published sizes, in the folder
    // KIVORVC_MODELS_DIR names (or where the test placed them).
    ASSERT_TRUE(core_models_written_) << core_models_written_.error();
    const auto models = app_models_dir(paths);
    ASSERT_TRUE(models) << models.error();
    fs::create_directories(*models);
    options.manage = [paths, more = std::move(more)](shell::AppBuilder& builder) {
      auto activation = std::make_shared<VoiceActivationServices>();
      activation->services = default_voice_load_services(paths, worker_options());
      builder.manage(activation);
      builder.manage(std::make_shared<CustomVoiceProbeOverride>(CustomVoiceProbeOverride{
          [](const std::string& path) { return probe_model_via_worker(probe_runtime_resolver(), path, worker_options()); }}));
      if (more) more(builder);
    };
    auto window = testing::open_real_window(std::move(options));
    ASSERT_TRUE(window) << window.error();
    window_ = std::move(*window);
    {
      auto settings = hold(window_->app->state<PipelineSettings>().voice_pipeline_settings);
      settings->input_device = kMicSource;
      settings->output_device = kCable;
      settings->virtual_cable_provider = "linux_kivo_daze_sink";
    }
    ASSERT_TRUE(window_->wait_for("document.querySelector('.app-main') && !document.querySelector('.app-frame[inert]')", 60s));
  }

  // Clicks the centre of the first visible element matching `selector` whose text holds `text`,
  // scrolled into view first, through the window system.
  bool click_selector(const std::string& selector, const std::string& text = "") {
    const auto found = base::json::parse(window_->script(fmt::format(R"(
      for (const el of document.querySelectorAll({})) {{
        if (!el.textContent.includes({}) || el.closest("[inert]")) continue;
        el.scrollIntoView({{block: "center", behavior: "instant"}});
        await new Promise(requestAnimationFrame);
        const box = el.getBoundingClientRect();
        if (box.width === 0 || box.height === 0) continue;
        return [Math.round(box.left + box.width / 2), Math.round(box.top + box.height / 2)];
      }}
      return null;)",
                                                                     base::json::quote(selector), base::json::quote(text))));
    if (!found || !found->is_array() || found->size() != 2) {
      ADD_FAILURE() << "nothing visible matches " << selector << " with \"" << text << "\"";
      return false;
    }
    const auto facts = window_->window->facts();
    xdotool("mousemove --sync 0 0");
    const bool clicked = xdotool(fmt::format("mousemove --sync {} {} click 1", facts.inner_x + (*found)[0].get<int>(),
                                             facts.inner_y + (*found)[1].get<int>()));
    window_->pump_for(150ms);
    return clicked;
  }

  // `text` typed into the field `selector` as a user does: the field clicked until it has the
  // focus, and typed again over what came through should the keys have gone elsewhere (a loaded
  // machine hands the page its focus and its keys late). True once the field holds the whole text.
  bool type_into(const std::string& selector, const std::string& text) {
    const std::string element = fmt::format("document.querySelector({})", base::json::quote(selector));
    const std::string focused = "document.activeElement === " + element;
    const std::string holds = fmt::format("{}?.value === {}", element, base::json::quote(text));
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (!click_selector(selector) || !window_->wait_for(focused, 5s)) continue;
      if (attempt > 0 && !window_->key("ctrl+a BackSpace")) continue;
      if (window_->type(text) && window_->wait_for(holds, 20s)) return true;
    }
    return false;
  }

  // The calls the page made, in order, for a failure's message.
  std::string call_names() const {
    std::string names;
    for (const auto& call : *window_->calls) names += call.name + " ";
    return names;
  }

  // How long a step that probes a model in a worker may take: the probe's own time limit, and some
  // room. A sanitizer build, which keeps a full stack of every allocation, spends most of a minute
  // in a probe, more on a loaded machine.
  static std::chrono::milliseconds probe_wait() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(default_model_probe_limits().time_limit) + 30s;
  }

  bool page_shows(const std::string& text, std::chrono::milliseconds limit = 30s) {
    return window_->wait_for(fmt::format("document.body.innerText.includes({})", base::json::quote(text)), limit);
  }

  // The voice changer turned on from the status bar, then the High Quality pane of the voice
  // workspace with its library.
  void open_library() {
    // The process keeps one application state: an earlier window may have left the voice on.
    if (!window_->wait_for("document.querySelector('.status-item--live')", 10s)) {
      ASSERT_TRUE(click_selector(".status-item--processing"));
    }
    ASSERT_TRUE(window_->wait_for("document.querySelector('.status-item--live')", 60s)) << call_names();
    ASSERT_TRUE(click_selector(".mode-tab--high-quality"));
    ASSERT_TRUE(window_->wait_for("document.querySelector('.voice-library')", 30s));
  }

  // The file dialog that the press of `button` opens, answered with `path` typed into its location.
  void choose_file(std::string_view button, const fs::path& path) {
    ASSERT_TRUE(click_selector("button", std::string(button)));
    ASSERT_TRUE(pump_until([] { return file_chooser() != nullptr; }, 20s)) << "no file dialog";
    // The dialog gets a name to find it by on the display, and the keyboard.
    gtk_window_set_title(GTK_WINDOW(file_chooser()), "kivo-test-file-dialog");
    window_->pump_for(200ms);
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
    window_->screenshot(fmt::format("file-dialog-{}", path.filename().string()));
    ASSERT_TRUE(xdotool("key --clearmodifiers Return"));
    ASSERT_TRUE(pump_until([] { return file_chooser() == nullptr; }, 20s)) << "the file dialog stayed open";
  }

  // "Import from File" with `model`, the name typed, "Create Voice": the voice is in the library.
  void create_voice(const fs::path& model, const std::string& name) {
    ASSERT_TRUE(click_selector("button", "Import from File"));
    ASSERT_TRUE(window_->wait_for("document.querySelector('.library-modal[aria-label=\"Add New Voice\"]')", 20s));
    // The page takes the typed keys in its own time, seconds late on a loaded machine, and the file
    // dialog would take the rest of them: the whole name is in the field before it opens.
    ASSERT_TRUE(type_into(".library-modal input", name)) << "the name typed did not reach the field";
    ASSERT_NO_FATAL_FAILURE(choose_file("Select .onnx or .pth file", model));
  }

  // "Create Voice", then the library's note names the voice.
  void finish_create(const std::string& name, const std::string& shot) {
    if (!model_label_.empty()) {
      ASSERT_TRUE(window_->wait_for(fmt::format("document.querySelector('.library-modal')?.textContent.includes({})",
                                                base::json::quote(model_label_))));
    }
    ASSERT_TRUE(click_selector(".library-modal button", "Create Voice"));
    ASSERT_TRUE(window_->wait_for_call("create_rvc_voice", 60s));
    ASSERT_TRUE(page_shows(fmt::format("{} is in your library", name), probe_wait()))
        << window_->script("return document.body.innerText;");
    window_->screenshot(shot);
    const auto created = window_->calls_named("create_rvc_voice");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created.front().args["name"], name);
  }

  // "Use voice": the voice is loaded and active.
  void use_voice(const std::string& name, const std::string& shot) {
    ASSERT_TRUE(click_selector(".library-note--added button", "Use voice"));
    ASSERT_TRUE(window_->wait_for_call("activate_rvc_voice", 60s)) << call_names();
    ASSERT_TRUE(page_shows(fmt::format("Voice active: {}", name), 180s)) << window_->script("return document.body.innerText;");
    // The grid marks this voice active, and only it: the "Off" card no longer.
    const std::string marked = "[...document.querySelectorAll('.voice-library .voice-card--active')].map((c) => c.textContent)";
    EXPECT_TRUE(window_->wait_for(fmt::format("{0}.length === 1 && {0}[0].includes({1}) && {0}[0].includes('ACTIVE')", marked,
                                              base::json::quote(name)),
                                  10s))
        << window_->script("return " + marked + ".join(' | ');");
    window_->script("document.querySelector('.voice-library .voice-card--active')?.scrollIntoView({block: 'start'}); return 1;");
    window_->screenshot(shot);
    // The live voice is this one, converting: the AI switch on, the audio running, no bypass.
    const auto state = base::json::parse(window_->script("return await window.__KIVO_BRIDGE__.invoke('control_get_state');"));
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ((*state)["ai"]["engine"], "rvc") << state->dump();
    EXPECT_EQ((*state)["aiName"], name);
    EXPECT_EQ((*state)["aiEnabled"], true);
    EXPECT_EQ((*state)["audioRunning"], true);
    EXPECT_EQ((*state)["bypass"], false);
    EXPECT_EQ(window_->calls_named("activate_rvc_voice").front().args["id"], (*state)["ai"]["id"]);
  }

  // A 1 kHz tone played into the test microphone while the cable's monitor records, until `heard`
  // holds for the recording or `limit` has passed; the recording.
  std::vector<float> cable_during_tone(const std::function<bool(const std::vector<float>&)>& heard,
                                       std::chrono::seconds limit) {
    auto mic = audio::find_audio_device(*pulse_, kMicSink, false);
    auto cable = audio::find_audio_device(*pulse_, kCableMonitor, true);
    EXPECT_TRUE(mic && cable);
    if (!mic || !cable) return {};
    auto recorder = audio::testing::SignalRecorder::start(*cable, static_cast<std::size_t>(limit.count() + 5) * 48000);
    EXPECT_TRUE(recorder) << recorder.error();
    auto player = audio::testing::SignalPlayer::start(*mic, testing::sine(1000.0, static_cast<double>(limit.count()) + 4.0, 0.25f));
    EXPECT_TRUE(player) << player.error();
    if (!recorder || !player) return {};
    std::vector<float> recorded;
    pump_until(
        [&] {
          recorded = recorder->samples();
          return heard(recorded);
        },
        limit);
    recorder->stop();
    return recorded;
  }

  // A second launch of the program with a community effect link on its command line hands the link
  // to this window, the running instance (the instance lock and socket under its own runtime
  // folder); the install dialog checks the exact revision against the stand-in community catalogue
  // and adds the effect: the dialog then offers to use it or open it.
  void add_community_effect_from_a_second_launch() {
    // The instance socket's path must fit a Unix socket address, so the runtime folder is short.
    std::string runtime_template = (fs::temp_directory_path() / "kivo-run-XXXXXX").string();
    ASSERT_NE(::mkdtemp(runtime_template.data()), nullptr);
    const fs::path runtime = runtime_template;
    runtime_ = runtime;
    const fs::path lock = runtime / (context::build_application_context().identity.bundle_identifier + "-sim.lock");
    constexpr std::string_view kArtifactPath = "/public/revisions/0f8fad5b-d9cb-469f-a165-70867728950e.json";
    const std::string artifact =
        testing::v1_document("community-bright", 1, "Bright Voice").serialize(base::json::Layout::kCompact);
    const std::string resolver = fmt::format(
        R"({{"schemaVersion":1,"publicId":"bright-voice","revision":3,"title":"Bright Voice","creator":{{"handle":"maker","anonymized":false}},)"
        R"("compatibility":{{"minimumAppVersion":"1.0.0","requiredEffects":["gain"],"requiredCapabilities":[],"cpuTier":"low"}},)"
        R"("provenance":{{"type":"original"}},"rightsPolicyVersion":"1","artifact":{{"path":"{}","exactByteSha256":"{}","sizeBytes":{}}}}})",
        kArtifactPath, base::sha256_hex(base::sha256(artifact)), artifact.size());
    const auto json_reply = [](const std::string& body) {
      return fmt::format(R"([{{"status":200,"headers":{{"Content-Type":"application/json"}},"body":{}}}])", Value(body).dump());
    };
    server_ = std::make_unique<https_test_support::HttpsDownloadServer>(
        folder_ / "server", fmt::format(R"({{"/public/catalogue/v1/resolvers/bright-voice.json":{},"{}":{}}})",
                                        json_reply(resolver), kArtifactPath, json_reply(artifact)));
    ASSERT_NO_FATAL_FAILURE(open([lock](shell::AppBuilder& builder) {
      SingleInstanceCallbacks callbacks;
      callbacks.second_instance = [](shell::App& app, const SecondLaunch& launch) {
        handle_second_instance(app, launch.arguments, launch.working_directory);
      };
      callbacks.end_process = [](int code) { ADD_FAILURE() << "the window's process was told to end with " << code; };
      builder.plugin(single_instance_plugin(lock, std::move(callbacks)));
    }));
    auto& endpoints = window_->app->state<CommunityEndpoints>();
    endpoints.catalogue_origin = "https://cdn.test";
    endpoints.api_origin = "https://web.test";
    endpoints.web_origin = "https://web.test";
    endpoints.client_options = server_->client_options();
    install_application_deep_link_handler(*window_->app);

    // The second launch, as the desktop starts the link's handler, ends once it has handed over.
    const std::string log = (folder_ / "second-launch.log").string();
    std::vector<std::string> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) {
      if (!std::string_view(*variable).starts_with("XDG_RUNTIME_DIR=")) environment.emplace_back(*variable);
    }
    environment.push_back("XDG_RUNTIME_DIR=" + runtime.string());
    std::vector<char*> envp;
    for (auto& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::string program = KIVO_WORKER_EXECUTABLE;
    std::string link = "kivorvc://community/effects/bright-voice?revision=3";
    std::array<char*, 3> argv{program.data(), link.data(), nullptr};
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    pid_t second = 0;
    ASSERT_EQ(::posix_spawn(&second, program.c_str(), &files, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&files);
    int status = 0;
    bool ended = false;
    pump_until([&] { return ended = ended || ::waitpid(second, &status, WNOHANG) == second; }, 60s);
    if (!ended) {
      // It did not find the running instance and runs on its own.
      ::kill(second, SIGKILL);
      ::waitpid(second, &status, 0);
    }
    ASSERT_TRUE(ended) << "the second launch did not hand over and end\n" << read_all(log);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << read_all(log);
    ASSERT_TRUE(page_shows("Add Bright Voice?", 60s)) << window_->script("return document.body.innerText;");
    ASSERT_TRUE(page_shows("by @maker · community version 3"));
    window_->screenshot("community-effect-check");
    const auto prepared = window_->calls_named("prepare_community_dsp_preset_install");
    ASSERT_EQ(prepared.size(), 1u) << call_names();
    EXPECT_EQ(prepared.front().args["catalogueId"], "bright-voice");
    EXPECT_EQ(prepared.front().args["revision"], 3);

    ASSERT_TRUE(click_selector(".community-install button", "Add voice effect"));
    ASSERT_TRUE(page_shows("Bright Voice is ready", 30s)) << window_->script("return document.body.innerText;");
    window_->screenshot("community-effect-installed");
    const auto confirmed = window_->calls_named("confirm_community_dsp_preset_install");
    ASSERT_EQ(confirmed.size(), 1u);
    EXPECT_EQ(confirmed.front().args["proposedName"], "Bright Voice");
  }

  // The stand-in catalogue host serves a snapshot holding Alto Two and its import manifest (local
  // inspection); the hub redirects to its storage host, which answers an archive holding the
  // generated checkpoint. The catalogue and import commands take these hosts.
  std::function<void(shell::AppBuilder&)> serve_catalogue() {
    const fs::path made = folder_ / "catalogue";
    fs::create_directories(made);
    const std::string make = fmt::format(
        "'{0}' '{1}' '{2}/snapshot' web.test 40 2026-12-01T00:00:00.000Z > '{2}/revision' && '{0}' -c "
        "\"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED); "
        "z.write(sys.argv[2], 'voice/model.pth'); z.writestr('voice/added.index', b'index' * 600); z.close()\" "
        "'{2}/alto.zip' '{3}'",
        KIVO_FIXTURE_PYTHON, KIVO_VOCARIUM_SNAPSHOT_SCRIPT, made.string(), (root_ / "sources" / "random.pth").string());
    EXPECT_EQ(std::system(make.c_str()), 0);
    const std::string archive = read_all(made / "alto.zip");
    const Value manifest{
        {"schemaVersion", 3},
        {"manifestId", "22222222-2222-4333-8444-555555555555"},
        {"catalogId", kCatalogueVoice},
        {"modelSlug", "alto-two"},
        {"suggestedName", "Alto Two"},
        {"source",
         {{"provider", "hugging_face"}, {"repository", "maker/alto"}, {"revision", kRevision},
          {"pageUrl", "https://web.test/models/2"}, {"canonicalUrl", "https://hub.test/maker/alto"}}},
        {"artifact",
         {{"url", "https://hub.test/maker/alto/resolve/" + kRevision + "/alto.zip"}, {"mediaType", "application/zip"},
          {"sizeBytes", archive.size()}}},
        {"archive", {{"format", "zip"}}},
        {"compatibility",
         {{"target", "kivo-live"}, {"profile", "rvc-v2-pth-to-onnx-v1"}, {"inspectorVersion", "kivo-live-local-zip-v1"},
          {"evidenceState", "local_inspection"}}}};
    std::ofstream(made / "manifest.json") << manifest.dump();
    std::string revision;
    std::ifstream(made / "revision") >> revision;
    server_ = std::make_unique<https_test_support::HttpsDownloadServer>(
        folder_ / "server",
        fmt::format(R"({{"/catalog/kivo-daze/v1/latest.json": [{{"status": 200, "body_file": "{0}/snapshot/latest.json"}}],)"
                    R"("/catalog/kivo-daze/v1/snapshots/{1}.json": [{{"status": 200, "body_file": "{0}/snapshot/snapshot.json"}}],)"
                    R"("/catalog/kivo-daze/v1/imports/{2}.json": [{{"status": 200, "headers": {{"Content-Type": "application/json"}}, "body_file": "{0}/manifest.json"}}],)"
                    R"("/maker/alto/resolve/{3}/alto.zip": [{{"status": 302, "headers": {{"Location": "https://voices.test/store/alto.zip"}}}}],)"
                    R"("/store/alto.zip": [{{"status": 200, "body_file": "{0}/alto.zip"}}]}})",
                    made.string(), revision, kCatalogueVoice, kRevision));
    const auto http = server_->client_options();
    return [http](shell::AppBuilder& builder) {
      auto catalogue = std::make_shared<vocarium::VocariumCatalogServices>();
      catalogue->network = vocarium::CatalogNetwork{.catalog_host = "cdn.test", .site_host = "web.test", .http = http};
      catalogue->store = std::make_shared<vocarium::CatalogStore>();
      builder.manage(catalogue);
      auto imports = std::make_shared<vocarium::VocariumImportServices>();
      vocarium::ImportServices services;
      services.manifest = vocarium::ManifestNetwork{
          .catalog_host = "cdn.test", .hosts = vocarium::ImportHosts{.site_host = "web.test", .hub_host = "hub.test"},
          .http = http};
      services.hub_short_host = "voices.test";
      services.converter_revision = std::string(vocarium::vocarium_converter_revision_from_build());
      services.probe = [](const std::string& path) {
        return probe_model_via_worker(probe_runtime_resolver(), path, worker_options());
      };
      imports->services = services;
      imports->state = std::make_shared<vocarium::ImportState>();
      builder.manage(imports);
    };
  }

  // The tone voice made from its .onnx file and put to use; the virtual microphone carries the
  // converted voice: the tone voice answers the microphone's 1 kHz with its own 440 Hz.
  void create_the_tone_voice_and_hear_it_on_the_cable(const std::string& shots) {
    ASSERT_NO_FATAL_FAILURE(open_library());
    window_->screenshot(shots + "library");
    ASSERT_NO_FATAL_FAILURE(create_voice(root_ / "sources" / "tone.onnx", "Tone Alto"));
    model_label_ = "tone.onnx";
    ASSERT_NO_FATAL_FAILURE(finish_create("Tone Alto", shots + "onnx-created"));
    EXPECT_EQ(window_->calls_named("create_rvc_voice").front().args["modelSourcePath"], (root_ / "sources" / "tone.onnx").string());
    ASSERT_NO_FATAL_FAILURE(use_voice("Tone Alto", shots + "onnx-active"));
    const auto converted = [](const std::vector<float>& heard) {
      return heard.size() > 48000 &&
             std::fabs(audible_frequency(heard, heard.size() - 24000, heard.size()) - 440.0) < 20.0;
    };
    const std::vector<float> heard = cable_during_tone(converted, 30s);
    ASSERT_TRUE(converted(heard)) << "the cable's last second: " << testing::rms_db(heard, heard.size() - 48000, heard.size())
                                  << " dBFS at " << audible_frequency(heard, heard.size() - 48000, heard.size()) << " Hz";
    EXPECT_NEAR(audible_frequency(heard, heard.size() - 48000, heard.size()), 440.0, 5.0);
  }

  static inline bool has_display_ = false;
  static inline bool checkpoints_made_ = false;
  static inline std::expected<void, std::string> core_models_written_;
  static inline fs::path root_;
  static inline base::ManualClock clock_{base::Clock::WallTime(std::chrono::seconds(1'700'000'000))};
  fs::path folder_;
  fs::path runtime_;
  std::string model_label_;
  // The catalogue host the page is told this build names (none, as in this edition).
  std::string voice_search_host_;
  std::unique_ptr<pa::AudioHost> pulse_;
  std::unique_ptr<https_test_support::HttpsDownloadServer> server_;
  std::unique_ptr<RealWindow> window_;
};


TEST_F(VoiceLibraryWindowTest, AnOnnxVoiceFromAFileIsCreatedAndPutToUse) {
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(create_the_tone_voice_and_hear_it_on_the_cable(""));
}

// The core models where the README has a user put them: contentvec.onnx and rmvpe.onnx at the
// published files' sizes in the profile's models folder, judged by this build's own table, with no
// KIVORVC_MODELS_DIR. The voice screens take them as present and fetch nothing, and a voice of the
// user's own converts on the cable.
TEST_F(VoiceLibraryWindowTest, CoreModelsPlacedAsTheReadmeSaysStartAVoiceOfTheUsersOwn) {
  ::unsetenv("KIVORVC_MODELS_DIR");
  struct Restore {
    ~Restore() { ::setenv("KIVORVC_MODELS_DIR", (root_ / "models").c_str(), 1); }
  } restore;
  const fs::path models = folder_ / "data" / "daze.marlquist.app" / "models";
  auto written = testing::write_full_size_core_models(models, worker_testing::fixture("contentvec_unit12.onnx"),
                                                      worker_testing::fixture("rmvpe_constant.onnx"));
  ASSERT_TRUE(written) << written.error();
  ASSERT_NO_FATAL_FAILURE(open());
  const auto status = base::json::parse(window_->script("return await window.__KIVO_BRIDGE__.invoke('check_models_status');"));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ((*status)["ready"], true) << status->dump();
  EXPECT_EQ((*status)["modelsDir"], models.string());
  ASSERT_NO_FATAL_FAILURE(create_the_tone_voice_and_hear_it_on_the_cable("placed-"));
  EXPECT_TRUE(window_->calls_named("download_models").empty()) << call_names();
  EXPECT_EQ(window_->script("return /not set up|can't be downloaded/.test(document.querySelector('.toast-list')?.textContent ?? '');"),
            "false");
}

TEST_F(VoiceLibraryWindowTest, APthCheckpointIsConvertedCreatedAndPutToUse) {
  if (!checkpoints_made_) GTEST_SKIP() << "no checkpoints (python3-torch missing?)";
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(open_library());
  ASSERT_NO_FATAL_FAILURE(create_voice(root_ / "sources" / "live.pth", "Random Bass"));
  ASSERT_TRUE(page_shows("Converted (16000Hz)", 120s)) << window_->script("return document.body.innerText;");
  window_->screenshot("pth-converted");
  ASSERT_EQ(window_->calls_named("write_temp_onnx").size(), 1u);
  ASSERT_NO_FATAL_FAILURE(finish_create("Random Bass", "pth-created"));
  // The converted model is what the library got, not the checkpoint.
  EXPECT_TRUE(window_->calls_named("create_rvc_voice").front().args["modelSourcePath"].get<std::string>().ends_with(".onnx"));
  ASSERT_NO_FATAL_FAILURE(use_voice("Random Bass", "pth-active"));
  // The virtual microphone carries the converted voice: the random voice answers the microphone's
  // 1 kHz tone with a sound of its own, not with the tone.
  const auto converted = [](const std::vector<float>& heard) {
    if (heard.size() < 48000) return false;
    const auto last = audio::testing::measure(heard, heard.size() - 24000, 24000, 48000);
    return testing::rms_db(heard, heard.size() - 24000, heard.size()) > -50.0 && std::fabs(last.frequency_hz - 1000.0) > 100.0;
  };
  const std::vector<float> heard = cable_during_tone(converted, 30s);
  const std::size_t from = heard.size() > 48000 ? heard.size() - 48000 : 0;
  ASSERT_TRUE(converted(heard)) << "the cable's last second: " << testing::rms_db(heard, from, heard.size()) << " dBFS at "
                                << audio::testing::measure(heard, from, heard.size() - from, 48000).frequency_hz << " Hz";
}

TEST_F(VoiceLibraryWindowTest, ACatalogueVoiceIsFoundAndPrepared) {
  if (!checkpoints_made_) GTEST_SKIP() << "no checkpoints (python3-torch missing?)";
  auto hosts = serve_catalogue();
  voice_search_host_ = "cdn.test";
  ASSERT_NO_FATAL_FAILURE(open(std::move(hosts)));
  ASSERT_NO_FATAL_FAILURE(open_library());
  ASSERT_TRUE(click_selector("button", "Import Vocarium Voice"));
  // The screen browses the whole catalogue first, and its search button (the form's Return) stays
  // disabled until that page is in: a search is typed once it is, as a user sees it enabled.
  const std::string search_field = "input[aria-label=\"Search the Vocarium catalog\"]";
  const std::string search_enabled = "!document.querySelector('.catalog-search button[type=submit]').disabled";
  ASSERT_TRUE(window_->wait_for(fmt::format("document.querySelector('.catalog-card') && {}", search_enabled), 60s))
      << call_names();
  ASSERT_TRUE(type_into(search_field, "alto two")) << "the search typed did not reach the field";
  ASSERT_TRUE(window_->key("Return"));
  // The search's answer leads with the voice asked for; the whole catalogue named it too.
  ASSERT_TRUE(pump_until([&] { return window_->calls_named("search_vocarium_catalog").size() >= 2; }, 30s))
      << call_names();
  ASSERT_TRUE(window_->wait_for(
      fmt::format("document.querySelector('.catalog-card h3')?.textContent === 'Alto Two' && {}", search_enabled), 60s))
      << call_names() << "\n" << window_->script("return document.body.innerText;");
  window_->screenshot("catalogue-found");
  ASSERT_TRUE(click_selector("button", "Import voice"));
  ASSERT_TRUE(page_shows("Add this voice to Kivo Daze", 20s));
  ASSERT_TRUE(click_selector("button", "Download and prepare"));
  ASSERT_TRUE(window_->wait_for_call("prepare_vocarium_voice_import", 20s));
  // The prepared job hands the archive's checkpoint to the page, whose converter takes it.
  ASSERT_TRUE(window_->wait_for_call("read_vocarium_import_checkpoint", 120s))
      << call_names() << "\n" << window_->script("return document.body.innerText;");
  EXPECT_EQ(window_->calls_named("prepare_vocarium_voice_import").front().args["catalogId"], kCatalogueVoice);
  // The worker converts it and the page writes the model back: the dialog is ready to save.
  ASSERT_TRUE(window_->wait_for_call("write_vocarium_import_onnx", 120s)) << call_names();
  if (vocarium::vocarium_converter_revision_from_build().empty()) {
    // A build without a pinned converter revision takes no converted model: the job is dropped.
    ASSERT_TRUE(window_->wait_for_call("cancel_vocarium_voice_import", 30s)) << call_names();
    EXPECT_TRUE(window_->calls_named("commit_vocarium_voice_import").empty());
    GTEST_SKIP() << "this build has no converter revision (KIVO_VOCARIUM_CONVERTER_REVISION), so no voice is saved";
  }
  ASSERT_TRUE(page_shows("Ready to save", 60s)) << window_->script("return document.body.innerText;");
  window_->screenshot("catalogue-prepared");
  EXPECT_TRUE(window_->calls_named("cancel_vocarium_voice_import").empty()) << call_names();
  ASSERT_TRUE(click_selector(".library-modal button", "Save voice"));
  ASSERT_TRUE(window_->wait_for_call("commit_vocarium_voice_import", 20s)) << call_names();
  ASSERT_TRUE(page_shows("Alto Two was added to your voice library.", probe_wait())) << window_->script("return document.body.innerText;");
  const auto committed = window_->calls_named("commit_vocarium_voice_import");
  ASSERT_EQ(committed.size(), 1u);
  EXPECT_EQ(committed.front().args["name"], "Alto Two");
  EXPECT_EQ(committed.front().args["jobId"], window_->calls_named("read_vocarium_import_checkpoint").front().args["jobId"]);
  // The library lists it, on the page and from the native side.
  ASSERT_TRUE(window_->wait_for("document.querySelector('.voice-library')?.textContent.includes('Alto Two')", 30s))
      << window_->script("return document.body.innerText;");
  window_->screenshot("catalogue-saved");
  const auto listed = base::json::parse(window_->script("return await window.__KIVO_BRIDGE__.invoke('list_rvc_voices');"));
  ASSERT_TRUE(listed && listed->is_array());
  const auto saved = std::ranges::find_if(*listed, [](const Value& voice) { return voice["name"] == "Alto Two"; });
  ASSERT_NE(saved, listed->end()) << listed->dump();
  EXPECT_EQ((*saved)["source"], "vocarium_catalog") << saved->dump();
  EXPECT_TRUE((*saved)["modelPath"].get<std::string>().ends_with(".onnx")) << saved->dump();
}

// The community effect, added from a link, made the live effect with "Use now".
TEST_F(VoiceLibraryWindowTest, ACommunityEffectLinkOfASecondLaunchIsAddedAndUsedNow) {
  ASSERT_NO_FATAL_FAILURE(add_community_effect_from_a_second_launch());
  ASSERT_TRUE(click_selector(".community-install button", "Use now"));
  ASSERT_TRUE(window_->wait_for("!document.querySelector('.community-install')", 10s));
  ASSERT_TRUE(window_->wait_for_call("apply_dsp_preset", 20s)) << call_names();
  EXPECT_EQ(window_->calls_named("apply_dsp_preset").front().args["id"], "community-bright");
  // The live effect is the community one, by the native side's own account.
  Value state;
  ASSERT_TRUE(pump_until(
      [&] {
        auto read = base::json::parse(window_->script("return await window.__KIVO_BRIDGE__.invoke('control_get_state');"));
        if (read) state = std::move(*read);
        return state.is_object() && state["dspId"] == "community-bright" && state["dspEnabled"] == true;
      },
      20s))
      << state.dump();
  EXPECT_EQ(state["dspName"], "Bright Voice");
  EXPECT_TRUE(window_->calls_named("cancel_community_dsp_preset_install").empty()) << call_names();
  window_->screenshot("community-effect-live");
}

// The community effect, added from a link, opened in the Voice Lab on itself.
TEST_F(VoiceLibraryWindowTest, ACommunityEffectLinkOfASecondLaunchIsAddedAndOpenedInTheLab) {
  ASSERT_NO_FATAL_FAILURE(add_community_effect_from_a_second_launch());
  ASSERT_TRUE(click_selector(".community-install button", "Open in Voice Lab"));
  ASSERT_TRUE(window_->wait_for("!document.querySelector('.community-install')", 10s));
  ASSERT_TRUE(window_->wait_for_call("open_lab_draft", 20s)) << call_names();
  EXPECT_EQ(window_->calls_named("open_lab_draft").back().args["id"], "community-bright");
  EXPECT_TRUE(window_->wait_for("document.querySelector('.lab-name input')?.value === 'Bright Voice'", 20s))
      << window_->script("return document.body.innerText;");
  window_->screenshot("community-effect-lab");
}

}  // namespace
}  // namespace kivo::app::voice_library_window_test
