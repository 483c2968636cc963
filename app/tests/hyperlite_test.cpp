/*
 * Runs the fast-voice storage, activation, refresh and download code on temporary folders, with a
 * local HTTPS server wherever something is fetched. The catalogue voices are made over one tone
 * bundle, so parsing, install folders and model loading work on the same real files. The fixtures
 * build on one another: the base one can lay down an install by hand, and those above it add a
 * live voice, a network on a manual clock, recorded progress or a native pack. Much of the
 * checking rests on side effects, namely request counts, marker files, events and generations. The
 * command tests use a fixture of their own and go through the dispatcher.
 */
#include "app/live/hyperlite/hyperlite_activation.h"
#include "app/live/hyperlite/hyperlite_commands.h"
#include "app/live/hyperlite/hyperlite_network.h"
#include "app/live/hyperlite/hyperlite_storage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/library/voice_library/voice_library.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_activation/warmed_commit.h"
#include "app/live/voice_controls/controls_document.h"
#include "app/live/voice_controls/voice_apply.h"
#include "app/shell/startup_recovery/status_commands.h"
#include "app/tests/command_test_support.h"
#include "app/tests/https_download_server.h"
#include "kivo-base/files.h"
#include "kivo-base/json_write.h"
#include "kivo-base/sha256.h"
#include "kivo_test_paths.h"

