#pragma once
// Small song documents for the song tests.

#include <string>

#include "kivo-dsp/song.h"

namespace kivo::dsp::testing {

// A valid song: C major, 120 bpm, one variation "main" with the chord line "C:4".
inline SongDocument minimal_song(std::string id = "test-song", std::string title = "Test Song") {
  SongDocument song;
  song.schema = "kivo.song";
  song.version = 1;
  song.id = std::move(id);
  song.title = std::move(title);
  song.provenance = {"Tester", "CC0", "original", SongOrigin::kKivo};
  song.key = "C";
  song.scale = "major";
  song.tempo_bpm = 120.0f;
  SongVariation main;
  main.id = "main";
  main.label = "Main";
  main.chords = "C:4";
  song.variations.push_back(main);
  return song;
}

// The JSON text of minimal_song with `variation` as the only variation's members after id and label.
inline std::string song_text(const std::string& variation_members = "", const std::string& song_members = "") {
  return R"({"schema":"kivo.song","version":1,"id":"test-song","title":"Test Song",)"
         R"("provenance":{"author":"Tester","licence":"CC0","melody":"original"},)"
         R"("key":"C","scale":"major","tempo_bpm":120)" +
         song_members + R"(,"variations":[{"id":"main","label":"Main")" + variation_members + "}]}";
}

}  // namespace kivo::dsp::testing
