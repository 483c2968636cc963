#pragma once
// The in-app text song editor: a handful of short texts become a complete, validated song.
//
//   kivo::dsp::SimpleSongSpec song_spec{.title = "Night", .key = "A", .scale = "minor", .tempo_bpm = 96,
//                                  .progression = "i iv v i", .arp = "up-8", .bass = "root", .drums = "basic"};
//   auto document = kivo::dsp::parse_song_editor_text(song_spec, "night");   // "main", "calm", "major"
//
// The progression takes chord names (Am, Csus4/G, N) and scale degrees (I, vi, bVII, ii7, viio,
// IVmaj7) with optional ":beats"; presets are matched exactly. Pure; any thread.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "kivo-dsp/song.h"

namespace kivo::dsp {

struct SimpleSongSpec {
  std::string title;
  std::string key;
  std::string scale;  // "major" or "minor"
  float tempo_bpm = 120.0f;
  std::string progression;
  std::string arp;    // "", "none", "up-8", "up-16", "up2-16", "updown-16", "random-16", "stabs"
  std::string bass;   // "", "none", "root", "walk", "root-8", "octave-8", "root-fifth"
  std::string drums;  // "", "none", "basic", "four", "half", "busy"
  std::vector<std::string> timbres;  // chords, bass, lead, pulse, noise; empty entries unset
  std::string melody;                // a note line for the lead, or empty
};

std::expected<SongDocument, std::string> parse_song_editor_text(const SimpleSongSpec& song_spec, std::string_view id);

}  // namespace kivo::dsp