namespace kivo::app::hyperlite_test {
namespace {

using base::json::Value;
using https_test_support::HttpsDownloadServer;
using testing::process_clock;

// Given to the catalogue parser and also put in front of each artifact URL, so that the two agree.
constexpr std::string_view kOrigin = "https://cdn.test";
const char* const kGraphs[] = {"phone.onnx", "pitch.onnx", "acoustic.onnx"};

std::filesystem::path tone_dir() { return std::filesystem::path(KIVO_BEATRICE_FIXTURE_DIR) / "tone100"; }

// A file that can't be read, or is over 64 MiB, fails the test but still yields an empty string,
// so the caller goes on to its own comparison.
std::string read_all(const std::filesystem::path& path) {
  auto bytes = base::read_file_capped(path, 64 * 1024 * 1024);
  EXPECT_TRUE(bytes.has_value()) << path;
  return bytes.value_or(std::string());
}

// Makes the parent folders and cuts an existing file first, so shorter content leaves no old tail.
// Empty content is useful too: it creates a file for resize_file to extend.
void write(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A catalogue voice over the F = 100 tone bundle (speaker 1: 220 Hz from a 440 Hz tone).
Value tone_voice(const std::string& id, std::int32_t pitch = 0) {
  // Sizes are taken from the files and digests from the fixture's manifest, so a download checked
  // against this entry succeeds with the real bytes. Voices made here with different ids share the
  // same bundle.
  const Value bundle = *base::json::parse(read_all(tone_dir() / "manifest.json"));
  Value artifacts = Value::array();
  for (const char* file : kGraphs) {
    artifacts.push_back({{"filename", file},
                         {"sizeBytes", std::filesystem::file_size(tone_dir() / file)},
                         {"sha256", bundle["graphs"][file]},
                         {"url", std::string(kOrigin) + "/models/hyperlite/test/" + id + "/" + file}});
  }
  Value presentation = {{"image", "bundled:jett"}, {"accentColor", "#71e8ff"}, {"portraitScale", 1.0},
                        {"portraitOffsetY", 0},    {"reelScale", 1.0},       {"reelOffsetY", 0}};
  return {{"id", id},           {"revision", 1u},         {"name", "Tone " + id}, {"tone", "Clear"},
          {"accent", "cyan"},   {"gender", "neutral"},    {"defaultPitchShift", pitch},
          {"speakerIndex", 1u}, {"sortOrder", 0},         {"artifacts", artifacts},
          {"bundle", bundle},   {"presentation", presentation}};
}

// The same voices give the same text each time, which lets tests compare a stored manifest with a
// second call of this function.
std::string catalogue_text(std::vector<Value> voices) {
  Value document = {{"schema", "kivo.hyperlite.beatrice-catalogue.v1"}, {"revision", "test.1"}};
  document["voices"] = Value::array();
  for (Value& voice : voices) document["voices"].push_back(std::move(voice));
  return document.dump();
}

// Goes through the real parser instead of filling a Voice by hand, so a test works with a voice
// that has passed the catalogue's checks.
Voice parsed_voice(const Value& value) {
  auto catalogue = parse_beatrice_catalogue(catalogue_text({value}), kOrigin);
  EXPECT_TRUE(catalogue.has_value()) << catalogue.error();
  return catalogue->voices.at(0);
}

class HyperliteTest : public testing::TempFolderTest {
 protected:
  void SetUp() override {
    // The base class has to run first, since the paths are laid out under its folder_.
    TempFolderTest::SetUp();
    paths_ = std::make_unique<platform::Paths>(testing::paths_under(folder_));
    catalogue_dir_ = *beatrice_catalogue_dir(*paths_);
  }

  // Leaves the state of an earlier refresh without any network: just the document is written, no
  // record of an attempt.
  void store_catalogue(std::vector<Value> voices) { write(catalogue_dir_ / "manifest.json", catalogue_text(std::move(voices))); }

  // The voice's install folder as a download leaves it.
  std::filesystem::path install(const Voice& voice) {
    // The folder is asked of the code under test, so a voice whose bundle has another digest lands
    // in another folder.
    const auto folder = catalogue_voice_dir(catalogue_dir_, voice);
    std::filesystem::create_directories(folder);
    for (const char* file : kGraphs) {
      // Without overwrite_existing, copy_file fails on a file that is already there, and a test
      // could not repair a damaged install by calling this again.
      std::filesystem::copy_file(tone_dir() / file, folder / file, std::filesystem::copy_options::overwrite_existing);
    }
    write(folder / "manifest.json", base::json::write_pretty(voice.bundle));
    // The marker holds the bundle's digest and nothing more; even a line end after it makes the
    // install invalid.
    write(folder / ".kivo-verified-v1", bundle_digest(voice));
    return folder;
  }

  std::unique_ptr<platform::Paths> paths_;
  std::filesystem::path catalogue_dir_;
};

// ---- Folders ---------------------------------------------------------------------------------

TEST_F(HyperliteTest, AnInstallCountsOnlyWithItsMarkerManifestAndSizes) {
  const Voice voice = parsed_voice(tone_voice("tone"));
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> damage;
    bool counts;
  };
  // The marker is compared byte for byte and each graph by its size. The manifest is compared as a
  // parsed value: spacing and key order are free, but a number written 100.0 does not count as
  // 100.
  const Case cases[] = {
      {"complete", [](const auto&) {}, true},
      {"marker with a line end", [&](const auto& f) { write(f / ".kivo-verified-v1", bundle_digest(voice) + "\n"); }, false},
      {"marker missing", [](const auto& f) { std::filesystem::remove(f / ".kivo-verified-v1"); }, false},
      {"acoustic one byte short",
       [](const auto& f) { std::filesystem::resize_file(f / "acoustic.onnx", std::filesystem::file_size(f / "acoustic.onnx") - 1); },
       false},
      {"phone a folder",
       [](const auto& f) {
         // The file has to go first, as a folder can't be created under a name in use. The case
         // shows that a path which merely exists is not enough for a graph.
         std::filesystem::remove(f / "phone.onnx");
         std::filesystem::create_directory(f / "phone.onnx");
       },
       false},
      {"manifest compact and reordered", [&](const auto& f) { write(f / "manifest.json", base::json::write_compact(voice.bundle)); },
       true},
      {"manifest with 100.0 for 100",
       [&](const auto& f) {
         Value edited = voice.bundle;
         // Stored as a floating-point number, so that the dump writes 100.0 where the catalogue's
         // bundle has the integer.
         edited["frames_per_call"] = 100.0;
         write(f / "manifest.json", edited.dump());
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from nothing. Otherwise the folder named phone.onnx would still be there
    // and the next copy would fail.
    std::filesystem::remove_all(catalogue_dir_);
    const auto folder = install(voice);
    c.damage(folder);
    EXPECT_EQ(resolve_hyperlite_voice_dir(*paths_, voice).has_value(), c.counts);
  }
  // Another digest in the catalogue: another folder, the old install no longer consulted.
  Value changed = tone_voice("tone");
  // An additional key is enough to change the bundle's digest, although the graphs are the same.
  changed["bundle"]["extra"] = 1;
  EXPECT_FALSE(resolve_hyperlite_voice_dir(*paths_, parsed_voice(changed)).has_value());
}

TEST_F(HyperliteTest, BuiltInVoicesFallBackToTheNativePackThenTheResources) {
  // An error in place of the catalogue folder makes the loader use the built-in catalogue. The
  // reference on the next line points into it, so `builtin` has to live as long as `jett` is used.
  const auto builtin = load_beatrice_catalogue(std::unexpected(std::string("none")), kOrigin);
  const Voice& jett = *find_catalogue_voice(builtin, "jett");
  EXPECT_FALSE(resolve_hyperlite_voice_dir(*paths_, jett).has_value());

  const auto resources = paths_->resource_dir() / "hyperlite" / "jett";
  // One byte per file is enough, because the resource copy is judged by the presence of its four
  // files and not by size or content.
  for (const char* file : {"manifest.json", "phone.onnx", "acoustic.onnx"}) write(resources / file, "x");
  EXPECT_FALSE(find_resource_hyperlite_voice(*paths_, "jett").has_value()) << "no pitch.onnx";
  write(resources / "pitch.onnx", "x");
  EXPECT_EQ(resolve_hyperlite_voice_dir(*paths_, jett), resources);

  // The native pack's folder wins once its marker, manifest and pinned sizes are there.
  const auto pack = *native_pack_dir(*paths_);
  for (const NativeGraphPin& pin : native_graph_pins()) {
    if (pin.voice_id != "jett") continue;
    write(pack / "jett" / std::string(pin.file), "");
    // Extending an empty file gives it the pinned size without writing any data, and the size is
    // what this lookup compares.
    std::filesystem::resize_file(pack / "jett" / std::string(pin.file), pin.size_bytes);
  }
  // The pack's manifest only has to be there at this point; an empty object is accepted.
  write(pack / "jett" / "manifest.json", "{}");
  write(pack / "jett" / ".kivo-verified-v1", "");
  EXPECT_EQ(resolve_hyperlite_voice_dir(*paths_, jett), pack / "jett") << "a marker of any content counts";
  // One below the pinned size, written out as a number, so it has to follow if the pin changes to
  // remain one byte short.
  std::filesystem::resize_file(pack / "jett" / "pitch.onnx", 7'056'646);
  EXPECT_EQ(resolve_hyperlite_voice_dir(*paths_, jett), resources) << "a graph one byte short";
  std::filesystem::remove(pack / "jett" / ".kivo-verified-v1");
  std::filesystem::create_directory(pack / "jett" / ".kivo-verified-v1");
  EXPECT_EQ(installed_native_voice_dir(*paths_, "jett"), resources) << "a marker that is a folder";

  // A "jett" whose bundle differs from the built-in manifest never uses the program's copies.
  Value other = tone_voice("jett");
  EXPECT_FALSE(resolve_hyperlite_voice_dir(*paths_, parsed_voice(other)).has_value());
}

// ---- Activation ------------------------------------------------------------------------------

class ActivationTest : public HyperliteTest {
 protected:
  void SetUp() override {
    HyperliteTest::SetUp();
    state_clock_ = &process_clock();
    // The temporary is gone after this line; the shared pointer copied from it keeps the live
    // voice itself alive.
    live_ = testing::TestLiveVoice().live;
    *hold(*live_->state().switching->backend_activation_slot) = BackendActivationState{};
    // The event sink inside the context captures this fixture, so the context must not outlive it.
    context_ = std::make_unique<HyperliteContext>(HyperliteContext{*paths_, std::string(kOrigin), events()});
  }
  void TearDown() override {
    // The loaded voice and its id are kept behind separate locks, so each is cleared on its own.
    live_->state().fast_voice_slot->lock()->reset();
    hold(live_->state().fast_voice_id)->reset();
    HyperliteTest::TearDown();
  }

  // Keeps just the event names, in the order they come, and drops the payloads. The lock lets the
  // sink be called from another thread while a test counts.
  VoiceEventSink events() {
    return [this](std::string event, Value) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    };
  }
  std::size_t event_count(std::string_view name) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), name));
  }
  // An empty string means the activation succeeded, so a test that expects some unspecified error
  // checks that the text is not empty.
  std::string activate_error(std::string_view id) {
    auto status = run_hyperlite_activation(*live_, *context_, id);
    return status ? std::string() : status.error();
  }

  const base::Clock* state_clock_ = nullptr;
  std::shared_ptr<LiveVoice> live_;
  std::unique_ptr<HyperliteContext> context_;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST_F(ActivationTest, CommitsTheVoiceAndResetsTheLiveState) {
  // The installed voice and the one in the stored catalogue have to be equal, pitch included, so
  // both are made with the same arguments.
  const Voice voice = parsed_voice(tone_voice("tone", 8));
  store_catalogue({tone_voice("tone", 8)});
  install(voice);
  VoiceLibrary library;
  // Gives the commit something to clear: the library must have no active voice afterwards.
  library.active_voice_id = "some-rvc-voice";
  ASSERT_TRUE(save_voice_library(library, voice_library_path(*paths_)));
  // Moved off zero first, so that the reset by the commit can be seen.
  live_->state().live_parameters->set(&LiveParameters::formant_hundredths, 50);
  const std::uint64_t generation_before = live_->state().fast_voice_generation->load();

  auto status = run_hyperlite_activation(*live_, *context_, "tone");
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ((*status)["activeVoiceId"], "tone");
  EXPECT_EQ((*status)["contractVersion"], 1u);
  EXPECT_EQ((*status)["voices"][0]["installed"], true);
  EXPECT_FALSE(load_voice_library(voice_library_path(*paths_)).active_voice_id.has_value());
  // The pitch becomes the voice's own default of 8, while the formant goes back to 0 because the
  // catalogue entry has no value for it.
  EXPECT_EQ(live_->state().live_parameters->current().pitch_semitones, 8);
  EXPECT_EQ(live_->state().live_parameters->current().formant_hundredths, 0);
  EXPECT_TRUE(live_->state().fast_voice_active->load());
  EXPECT_EQ(*hold(*live_->state().active_ai_model), nullptr);
  EXPECT_EQ(live_->state().library_voice->name(), std::optional<std::string>("Tone tone"));
  // One event for the whole activation, although several parts of the live state change.
  EXPECT_EQ(event_count("control-state-changed"), 1u);
  const auto record = *hold(*live_->state().switching->backend_activation_slot);
  ASSERT_TRUE(record.active_backend.has_value());
  EXPECT_EQ(record.active_backend->active_backend, "cpu");
  EXPECT_EQ(record.active_backend->runtime_family, std::optional<std::string>("beatrice"));
  // A downloaded install is recorded as 4; the program's own copy, in a later test, is recorded as
  // 0.
  EXPECT_EQ(record.active_backend->load_source, std::optional<std::uint8_t>(4));
  const std::uint64_t first_generation = record.active_backend->generation;
  EXPECT_GT(live_->state().fast_voice_generation->load(), generation_before);

  // The slot's voice converts: 640 samples of silence after the first 960 give audio at 24 kHz.
  {
    // The block ends the lock before the status test below takes it again; a second lock on this
    // thread would wait for the first.
    auto slot = live_->state().fast_voice_slot->lock();
    std::vector<float> out;
    ASSERT_TRUE((*slot)->process(std::vector<float>(960, 0.0f), out).has_value());
    // 60 ms of input at 16 kHz gives 35 ms of output at 24 kHz on this first call; a later block
    // is answered in full.
    EXPECT_EQ(out.size(), 840u);
  }

  // While the conversion holds the slot for a block, what asks whether and which fast voice is
  // loaded answers at once: the window's status and control commands run on its main thread.
  std::future<std::pair<base::json::Value, std::string>> asked;
  bool answered = false;
  {
    auto converting = live_->state().fast_voice_slot->lock();
    // Runs on a thread of its own while this one holds the slot. The future is declared outside
    // the block because the destructor of one from std::async waits for its task: destroyed under
    // the lock, it would hang the test whenever the status needed that lock.
    asked = std::async(std::launch::async, [&] {
      return std::make_pair(hyperlite_status_json(*live_, *context_)["activeVoiceId"],
                            app_status_json(*live_));
    });
    // A bounded wait turns a blocked status into a failed expectation instead of a test that never
    // ends.
    answered = asked.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  }
  EXPECT_TRUE(answered) << "the status waited for the conversion's lock";
  // Called after the slot has been released, so even a status that did wait for it can finish
  // here.
  const auto [asked_id, app_status] = asked.get();
  EXPECT_EQ(asked_id, "tone");
  EXPECT_NE(app_status.find(R"("isModelLoaded":true)"), std::string::npos) << app_status;

  // Activating the same voice again loads it anew; the generation grows by one.
  ASSERT_TRUE(run_hyperlite_activation(*live_, *context_, "tone").has_value());
  EXPECT_EQ(hold(*live_->state().switching->backend_activation_slot)->active_backend->generation, first_generation + 1);

  auto unloaded = unload_hyperlite_voice(*live_, *context_);
  ASSERT_TRUE(unloaded.has_value());
  EXPECT_TRUE((*unloaded)["activeVoiceId"].is_null());
  // Unloading empties the recorded backend as well as the active flag, so the two do not disagree
  // about what is loaded.
  EXPECT_FALSE(hold(*live_->state().switching->backend_activation_slot)->active_backend.has_value());
  EXPECT_FALSE(live_->state().fast_voice_active->load());

  // With no fast voice loaded the unload still succeeds and tells the window.
  const std::size_t changes_before = event_count("control-state-changed");
  ASSERT_TRUE(unload_hyperlite_voice(*live_, *context_).has_value());
  EXPECT_EQ(event_count("control-state-changed"), changes_before + 1);
}

