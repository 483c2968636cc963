// The studio's file commands and the song commands from the real embedded page on the test
// display, over a temporary data folder; the offline conversion and publication on the real worker
// with the generated tone voice, whose output the page then saves elsewhere.
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include "app/base/context/application_context.h"
#include "app/base/context/tests/window_harness.h"
#include "app/presets/songs/user_song_store.h"
#include "app/speech/offline_voice/offline_conversion.h"
#include "app/speech/studio/studio_publication.h"
#include "app/speech/studio/studio_workspace.h"
#include "app/tests/command_page_support.h"
#include "app/tests/command_test_support.h"
#include "app/tests/worker_test_support.h"
#include "kivo-base/files.h"
#include "kivo-base/json.h"
#include "kivo_test_paths.h"
#include "kivo-dsp/song.h"
#include "kivo-dsp/song_library.h"
#include "platform/picked_files.h"

namespace kivo::app::studio_songs_page_test {
namespace {

namespace fs = std::filesystem;
namespace shell = platform::shell;
using base::json::Value;
using namespace std::chrono_literals;

// Dumping the path as a JSON value adds the quotes and escapes, and the result is also a
// JavaScript string literal. It can therefore be pasted straight into the argument text that
// invoke() puts in its script.
std::string quoted(const fs::path& path) { return Value(path.string()).dump(); }

// What decoding a whole file yields. The defaults are also the answer for a file that does not
// open, so there finite stays true and only the zero counts show the failure.
struct Sound {
  int channels = 0;
  int rate = 0;
  sf_count_t frames = 0;
  bool finite = true;
};

// Counts the frames that really decode, not the number the header states. A file that does not
// open is recorded as a test failure and the caller goes on with the defaults.
Sound sound_of(const fs::path& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  EXPECT_NE(file, nullptr) << path << ": " << sf_strerror(nullptr);
  if (file == nullptr) return {};
  Sound out{info.channels, info.samplerate, 0, true};
  // sf_readf_float counts frames, not single samples: one read of a stereo file returns up to 4096
  // and fills 8192 floats, so the buffer grows with the channel count.
  std::vector<float> chunk(4096 * static_cast<std::size_t>(info.channels));
  sf_count_t got = 0;
  while ((got = sf_readf_float(file, chunk.data(), 4096)) > 0) {
    out.frames += got;
    // The bound is what this read delivered, because after a short last read the tail of the chunk
    // still holds samples of the read before. Once false, finite stays false.
    for (sf_count_t i = 0; i < got * info.channels; ++i) out.finite = out.finite && std::isfinite(chunk[static_cast<std::size_t>(i)]);
  }
  sf_close(file);
  return out;
}

// Each test gets an emptied folder and opens its own page with open(), which is kept out of SetUp
// so that a test can do long work first. Commands then go through ok() or error(), both built on
// invoke().
class StudioSongsPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { has_display_ = context::testing::start_gtk_on_test_display(); }

  void SetUp() override {
    if (!has_display_) GTEST_SKIP() << "no test display (run under the kivo_xvfb fixture)";
    // The process id keeps test processes running at once apart. Tests of one process share the
    // name, and an id can come round again, so the folder is emptied before use.
    root_ = fs::temp_directory_path() / fmt::format("kivo-studio-songs-page-{}", ::getpid());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void open() {
    auto page = testing::open_command_page(context_, root_, root_ / "webview");
    ASSERT_TRUE(page) << page.error();
    app_ = std::move(page->app);
    window_ = page->window;
  }
  void TearDown() override {
    // The app goes before the folder, since its data and webview folders lie inside root_. This
    // also runs after a skipped SetUp, when app_ is still null and root_ still empty.
    app_.reset();
    fs::remove_all(root_);
  }

  // The arguments are pasted in as a JavaScript expression, so keys need no quotes. The script
  // catches what the call throws, and the answer is an object with either "ok" or "error" as its
  // key.
  Value invoke(std::string_view name, std::string_view args) {
    const std::string result = testing::page_script(*window_, fmt::format(R"(
      try {{ return JSON.stringify({{ok: await window.__KIVO_BRIDGE__.invoke("{}", {})}}); }}
      catch (e) {{ return JSON.stringify({{error: e}}); }})",
                                                                           name, args));
    // Two layers of JSON: the script returns text made by JSON.stringify, and page_script hands
    // that text back encoded as a JSON string. The inner parse unwraps the string, the outer one
    // reads the object.
    return testing::json(testing::json(result).get<std::string>());
  }
  // Tests for the key, not the value, so a command that answers null still counts as a success. A
  // refused command is recorded without ending the test, and the caller gets an empty Value.
  Value ok(std::string_view name, std::string_view args = "{}") {
    Value answer = invoke(name, args);
    EXPECT_TRUE(answer.contains("ok")) << name << ": " << answer.dump();
    return answer.contains("ok") ? answer.at("ok") : Value();
  }
  std::string error(std::string_view name, std::string_view args) {
    Value answer = invoke(name, args);
    EXPECT_TRUE(answer.contains("error")) << name << ": " << answer.dump();
    return answer.contains("error") ? answer.at("error").get<std::string>() : std::string();
  }

