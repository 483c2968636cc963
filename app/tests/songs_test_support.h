/*
 * Gives each song test its own library, gate and songs folder, tied together in the SongStore that
 * is handed to the code under test. SetUp must run before the store is used, because until then it
 * holds null pointers. When the gate runs its callback, the folder is loaded into the library and
 * loads_ goes up, which shows a test whether an operation loaded the folder.
 */
#pragma once
// What the song tests share: a songs folder under a temporary folder, a song library and a
// once-only gate of the test's own, and small valid songs.

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/presets/songs/user_song_store.h"
#include "app/tests/config_test_support.h"
#include "kivo-dsp/song.h"
#include "kivo-dsp/song_library.h"

namespace kivo::app::songs_testing {

inline dsp::SongDocument song(std::string id, std::string title, std::string chords = "C:4") {
  dsp::SongDocument out;
  out.schema = "kivo.song";
  out.version = 1;
  out.id = std::move(id);
  out.title = std::move(title);
  out.provenance = {"Tester", "CC0", "original", dsp::SongOrigin::kKivo};
  out.key = "C";
  out.scale = "major";
  out.tempo_bpm = 120.0f;
  dsp::SongVariation main;
  main.id = "main";
  main.label = "Main";
  main.chords = std::move(chords);
  out.variations.push_back(main);
  return out;
}

class SongsFolderTest : public testing::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    library_ = std::make_unique<dsp::SongLibrary>();
    // The callback uses library_ through this, so the library is created first. Being declared
    // before the gate, it is also destroyed after it.
    gate_ = std::make_unique<UserSongsGate>([this](const platform::Paths& paths) {
      ++loads_;
      load_user_songs_from_folder(paths, *library_);
    });
    store_ = SongStore{testing::paths_under(folder_), library_.get(), gate_.get()};
  }

  std::filesystem::path songs_dir() const { return folder_ / "data" / "daze.marlquist.app" / "songs"; }

  // A failed assertion leaves only this helper, not the calling test.
  void bundle(const dsp::SongDocument& document) {
    auto prepared = document.validate();
    ASSERT_TRUE(prepared.has_value()) << prepared.error();
    library_->register_bundled(document, *prepared);
  }

  void write_song_file(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(songs_dir());
    FILE* file = std::fopen((songs_dir() / name).c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
  }

  // A file that cannot be opened reads as empty text, so check existence separately where that
  // matters.
  std::string read(const std::filesystem::path& path) const {
    std::string out;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return out;
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) out.append(buffer, got);
    std::fclose(file);
    return out;
  }

  std::unique_ptr<dsp::SongLibrary> library_;
  std::unique_ptr<UserSongsGate> gate_;
  SongStore store_{testing::paths_under("/nonexistent"), nullptr, nullptr};
  int loads_ = 0;
};

}  // namespace kivo::app::songs_testing