TEST_F(ActivationTest, AFastVoiceCombinationAppliesItsSelectionInsideTheCommit) {
  store_catalogue({tone_voice("tone", 8)});
  install(parsed_voice(tone_voice("tone", 8)));
  const std::string id = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a46";
  // Pitch 3 and formant 20 differ from the voice's own pitch of 8 and its formant of 0, so the
  // final values tell which of the two was applied last.
  SavedCombination combination{id, "Fast and dry", {}, VoiceTuning{3, 20}, std::nullopt};
  combination.selection.ai = {LayerMode::kSelect, AiVoice{AiVoice::Engine::kHyperlite, "tone"}};
  // The effects are switched on just below, before the combination is applied, so that its "off"
  // has something to change.
  combination.selection.dsp.mode = LayerMode::kOff;
  ASSERT_TRUE(save_voice_controls(*paths_, [&](ControlsDocument& document) { document.combinations[id] = combination; }));
  live_->state().dsp_effects_enabled->store(true);
  VoiceApplyContext apply;
  apply.clock = state_clock_;
  apply.live = live_;
  apply.paths = *paths_;
  // The voice is looked up in the stored catalogue, whose artifact URLs start with this origin.
  apply.fast_voice_download_origin = std::string(kOrigin);
  // Reports success without opening a device, which keeps the test to the commit itself.
  apply.start_audio = []() -> std::expected<std::string, std::string> { return std::string("started"); };

  ASSERT_TRUE(apply_dsp_chain_state(apply, {VoiceTarget::Kind::kCombination, id}, std::nullopt, false));
  EXPECT_TRUE(live_->state().fast_voice_active->load());
  EXPECT_EQ(live_->state().live_parameters->current().pitch_semitones, 3);  // the combination's tuning over the voice's own 8
  EXPECT_EQ(live_->state().live_parameters->current().formant_hundredths, 20);
  EXPECT_FALSE(live_->state().dsp_effects_enabled->load());
  EXPECT_EQ(live_->state().library_voice->combination(), std::optional<std::string>(id));  // recorded by its id
  // The voice switch is held only for the change: no owner may be left, or the next switch would
  // be refused as busy.
  EXPECT_FALSE((*live_->state().switching->voice_switch_slot->lock())->owner);
  live_->state().live_parameters->set(&LiveParameters::formant_hundredths, 0);
  live_->state().library_voice->set_combination(std::nullopt);
}