  fs::path data() const { return root_ / "data" / "daze.marlquist.app"; }

  static inline bool has_display_ = false;
  fs::path root_;
  // Declared before app_ and so destroyed after it: the context outlives the app opened from it.
  const context::ApplicationContext context_ = context::build_application_context();
  std::unique_ptr<shell::App> app_;
  platform::webview::Window* window_ = nullptr;
};

// The workspace prepared here and the page both work under root_, which is how the page can save
// the MP3 at the end although it was published before the page existed.
TEST_F(StudioSongsPage, ConvertAndPublishThenImportDescribeDrawDiscardAndSave) {
  // The real worker with the tone voice: a clean session, then 60 s in four windows, published as
  // MP3 and WAV. This runs before the page opens, so that no long pause falls between two of its
  // calls.
  WorkerSpawnOptions options;
  options.command = {KIVO_WORKER_EXECUTABLE, {"--kivo-inference-worker"}};
  options.clock = &worker_testing::still_clock();
  WorkerLaunch launch;
  launch.request = worker_testing::tone_voice_load();
  launch.backend_label = ExecutionBackend::Cpu;
  auto worker = load_pipeline_in_worker(launch, 180s, options);
  ASSERT_TRUE(worker.has_value()) << format_worker_error(worker.error());
  // Read now, because the worker is moved into the client on the next line. It is compared below
  // with the process the clean session runs on.
  const int old_pid = (*worker)->channel->pid();
  InferenceWorkerClient client(std::move(*worker), launch, default_worker_launcher(options), base::real_clock());
  ASSERT_TRUE(prepare_clean_worker_session(client).has_value());
  {
    // The inner block ends the hold on the slot before the client is used for the conversion.
    auto slot = lock_taking_back(*client.shares().slot);
    ASSERT_TRUE(slot->active);
    EXPECT_NE(slot->active->channel->pid(), old_pid);
  }
  siginfo_t ended{};
  // Only a process that is no longer a child gives -1 here; one still running, or ended and not
  // yet collected, gives 0. WNOWAIT keeps the check itself from collecting it, and WNOHANG keeps
  // it from blocking.
  EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(old_pid), &ended, WEXITED | WNOHANG | WNOWAIT), -1)
      << "the old worker is reaped";
  // 60 s at 16,000 samples a second.
  std::vector<float> speech(960'000);
  for (std::size_t i = 0; i < speech.size(); ++i) speech[i] = 0.2f * std::sin(static_cast<float>(i) * 0.05f);
  auto converted = convert_audio_in_chunks(client, speech, 0);
  ASSERT_TRUE(converted.has_value()) << converted.error();
  const std::uint32_t rate = client.reported_model_rate();
  EXPECT_EQ(rate, 48'000u);
  // 60 s at 48,000 is 2,880,000 samples, and the result may be off by four of them at most. The
  // 1e-9 absorbs rounding in the division.
  EXPECT_NEAR(static_cast<double>(converted->size()) / rate, 60.0, 4.0 / rate + 1e-9);

  auto workspace = prepare_studio_workspace(testing::paths_under(root_));
  ASSERT_TRUE(workspace.has_value());
  const fs::path mp3 = studio_unique_path(workspace->outputs, "studio", "mp3");
  const fs::path wav = studio_unique_path(workspace->outputs, "studio", "wav");
  ASSERT_TRUE(publish_studio_mp3(mp3, workspace->partial, {std::nullopt, *converted, rate}).has_value());
  // The converted samples are on the 16-bit scale, and dividing by 32768 brings them to floats
  // from -1 to 1: 16384 becomes 0.5. The MP3 is published from the integers, the WAV from these
  // floats.
  std::vector<float> effected(converted->begin(), converted->end());
  for (float& s : effected) s /= 32768.0f;
  ASSERT_TRUE(publish_studio_wav(wav, workspace->partial, {effected, std::nullopt, rate}).has_value());
  for (const fs::path& path : {mp3, wav}) {
    SCOPED_TRACE(path.string());
    const Sound sound = sound_of(path);
    EXPECT_EQ(sound.channels, 1);
    EXPECT_EQ(sound.rate, 48'000);
    // MP3 is coded in whole blocks of samples, so its padding can change the decoded length. The
    // 0.1 s allows 4,800 frames.
    EXPECT_NEAR(static_cast<double>(sound.frames) / 48'000.0, 60.0, 0.1);
    EXPECT_TRUE(sound.finite);
  }

  open();
  const fs::path picked = root_ / "picked" / "Stereo Tone.mp3";
  fs::create_directories(picked.parent_path());
  fs::copy_file(fs::path(KIVO_SOUND_FIXTURE_DIR) / "tone.mp3", picked);

  platform::remember_picked_file(picked, platform::PickedFor::kReading);
  const Value imported = ok("studio_import_audio", fmt::format("{{path: {}}}", quoted(picked)));
  // The returned path is the staged copy, while the other fields describe the picked file: two
  // channels and MP3 there, one channel and WAV in the copy, as the file info call below shows.
  const fs::path staged = imported.at("path").get<std::string>();
  EXPECT_EQ(staged.parent_path(), data() / "studio" / "inputs");
  EXPECT_EQ(imported.at("sample_rate"), 44'100);
  EXPECT_EQ(imported.at("channels"), 2);
  EXPECT_EQ(imported.at("source_format"), "mp3");
  EXPECT_EQ(imported.at("file_name"), "Stereo Tone.mp3");
  EXPECT_EQ(sound_of(staged).channels, 1);

  const Value info = ok("studio_get_file_info", fmt::format("{{path: {}}}", quoted(staged)));
  EXPECT_EQ(info.at("channels"), 1);
  EXPECT_EQ(info.at("source_format"), "wav");
  EXPECT_EQ(info.at("sample_rate"), 44'100);

  const Value bins = ok("studio_get_waveform", fmt::format("{{path: {}, bins: 5000}}", quoted(staged)));
  ASSERT_TRUE(bins.is_array());
  // Asked for 5000 bins, the command answers with 1200; a smaller request, such as the 640 in the
  // last test, is met exactly.
  EXPECT_EQ(bins.size(), 1200u);
  EXPECT_TRUE(bins.at(0).contains("min") && bins.at(0).contains("max"));

  const fs::path outside = root_ / "keep.wav";
  // A copy of a valid staged file, so that only its place, not its content, can be the reason for
  // the refusal.
  fs::copy_file(staged, outside);
  EXPECT_EQ(error("studio_discard_media", fmt::format("{{path: {}}}", quoted(outside))),
            "Studio media is outside the managed Studio workspace.");
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(ok("studio_discard_media", fmt::format("{{path: {}}}", quoted(staged))).is_null());
  EXPECT_FALSE(fs::exists(staged));

  const fs::path chosen = root_ / "My Take.mp3";
  platform::remember_picked_file(chosen, platform::PickedFor::kWriting);
  EXPECT_TRUE(ok("studio_save_file", fmt::format("{{sourcePath: {}, destinationPath: {}}}", quoted(mp3), quoted(chosen))).is_null());
  // The two fallbacks differ on purpose of the comparison: if both files were unreadable, equal
  // ones would let the check pass.
  EXPECT_EQ(base::read_file_capped(chosen, 1 << 24).value_or(""), base::read_file_capped(mp3, 1 << 24).value_or("-"));
}

TEST_F(StudioSongsPage, SongsFromTheEditorAndMidiIntoAVoiceAndOut) {
  open();
  ASSERT_TRUE(dsp::load_bundled_songs(fs::path(KIVO_SONG_FIXTURES_DIR) / "bundled").has_value());

  const Value created = ok("create_song", R"({spec: {title: "Night", key: "A", scale: "minor", tempoBpm: 96,
      progression: "i iv v i", arp: "up-8", bass: "root", drums: "basic"}})");
  const std::string id = created.at("id").get<std::string>();
  // "user-" takes 5 characters, which leaves 12 for the rest of the id.
  EXPECT_TRUE(id.starts_with("user-") && id.size() == 17) << id;
  const fs::path file = data() / "songs" / (id + ".json");
  auto stored = dsp::parse_song_document(base::read_file_capped(file, 1 << 16).value_or(""));
  ASSERT_TRUE(stored.has_value());
  // Writing the parsed song out again must give the stored bytes exactly, so the file is already
  // in the form the store writes.
  EXPECT_EQ(base::read_file_capped(file, 1 << 16).value_or(""), user_song_file_text(*stored));

  const fs::path midi = root_ / "picked" / "Three Parts.mid";
  fs::create_directories(midi.parent_path());
  fs::copy_file(fs::path(KIVO_SONG_FIXTURES_DIR) / "three_parts.mid", midi);
  platform::remember_picked_file(midi, platform::PickedFor::kReading);
  const Value imported = ok("import_midi_song", fmt::format("{{path: {}}}", quoted(midi)));
  EXPECT_EQ(imported.at("title"), "Three Parts");
  EXPECT_EQ(imported.at("origin"), "midi_import");

  std::vector<std::string> ids;
  const Value list = ok("list_songs");
  for (const Value& entry : list) ids.push_back(entry.at("id").get<std::string>());
  // Two bundled songs, then the created and the imported one; the bundled ones come first, so
  // index 2 is a user song.
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids[0], "amber");
  EXPECT_EQ(ids[1], "zed-walk");
  EXPECT_EQ(list.at(2).at("bundled"), false);

  // A JavaScript object literal, not strict JSON. It goes into fmt::format as an argument, so its
  // braces stay single, while those of the surrounding format string are doubled.
  const std::string graph =
      R"({schema: "kivo-live:dsp-preset", schema_version: 3, document_id: "song-voice", revision: 1,
          metadata: {name: "Song voice"}, compatibility: {minimum_app_version: "2.0.0"},
          graph: {root: "main", nodes: [{kind: "serial", id: "main", children: ["tune"]},
                                        {kind: "source", id: "tune", type: "song", params: {songs: ["amber"]}}]},
          output: {}})";
  const Value chosen = ok("graph_document_use_song", fmt::format("{{document: {}, songId: \"{}\"}}", graph, id));
  ASSERT_TRUE(chosen.contains("songs"));
  EXPECT_EQ(chosen.at("songs").at(0).at("id"), id);
  // The chosen song is added behind the one the node already named, and "amber" keeps its place.
  EXPECT_EQ(chosen.at("graph").at("nodes").at(1).at("params").at("songs"), testing::json(fmt::format(R"(["amber","{}"])", id)));

  // A second run reads the same folder into a fresh library: each song once.
  dsp::SongLibrary next_run;
  load_user_songs_from_folder(testing::paths_under(root_), next_run);
  ASSERT_TRUE(dsp::load_bundled_songs(next_run, fs::path(KIVO_SONG_FIXTURES_DIR) / "bundled").has_value());
  std::vector<std::string> second;
  for (const dsp::SongSummary& entry : next_run.list()) second.push_back(entry.id);
  // Both lists are sorted because the order is not under test here. Comparing whole lists also
  // catches a song loaded twice, which would make five entries against four.
  std::vector<std::string> first_sorted = ids;
  std::sort(first_sorted.begin(), first_sorted.end());
  std::sort(second.begin(), second.end());
  EXPECT_EQ(second, first_sorted);

  // Deleting must reach both the file and the library: the file is gone, and the lookup by id
  // fails in the running app.
  EXPECT_TRUE(ok("delete_song", fmt::format("{{id: \"{}\"}}", id)).is_null());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(error("get_song_document", fmt::format("{{id: \"{}\"}}", id)), "Song not found: " + id);
}


// Fifty imports with their waveforms in a row, as the Studio screen asks for them: the page that
// made the first call is the page that takes the last answer. A web process that crashed would
// have reloaded it, and the mark set at the start would be gone.
TEST_F(StudioSongsPage, FiftyImportsWithWaveformsKeepTheWebProcess) {
  open();
  const auto same_page = [&] {
    return testing::json(testing::page_script(*window_, "return window.__kivoStudioRepeat === 1 ? 'same' : 'reloaded';")) ==
           Value("same");
  };
  testing::page_script(*window_, "window.__kivoStudioRepeat = 1; return 1;");
  ASSERT_TRUE(same_page());
  for (const char* fixture : {"tone.wav", "tone.mp3", "tone.flac", "tone.ogg"}) {
    fs::create_directories(root_ / "picked");
    fs::copy_file(fs::path(KIVO_SOUND_FIXTURE_DIR) / fixture, root_ / "picked" / fixture);
  }
  const char* const fixtures[] = {"tone.wav", "tone.mp3", "tone.flac", "tone.ogg"};
  for (int n = 0; n < 50; ++n) {
    SCOPED_TRACE(fmt::format("import {}", n + 1));
    // Recorded again before each import, since the four files come round repeatedly: imports 1, 5
    // and 9 all take tone.wav.
    platform::remember_picked_file(root_ / "picked" / fixtures[n % 4], platform::PickedFor::kReading);
    const Value imported = ok("studio_import_audio", fmt::format("{{path: {}}}", quoted(root_ / "picked" / fixtures[n % 4])));
    ASSERT_TRUE(imported.contains("path"));
    const fs::path staged = imported.at("path").get<std::string>();
    const Value bins = ok("studio_get_waveform", fmt::format("{{path: {}, bins: 640}}", quoted(staged)));
    ASSERT_TRUE(bins.is_array());
    EXPECT_EQ(bins.size(), 640u);
    // Checked in each round, so the trace names the import at which the page was lost.
    ASSERT_TRUE(same_page()) << "the web process was replaced";
    // Discarding here keeps the staged copies from piling up over the fifty rounds.
    EXPECT_TRUE(ok("studio_discard_media", fmt::format("{{path: {}}}", quoted(staged))).is_null());
  }
}

}  // namespace
}  // namespace kivo::app::studio_songs_page_test