TEST_F(ActivationTest, RefusesBeforeTakingAnythingWithItsText) {
  // In the catalogue but never installed, which separates a voice that is unknown from one whose
  // model is missing.
  Value missing = tone_voice("missing");
  Value broken = tone_voice("broken");
  store_catalogue({tone_voice("tone"), missing, broken});
  install(parsed_voice(tone_voice("tone")));
  const auto broken_folder = install(parsed_voice(broken));
  std::string acoustic = read_all(broken_folder / "acoustic.onnx");
  // XOR with a nonzero value is certain to change the byte, while the size stays the same. The
  // install therefore still resolves, and the failure comes from loading the model.
  acoustic.back() = static_cast<char>(acoustic.back() ^ 0x55);
  write(broken_folder / "acoustic.onnx", acoustic);

  // Ids are matched with their case, so "TONE" does not find "tone".
  EXPECT_EQ(activate_error("TONE"), kHyperliteVoiceUnknownText);
  EXPECT_EQ(activate_error("nowhere"), kHyperliteVoiceUnknownText);
  EXPECT_EQ(activate_error("missing"), kHyperliteModelMissingText);
  EXPECT_EQ(activate_error("broken"), kHyperliteLoadFailedText);

  // The flag set by hand plays a second activation that is under way; the refusal has a different
  // text from a voice switch held by someone else, tested next.
  live_->state().fast_voice_activation_busy.store(true);
  EXPECT_EQ(activate_error("tone"), kHyperliteActivationBusyText);
  live_->state().fast_voice_activation_busy.store(false);
  {
    // The lease lasts until the end of the block, so the loader case after it meets a free switch.
    auto lease = VoiceSwitchLease::acquire(live_->state().switching->voice_switch_slot);
    ASSERT_TRUE(lease.has_value());
    EXPECT_EQ(activate_error("tone"), kVoiceActivationBusyText);
  }
  // The exception must not leave the activation: it is turned into a text of its own, apart from
  // an ordinary load failure.
  context_->loader = [](const std::filesystem::path&, std::string_view, std::uint64_t,
                        std::int32_t) -> std::expected<std::unique_ptr<audio::BeatriceFastVoice>, std::string> {
    throw std::runtime_error("boom");
  };
  EXPECT_EQ(activate_error("tone"), kHyperliteLoadPanickedText);
  // Checked once after all the refusals, so it covers each of them.
  EXPECT_EQ(*live_->state().fast_voice_slot->lock(), nullptr) << "nothing was committed";
  EXPECT_FALSE(live_->state().fast_voice_activation_busy.load()) << "the flag is released on every path";
  EXPECT_EQ(event_count("control-state-changed"), 0u);
}

TEST_F(ActivationTest, AChangeDuringTheLoadKeepsTheEarlierVoice) {
  store_catalogue({tone_voice("first"), tone_voice("second")});
  install(parsed_voice(tone_voice("first")));
  install(parsed_voice(tone_voice("second")));
  ASSERT_TRUE(run_hyperlite_activation(*live_, *context_, "first").has_value());

  struct Case {
    const char* name;
    std::function<void()> during_load;
    std::string_view want;
  };
  // Each change runs between the load and the commit, after the first checks have passed. The
  // commit therefore has to look again at the catalogue, the folder and the voice switch, and has
  // to back out when the library can't be saved.
  const Case cases[] = {
      {"a refresh removes the voice", [&] { store_catalogue({tone_voice("first")}); }, kHyperliteVoiceUnavailableText},
      {"its folder stops resolving",
       [&] { std::filesystem::remove(catalogue_voice_dir(catalogue_dir_, parsed_voice(tone_voice("second"))) / ".kivo-verified-v1"); },
       kHyperliteVoiceUnavailableText},
      {"a direct change", [&] { (void)VoiceSwitchSlot::begin_direct_change(*live_->state().switching->voice_switch_slot); },
       kVoiceActivationCancelledText},
      {"voices.json cannot be replaced",
       [&] {
         // A folder with something in it takes the place of the library file, so writing a new
         // file over it fails.
         std::filesystem::remove_all(voice_library_path(*paths_));
         std::filesystem::create_directories(voice_library_path(*paths_) / "inside");
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts back the catalogue entry that the first case takes away; without it the later cases
    // would fail for the wrong reason.
    store_catalogue({tone_voice("first"), tone_voice("second")});
    install(parsed_voice(tone_voice("second")));  // again where a case removed the marker
    context_->before_commit = c.during_load;
    const std::string error = activate_error("second");
    if (c.want.empty()) {
      // For a failed save no fixed text is expected, just some error.
      EXPECT_FALSE(error.empty());
    } else {
      EXPECT_EQ(error, c.want);
    }
    // The earlier voice has to remain loaded whatever stopped the second one.
    EXPECT_EQ(active_fast_voice_id(*live_), std::optional<std::string>("first"));
    // Removes the folder that the last case puts in place of the library file, and any file in the
    // other cases.
    std::filesystem::remove_all(voice_library_path(*paths_));
  }
}

TEST_F(ActivationTest, TheProgramsOwnCopyLoadsWithSourceCodeZero) {
  // The built-in "jett" resolves to the resource copy; the loader opens the tone bundle in its place.
  const auto resources = paths_->resource_dir() / "hyperlite" / "jett";
  for (const char* file : {"manifest.json", "phone.onnx", "pitch.onnx", "acoustic.onnx"}) {
    std::filesystem::create_directories(resources);
    // Real files this time, not placeholders, because the voice is actually loaded from them.
    std::filesystem::copy_file(tone_dir() / file, resources / file);
  }
  context_->download_origin = "https://cdn.invalid";
  // Ignores the speaker index it is given and passes 1, the speaker of the tone bundle that sounds
  // on voiced frames; folder, id and pitch go through unchanged.
  context_->loader = [](const std::filesystem::path& folder, std::string_view id, std::uint64_t, std::int32_t pitch) {
    return load_hyperlite_voice_runtime(folder, id, 1, pitch);
  };
  auto status = run_hyperlite_activation(*live_, *context_, "jett");
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(hold(*live_->state().switching->backend_activation_slot)->active_backend->load_source, std::optional<std::uint8_t>(0));
  // The default pitch of the built-in entry, since the tone bundle is only what lies in its
  // folder.
  EXPECT_EQ(live_->state().live_parameters->current().pitch_semitones, 8);
  // Opened with its own speaker index (0 of a two-speaker bundle) it would load; speaker 2 does not.
  auto out_of_range = load_hyperlite_voice_runtime(resources, "jett", 2, 0);
  ASSERT_FALSE(out_of_range.has_value());
  EXPECT_NE(out_of_range.error().find("speaker is out of range"), std::string::npos);
}

// The engine hands a fast voice whole 40 ms blocks (640 samples at 16 kHz). A window needs 20 ms
// past its four frames, so the answer to a block covers the second half of the block before it
// and the first half of its own: a tone that starts with a block sounds in the first half of that
// block's answer (the tone voice hears a frame's energy a little early), not a block later.
TEST(FastVoiceBlocksTest, AToneSoundsInTheFirstHalfOfTheAnswerToTheBlockItStartsIn) {
  auto voice = load_hyperlite_voice_runtime(tone_dir(), "tone", 1, 0);
  ASSERT_TRUE(voice.has_value()) << voice.error();
  // 40 ms at 16 kHz; a full answer is the same 40 ms at 24 kHz, 960 samples.
  constexpr std::size_t kBlock = 640;
  std::vector<float> out;
  const std::vector<float> silence(kBlock, 0.0f);
  // Takes the voice past its start, where an answer can be shorter than its block, and shows that
  // silence gives exact zeros, so the later threshold can't be reached by leftover noise.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE((*voice)->process(silence, out).has_value());
    for (const float v : out) ASSERT_EQ(v, 0.0f) << "silent block " << i;
  }
  std::vector<float> tone(kBlock);
  // The phase is zero at the first sample, so the tone begins exactly where the block does.
  for (std::size_t i = 0; i < kBlock; ++i) tone[i] = 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * i / 16000.0f);
  ASSERT_TRUE((*voice)->process(tone, out).has_value());
  ASSERT_EQ(out.size(), 960u) << "40 ms at 24 kHz";
  // If nothing is audible, find_if returns the end, a distance of 960, and the check below fails
  // as it should. The limit of 480 samples is 20 ms, half the answer.
  const auto first = std::find_if(out.begin(), out.end(), [](float v) { return std::fabs(v) > 0.01f; });
  EXPECT_LT(first - out.begin(), 480);
}

// ---- Refresh ---------------------------------------------------------------------------------

class RefreshTest : public HyperliteTest {
 protected:
  // Ties the requests to the local server and the time to the manual clock. The clock is passed by
  // address, so the network must not be used after the fixture is gone.
  HyperliteNetwork network(const HttpsDownloadServer& server) {
    HyperliteNetwork network;
    network.request_origin = std::string(kOrigin);
    network.downloads.http = server.client_options();
    network.downloads.clock = &clock_;
    // Returns at once, so a wait the download code asks for costs the test no real time.
    network.downloads.wait = [](std::chrono::seconds) {};
    return network;
  }
  // Whole seconds since the epoch, the form in which the last attempt is stored.
  std::uint64_t now() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(clock_.now_wall().time_since_epoch()).count());
  }
  // Builds the server's answers by path. The catalogue is served from a file, so a test can change
  // what is served by rewriting that file. A path that is left out is answered with 404, which the
  // test of the failed portrait relies on.
  std::string script(const std::string& catalogue, const std::string& art_path = "", const std::string& art_file = "") {
    write(folder_ / "served" / "catalogue.json", catalogue);
    Value script = Value::object();
    script[std::string(kCatalogueRemotePath)] = Value::array({{{"status", 200}, {"body_file", (folder_ / "served" / "catalogue.json").string()}}});
    if (!art_path.empty()) script[art_path] = Value::array({{{"status", 200}, {"body_file", art_file}}});
    return script.dump();
  }

  // Stands still until a test advances it, so the ages of stored attempts are exact to the second.
  base::ManualClock clock_{base::Clock::WallTime(std::chrono::seconds(1'800'000'000))};
};

TEST_F(RefreshTest, FetchesOnceADayAndStoresTheDocumentAfterItsArtwork) {
  std::string art("\x89PNG\r\n\x1A\n", 8);
  art += "portrait";
  const std::string digest = base::sha256_hex(base::sha256(art));
  write(folder_ / "served" / "art.png", art);
  Value voice = tone_voice("goth_mommy");
  voice["presentation"]["image"] = "https://cdn.test/hyperlite/beatrice/art/goth.png";
  voice["presentation"]["imageSha256"] = digest;
  // Kept as text because the stored manifest is compared with it byte for byte.
  const std::string document = catalogue_text({voice});
  HttpsDownloadServer server(folder_ / "server", script(document, "/hyperlite/beatrice/art/goth.png",
                                                        (folder_ / "served" / "art.png").string()));
  const HyperliteNetwork net = network(server);

  // The fallback is the opposite of the expected answer, here and in the second call below, so an
  // error can't pass for a result.
  EXPECT_EQ(refresh_catalogue_from_network(*paths_, kOrigin, net).value_or(false), true);
  EXPECT_EQ(read_all(catalogue_dir_ / "manifest.json"), document);
  // The portrait is stored under its digest, not under the name it has on the server.
  EXPECT_EQ(read_all(catalogue_dir_ / "art" / (digest + ".png")), art);
  EXPECT_EQ(read_all(catalogue_dir_ / "last-attempt"), std::to_string(now()));
  EXPECT_EQ(refresh_catalogue_from_network(*paths_, kOrigin, net).value_or(true), false);
  // The catalogue and one portrait; the second refresh came within the same day and sent nothing.
  EXPECT_EQ(server.requests().size(), 2u);
  const Catalogue loaded = load_beatrice_catalogue(catalogue_dir_, kOrigin);
  ASSERT_EQ(loaded.voices.size(), 1u);
  // After loading, the voice points to the local portrait instead of its web address.
  EXPECT_EQ(loaded.voices[0].presentation.image_src, (catalogue_dir_ / "art" / (digest + ".png")).string());
}

TEST_F(RefreshTest, AFailedPortraitStoresNothingButKeepsTheEarlierPortraits) {
  std::string art("\x89PNG\r\n\x1A\n", 8);
  art += "first";
  write(folder_ / "served" / "first.png", art);
  Value first = tone_voice("first");
  first["presentation"]["image"] = "https://cdn.test/hyperlite/beatrice/art/first.png";
  first["presentation"]["imageSha256"] = base::sha256_hex(base::sha256(art));
  Value second = tone_voice("second", 0);
  // Sorted after the first voice, whose portrait is therefore stored by the time this one fails.
  second["sortOrder"] = 1;
  second["presentation"]["image"] = "https://cdn.test/hyperlite/beatrice/art/missing.png";
  // A digest of the right form, 64 hex digits, so the entry passes the parser and the failure
  // comes from the request.
  second["presentation"]["imageSha256"] = std::string(64, 'e');
  HttpsDownloadServer server(folder_ / "server", script(catalogue_text({first, second}), "/hyperlite/beatrice/art/first.png",
                                                        (folder_ / "served" / "first.png").string()));
  auto refreshed = refresh_catalogue_from_network(*paths_, kOrigin, network(server));
  ASSERT_FALSE(refreshed.has_value());
  EXPECT_NE(refreshed.error().find("404"), std::string::npos) << refreshed.error();
  // The document is written last. If it were stored before its artwork, a failure here would leave
  // a catalogue that names a missing portrait.
  EXPECT_FALSE(std::filesystem::exists(catalogue_dir_ / "manifest.json"));
  EXPECT_EQ(read_all(catalogue_dir_ / "art" / (*first["presentation"]["imageSha256"].get_ptr<const std::string*>() + ".png")), art);
  EXPECT_EQ(server.requests(), (std::vector<std::string>{std::string(kCatalogueRemotePath), "/hyperlite/beatrice/art/first.png",
                                                         "/hyperlite/beatrice/art/missing.png"}));
}

TEST_F(RefreshTest, TheLastAttemptThrottlesForADayUnlessItLiesFarAhead) {
  HttpsDownloadServer server(folder_ / "server", script(catalogue_text({tone_voice("a")})));
  const HyperliteNetwork net = network(server);
  struct Case {
    const char* name;
    std::string stored;  // the last-attempt content, relative values resolved below
    bool skipped;
  };
  const std::uint64_t t = now();
  // Text that can't be read as a number counts as no attempt; a plus sign can be read, a minus
  // sign or a leading space can't. With t = 1,800,000,000, a stored 1,799,913,601 is 86,399 s old
  // and still blocks, while one second older does not. A time up to a day ahead blocks as well,
  // but one 800 days ahead is ignored, so a clock once set wrong does not stop refreshes for
  // years.
  const Case cases[] = {
      {"plus sign", "+" + std::to_string(t - 10), true},
      {"minus sign", "-" + std::to_string(t - 10), false},
      {"leading space", " " + std::to_string(t - 10), false},
      {"empty", "", false},
      {"86,399 seconds ago", std::to_string(t - 86'399), true},
      {"86,400 seconds ago", std::to_string(t - 86'400), false},
      {"an hour ahead", std::to_string(t + 3'600), true},
      {"a day ahead", std::to_string(t + 86'400), true},
      {"years ahead", std::to_string(t + 86'400 * 800), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, because a refresh that goes through records its own time here.
    write(catalogue_dir_ / "last-attempt", c.stored);
    auto refreshed = refresh_catalogue_from_network(*paths_, kOrigin, net);
    ASSERT_TRUE(refreshed.has_value()) << refreshed.error();
    // True means that the catalogue was fetched, even though the served document is the same each
    // time.
    EXPECT_EQ(*refreshed, !c.skipped);
  }
}

TEST_F(RefreshTest, AFailedAttemptKeepsTheStoredDocumentAndStillCounts) {
  write(catalogue_dir_ / "manifest.json", catalogue_text({tone_voice("kept")}));
  Value bad = tone_voice("bad");
  // Accent names are lower case; the capital makes the whole document invalid, not just this
  // voice.
  bad["accent"] = "Violet";
  HttpsDownloadServer server(folder_ / "server", script(catalogue_text({bad})));
  const HyperliteNetwork net = network(server);
  EXPECT_EQ(refresh_catalogue_from_network(*paths_, kOrigin, net).error(), "Invalid Beatrice voice metadata");
  EXPECT_EQ(read_all(catalogue_dir_ / "manifest.json"), catalogue_text({tone_voice("kept")}));
  // The failed attempt left its time behind, so the next call is held back and answers false
  // instead of repeating the error.
  EXPECT_EQ(refresh_catalogue_from_network(*paths_, kOrigin, net).value_or(true), false);

  // No host configured: nothing is requested and the throttle's record stays as it was.
  HyperliteNetwork offline = net;
  offline.request_origin.reset();
  // 25 hours take the last attempt past the daily limit, so the refusal that follows comes from
  // the missing host and not from the throttle.
  clock_.advance(std::chrono::hours(25));
  const auto before = server.requests().size();
  const std::string attempt = read_all(catalogue_dir_ / "last-attempt");
  auto answer = refresh_catalogue_from_network(*paths_, kOrigin, offline);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), kCatalogueRefreshNotSetUpText);
  EXPECT_EQ(read_all(catalogue_dir_ / "last-attempt"), attempt);
  EXPECT_EQ(server.requests().size(), before);

  // A document over 1 MiB (announced by its length) is refused unread.
  write(folder_ / "served" / "catalogue.json", std::string(kCatalogueDocumentLimitBytes + 1, ' '));
  clock_.advance(std::chrono::hours(25));
  EXPECT_EQ(refresh_catalogue_from_network(*paths_, kOrigin, net).error(), kCatalogueResponseTooLargeText);
}

TEST_F(RefreshTest, AnUnannouncedDocumentIsCutOffPastItsLimit) {
  write(catalogue_dir_ / "manifest.json", catalogue_text({tone_voice("kept")}));
  write(folder_ / "served" / "endless.json", std::string(kCatalogueDocumentLimitBytes + 4096, ' '));
  Value script = Value::object();
  // A null length makes the server leave the size out, so the limit can be enforced only by
  // counting the bytes as they arrive.
  script[std::string(kCatalogueRemotePath)] =
      Value::array({{{"status", 200}, {"length", nullptr}, {"body_file", (folder_ / "served" / "endless.json").string()}}});
  HttpsDownloadServer server(folder_ / "server", script.dump());
  EXPECT_EQ(refresh_catalogue_from_network(*paths_, kOrigin, network(server)).error(), kCatalogueResponseTooLargeText);
  EXPECT_EQ(read_all(catalogue_dir_ / "manifest.json"), catalogue_text({tone_voice("kept")}));
}

// ---- Downloads -------------------------------------------------------------------------------

class DownloadTest : public RefreshTest {
 protected:
  // Serves the real tone graphs under the paths that tone_voice() writes into its URLs; no
  // catalogue is served.
  std::string graph_script(const std::string& id) {
    Value script = Value::object();
    for (const char* file : kGraphs) {
      script["/models/hyperlite/test/" + id + "/" + file] =
          Value::array({{{"status", 200}, {"body_file", (tone_dir() / file).string()}}});
    }
    return script.dump();
  }
  // Collects each progress report under a lock, since a report may come from another thread than
  // the one that reads the list.
  HyperliteNetwork recording(const HttpsDownloadServer& server) {
    HyperliteNetwork net = network(server);
    net.downloads.emit = [this](std::string event, Value payload) {
      std::lock_guard lock(mutex_);
      progress_.emplace_back(std::move(event), std::move(payload));
    };
    return net;
  }
  std::mutex mutex_;
  std::vector<std::pair<std::string, Value>> progress_;
};

TEST_F(DownloadTest, InstallsACatalogueVoiceAndSkipsAnInstalledOne) {
  const Voice voice = parsed_voice(tone_voice("goth_mommy"));
  HttpsDownloadServer server(folder_ / "server", graph_script("goth_mommy"));
  const HyperliteNetwork net = recording(server);
  ASSERT_TRUE(install_catalogue_voice(*paths_, net, voice).has_value());
  const auto folder = catalogue_voice_dir(catalogue_dir_, voice);
  EXPECT_EQ(read_all(folder / ".kivo-verified-v1"), bundle_digest(voice));
  EXPECT_EQ(resolve_hyperlite_voice_dir(*paths_, voice), folder);
  // One request for each graph; the manifest and the marker are made locally from the catalogue
  // entry.
  EXPECT_EQ(server.requests().size(), 3u);
  ASSERT_FALSE(progress_.empty());
  EXPECT_EQ(progress_.back().first, "hyperlite-download-progress");
  EXPECT_EQ(progress_.back().second["percent"], 100.0);

  // Emptied so that the second call can be seen to report nothing at all.
  progress_.clear();
  ASSERT_TRUE(install_catalogue_voice(*paths_, net, voice).has_value());
  EXPECT_EQ(server.requests().size(), 3u) << "installed: nothing fetched";
  EXPECT_TRUE(progress_.empty());

  // Files right but no marker: only the manifest and marker are written. One file of another
  // digest but the right size is fetched again.
  std::filesystem::remove(folder / ".kivo-verified-v1");
  std::string pitch = read_all(folder / "pitch.onnx");
  // Flipping one bit keeps the size, so just the digest can tell that the file is wrong. The
  // missing marker is what makes the installer look at the files again.
  pitch.back() = static_cast<char>(pitch.back() ^ 1);
  write(folder / "pitch.onnx", pitch);
  ASSERT_TRUE(install_catalogue_voice(*paths_, net, voice).has_value());
  // Three from the first install and one for the damaged graph; the two intact ones are kept.
  EXPECT_EQ(server.requests().size(), 4u);
  EXPECT_EQ(server.requests().back(), "/models/hyperlite/test/goth_mommy/pitch.onnx");
  EXPECT_TRUE(resolve_hyperlite_voice_dir(*paths_, voice).has_value());
}

TEST_F(DownloadTest, ASecondDownloadOfTheSameVoiceWaitsAndFindsItInstalled) {
  store_catalogue({tone_voice("goth_mommy")});
  HttpsDownloadServer server(folder_ / "server", graph_script("goth_mommy"));
  HyperliteNetwork net = network(server);
  // The first download holds on its first progress report until the second has been started.
  std::promise<void> second_started;
  std::shared_future<void> go = second_started.get_future().share();
  std::atomic<bool> held{false};
  // exchange returns the old value, so only the first report waits; the later ones, which find the
  // flag set, pass through.
  net.downloads.emit = [&](std::string, Value) {
    if (!held.exchange(true)) go.wait();
  };
  std::expected<void, std::string> first, second;
  // The loop below waits until this thread has reported progress, which puts it inside its
  // download with the lock taken. Started together, the second one might get the lock first.
  std::thread first_thread([&] { first = download_hyperlite_voice(*paths_, kOrigin, net, "goth_mommy"); });
  while (!held.load()) std::this_thread::yield();
  std::thread second_thread([&] { second = download_hyperlite_voice(*paths_, kOrigin, net, "goth_mommy"); });
  // The second download has asked for the lock the first holds.
  EXPECT_TRUE(FAST_VOICE_DOWNLOAD_LOCK.wait_for_queued(2, std::chrono::seconds(20))) << "the second download never waited";
  second_started.set_value();
  first_thread.join();
  second_thread.join();
  // Both results are written by the threads and may be read only after the joins above.
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(server.requests().size(), 3u) << "only the first download fetched the graphs";
  EXPECT_TRUE(resolve_hyperlite_voice_dir(*paths_, parsed_voice(tone_voice("goth_mommy"))).has_value());
}

TEST_F(DownloadTest, RefusesWithoutRoomOrHostBeforeAnyRequest) {
  const Voice voice = parsed_voice(tone_voice("gojo"));
  HttpsDownloadServer server(folder_ / "server", graph_script("gojo"));
  HyperliteNetwork net = network(server);
  // Far less than the graphs need, so the installer has to refuse before it asks the server.
  net.downloads.free_space = [](const std::filesystem::path&) { return std::optional<std::uint64_t>(1000); };
  auto refused = install_catalogue_voice(*paths_, net, voice);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("[DOWNLOAD_DISK_FULL] ")) << refused.error();
  net.downloads.free_space = {};
  net.request_origin.reset();
  // Clears anything the first refusal may have left, so the check for a missing folder below
  // speaks for the second one alone.
  std::filesystem::remove_all(catalogue_voice_dir(catalogue_dir_, voice));
  refused = install_catalogue_voice(*paths_, net, voice);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "[DOWNLOAD_NOT_SET_UP] " + voice.name +
                                 " can't be downloaded: downloads are not set up in this build. Choose a voice that "
                                 "is already installed instead.");
  EXPECT_FALSE(std::filesystem::exists(catalogue_voice_dir(catalogue_dir_, voice)));
  EXPECT_TRUE(server.requests().empty());
}

// Without a host the onboarding voices and the native pack are refused before any file work, and
// onboarding voices already installed need no host.
TEST_F(DownloadTest, WithoutAHostNothingIsRequestedOrWritten) {
  HttpsDownloadServer server(folder_ / "server", graph_script("goth_mommy"));
  HyperliteNetwork net = network(server);
  net.request_origin.reset();
  // The folder is tested first because the iterator throws on one that does not exist. The entries
  // are counted the same way before and after, so a new file or folder at any depth shows.
  const auto before = std::filesystem::exists(catalogue_dir_) ? std::distance(
      std::filesystem::recursive_directory_iterator(catalogue_dir_), std::filesystem::recursive_directory_iterator{})
                                                             : 0;
  auto onboarding = prepare_onboarding_voice_models(*paths_, kOrigin, net);
  ASSERT_FALSE(onboarding.has_value());
  EXPECT_EQ(onboarding.error(),
            "[DOWNLOAD_NOT_SET_UP] The onboarding voices can't be downloaded: downloads are not set up in this build. "
            "Use an AI voice file of your own (.onnx or .pth) or skip this step instead.");
  const auto after = std::filesystem::exists(catalogue_dir_) ? std::distance(
      std::filesystem::recursive_directory_iterator(catalogue_dir_), std::filesystem::recursive_directory_iterator{})
                                                            : 0;
  EXPECT_EQ(after, before);
  const auto pack = *native_pack_dir(*paths_);
  auto native = download_hyperlite_models(*paths_, net);
  ASSERT_FALSE(native.has_value());
  EXPECT_EQ(native.error(),
            "[DOWNLOAD_NOT_SET_UP] The Hyperlite voice pack can't be downloaded: downloads are not set up in this "
            "build. Choose a voice that is already installed instead.");
  // The refusal has to come before the pack's folder is created.
  EXPECT_FALSE(std::filesystem::exists(pack));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(DownloadTest, OnboardingNamesAVoiceTheThrottledCatalogueLacks) {
  HttpsDownloadServer server(folder_ / "server", "{}");
  const HyperliteNetwork net = network(server);
  // An attempt ten seconds ago holds the refresh back, and no document is stored, so the lookup
  // falls on the built-in catalogue, which has no goth_mommy.
  write(catalogue_dir_ / "last-attempt", std::to_string(now() - 10));
  EXPECT_EQ(prepare_onboarding_voice_models(*paths_, kOrigin, net).error(),
            "[HYPERLITE_VOICE_UNKNOWN] Onboarding voice goth_mommy is unavailable");
  EXPECT_TRUE(server.requests().empty());
}

// The native pack over pins of the test's own: the pinned sizes as sparse files, their digests.
class NativePackTest : public DownloadTest {
 protected:
  // Lays down all the graphs but no manifests or markers, the state in which only the finishing
  // step is left to do.
  void SetUp() override {
    DownloadTest::SetUp();
    pack_ = *native_pack_dir(*paths_);
    for (const NativeGraphPin& pin : native_graph_pins()) {
      const auto path = pack_ / std::string(pin.voice_id) / std::string(pin.file);
      write(path, "");
      std::filesystem::resize_file(path, pin.size_bytes);
    }
    // The files are all zeros, so a digest depends on the length alone. Hashing jett's three
    // serves the other voices too, as long as a graph has the same pinned size for each voice.
    for (const NativeGraphPin& pin : native_graph_pins()) {
      if (pin.voice_id != "jett") continue;
      digests_.push_back(base::sha256_hex(*base::sha256_file(pack_ / "jett" / std::string(pin.file))));
    }
    for (const NativeGraphPin& pin : native_graph_pins()) {
      // Matches the order in which the loop above stored the digests, so jett's pins have to be
      // listed as phone, pitch, acoustic.
      const std::size_t i = pin.file == "phone.onnx" ? 0 : pin.file == "pitch.onnx" ? 1 : 2;
      pins_.push_back({pin.voice_id, pin.file, pin.size_bytes, digests_[i]});
    }
  }
  HyperliteNetwork offline() {
    HyperliteNetwork net;
    net.pins = pins_;
    // With one byte free, a download of any graph would be refused; a call that succeeds here has
    // fetched nothing.
    net.downloads.free_space = [](const std::filesystem::path&) { return std::optional<std::uint64_t>(1); };
    return net;
  }
  std::filesystem::path pack_;
  std::vector<std::string> digests_;
  std::vector<NativeGraphPin> pins_;
};

TEST_F(NativePackTest, CompletesMarkersWithoutNetworkAndReportsItsState) {
  auto status = check_hyperlite_models_status(*paths_, offline());
  ASSERT_TRUE(status.has_value());
  // Without markers the pack is not ready, although no byte is left to download: the two answers
  // are independent.
  EXPECT_EQ((*status)["ready"], false);
  EXPECT_EQ((*status)["totalDownloadSize"], 0u) << "every graph has its size";
  EXPECT_EQ((*status)["downloadCapacity"]["sufficient"], true);

  // The graphs match the pins, so this call only writes the manifests and markers.
  ASSERT_TRUE(download_hyperlite_models(*paths_, offline()).has_value());
  for (const NativeVoiceInfo& info : native_voice_infos()) {
    EXPECT_EQ(read_all(pack_ / std::string(info.id) / ".kivo-verified-v1"), "beatrice-native-2026-09-04");
    // The manifest text is built from the same pins, so it carries the digests of the test's
    // files.
    EXPECT_EQ(read_all(pack_ / std::string(info.id) / "manifest.json"), builtin_bundle_manifest_text(info.id, pins_));
  }
  EXPECT_EQ((*check_hyperlite_models_status(*paths_, offline()))["ready"], true);

  // Only morgan's marker missing: not ready, nothing to download.
  std::filesystem::remove(pack_ / "morgan" / ".kivo-verified-v1");
  status = check_hyperlite_models_status(*paths_, offline());
  EXPECT_EQ((*status)["ready"], false);
  EXPECT_EQ((*status)["totalDownloadSize"], 0u);
  EXPECT_EQ((*status)["downloadCapacity"]["requiredBytes"], 0u);

  // A missing graph: its voice loses its marker before the (failing) download.
  std::filesystem::remove(pack_ / "kobo" / "acoustic.onnx");
  HyperliteNetwork net = offline();
  net.downloads.free_space = {};
  EXPECT_FALSE(download_hyperlite_models(*paths_, net).has_value());
  EXPECT_FALSE(std::filesystem::exists(pack_ / "kobo" / ".kivo-verified-v1"));
  // The missing graph makes the voice unavailable at once; there is no resource copy to fall back
  // on.
  EXPECT_EQ(installed_native_voice_dir(*paths_, "kobo", pins_), std::nullopt);
  status = check_hyperlite_models_status(*paths_, offline());
  // Just the one removed graph is counted. The others still have their pinned size.
  EXPECT_EQ((*status)["totalDownloadSize"], 16'976'426u);
}

TEST_F(NativePackTest, NothingInstalledMeansTheTwelvePinnedSizes) {
  // Undoes what the fixture laid down, so each pin counts in full.
  std::filesystem::remove_all(pack_);
  auto status = check_hyperlite_models_status(*paths_, HyperliteNetwork{});
  ASSERT_TRUE(status.has_value());
  std::uint64_t total = 0;
  for (const NativeGraphPin& pin : native_graph_pins()) total += pin.size_bytes;
  EXPECT_EQ((*status)["totalDownloadSize"], total);
  EXPECT_EQ((*status)["ready"], false);
  EXPECT_EQ((*status)["artifactSet"], "beatrice-native-2026-09-04");
}

// ---- Commands --------------------------------------------------------------------------------

class HyperliteCommandTest : public testing::TaskCommandTest {
 protected:
  void SetUp() override {
    TaskCommandTest::SetUp();
    auto services = std::make_shared<HyperliteServices>();
    services->cdn_host = "cdn.test";
    // Registered under its type for the commands to find, after the base class has set up the
    // dispatcher's states.
    states_.add(typeid(HyperliteServices), "HyperliteServices", services);
  }
};

TEST_F(HyperliteCommandTest, StatusActivationAndUnloadThroughTheDispatcher) {
  auto status = call("get_hyperlite_status");
  // Two layers of result are checked in these calls: a value means the dispatcher answered at all,
  // and `ok` tells whether the command succeeded.
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->ok) << status->json;
  const Value parsed = testing::json(status->json);
  // No catalogue is stored, so the list is the built-in one.
  EXPECT_EQ(parsed["voices"].size(), 4u);
  EXPECT_TRUE(parsed["activeVoiceId"].is_null());

  auto missing = call("activate_hyperlite_voice", R"({"voiceId":"jett"})");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->ok);
  // A refused command answers with its text as a JSON string, so the text is parsed before it is
  // compared.
  EXPECT_EQ(testing::json(missing->json), std::string(kHyperliteModelMissingText));
  EXPECT_FALSE(hold(live_->state().pending_voice->record)->has_value()) << "the pending mark is cleared again";

  live_->state().fast_voice_activation_busy.store(true);
  // With its files present the voice resolves, which leaves the busy flag as the reason for the
  // refusal. The graphs are never opened, so one byte each will do.
  write(paths_->resource_dir() / "hyperlite" / "jett" / "manifest.json", "{}");
  for (const char* file : kGraphs) write(paths_->resource_dir() / "hyperlite" / "jett" / file, "x");
  auto busy = call("activate_hyperlite_voice", R"({"voiceId":"jett"})");
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(testing::json(busy->json), std::string(kHyperliteActivationBusyText));
  live_->state().fast_voice_activation_busy.store(false);

  auto unloaded = call("unload_hyperlite_voice");
  ASSERT_TRUE(unloaded.has_value());
  // Succeeds although no voice was activated, so the page can call it without asking first.
  EXPECT_TRUE(unloaded->ok) << unloaded->json;
  EXPECT_TRUE(testing::json(unloaded->json)["activeVoiceId"].is_null());

  auto pack = call("check_hyperlite_models_status");
  ASSERT_TRUE(pack.has_value());
  EXPECT_EQ(testing::json(pack->json)["ready"], false);
}

}  // namespace
}  // namespace kivo::app::hyperlite_test
