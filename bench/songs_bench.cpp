// Cost of reading songs: the MIDI import near its input limits and the song text reader.
//
// MidiImport/*: `SongDocument::from_midi` over a generated file of 400,000 events (the limit),
// either 200,000 short notes of changing pitch or 200,000 note-ons of one key followed by their
// note-offs (the case that makes open-note bookkeeping quadratic when done with one list). Counters:
// bytes_per_second (throughput), ms_per_mb and sha256_ratio, the import time over the time of
// `base::sha256` of the same bytes.
//
// SongText/*: `parse_song_document` plus `SongDocument::validate` of a song of about 32 KiB against
// `base::json::parse` of the same bytes (json_ratio).

#include <chrono>
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "kivo-base/json.h"
#include "kivo-base/sha256.h"
#include "kivo-dsp/song.h"

namespace {

using Clock = std::chrono::steady_clock;

void append_vlq(std::string& out, std::uint32_t value) {
  std::string bytes(1, static_cast<char>(value & 0x7F));
  for (value >>= 7; value != 0; value >>= 7) bytes.insert(bytes.begin(), static_cast<char>((value & 0x7F) | 0x80));
  out += bytes;
}

void append_event(std::string& out, std::uint32_t delta, std::uint8_t status, std::uint8_t data1, std::uint8_t data2) {
  append_vlq(out, delta);
  out.push_back(static_cast<char>(status));
  out.push_back(static_cast<char>(data1));
  out.push_back(static_cast<char>(data2));
}

std::string midi_file(const std::string& track) {
  std::string out("MThd\0\0\0\6\0\0\0\1\1\xE0", 14);  // type 0, one track, 480 ticks per quarter
  const auto size = static_cast<std::uint32_t>(track.size());
  out += "MTrk";
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((size >> shift) & 0xFF));
  return out + track;
}

// 200,000 sixteenth notes cycling over two octaves: 400,000 events.
std::string dense_notes() {
  std::string track;
  for (int index = 0; index < 200'000; ++index) {
    const auto pitch = static_cast<std::uint8_t>(48 + index % 24);
    append_event(track, 0, 0x90, pitch, 90);
    append_event(track, 120, 0x80, pitch, 0);
  }
  return midi_file(track);
}

// 200,000 note-ons of one key one tick apart, then their note-offs: 400,000 events.
std::string one_key() {
  std::string track;
  for (int index = 0; index < 200'000; ++index) append_event(track, 1, 0x90, 60, 90);
  for (int index = 0; index < 200'000; ++index) append_event(track, 1, 0x80, 60, 0);
  return midi_file(track);
}

double seconds_per_call(auto&& call, int calls) {
  const auto start = Clock::now();
  for (int index = 0; index < calls; ++index) call();
  return std::chrono::duration<double>(Clock::now() - start).count() / calls;
}

void run_import(benchmark::State& state, const std::string& bytes) {
  const double sha_seconds = seconds_per_call([&] { benchmark::DoNotOptimize(kivo::base::sha256(bytes)); }, 5);
  double total = 0.0;
  std::int64_t calls = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto song = kivo::dsp::SongDocument::from_midi(bytes, "bench", "Bench");
    total += std::chrono::duration<double>(Clock::now() - start).count();
    ++calls;
    if (!song) state.SkipWithError(song.error().c_str());
    benchmark::DoNotOptimize(song);
  }
  const double per_call = total / static_cast<double>(calls);
  state.SetBytesProcessed(calls * static_cast<std::int64_t>(bytes.size()));
  state.counters["ms_per_mb"] = per_call * 1e3 / (static_cast<double>(bytes.size()) / 1048576.0);
  state.counters["sha256_ratio"] = per_call / sha_seconds;
}

void BM_MidiImportDenseNotes(benchmark::State& state) {
  static const std::string bytes = dense_notes();
  run_import(state, bytes);
}
BENCHMARK(BM_MidiImportDenseNotes)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_MidiImportOneKey(benchmark::State& state) {
  static const std::string bytes = one_key();
  run_import(state, bytes);
}
BENCHMARK(BM_MidiImportOneKey)->Unit(benchmark::kMillisecond)->Iterations(5);

// A valid song of about 32 KiB: four variations with 1000-note lead lines.
std::string big_song() {
  std::string lead;
  static const char* const kNotes[] = {"C4", "D4", "E4", "G4"};
  for (int index = 0; index < 1000; ++index) lead += std::string(index ? " " : "") + kNotes[index % 4] + ":1/4";
  std::string text = R"({"schema":"kivo.song","version":1,"id":"big","title":"Big",)"
                     R"("provenance":{"author":"a","licence":"b","melody":"c"},"key":"C","scale":"major",)"
                     R"("tempo_bpm":120,"variations":[)";
  for (int index = 0; index < 4; ++index) {
    text += std::string(index ? "," : "") + R"({"id":"v)" + std::to_string(index) +
            R"(","label":"V","chords":"[C F G C]x16","lead":")" + lead + R"("})";
  }
  return text + "]}";
}

void BM_SongTextReadAndValidate(benchmark::State& state) {
  static const std::string text = big_song();
  const double json_seconds = seconds_per_call([&] { benchmark::DoNotOptimize(kivo::base::json::parse(text)); }, 20);
  double total = 0.0;
  std::int64_t calls = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto song = kivo::dsp::parse_song_document(text);
    if (!song) {
      state.SkipWithError(song.error().c_str());
      break;
    }
    auto prepared = song->validate();
    total += std::chrono::duration<double>(Clock::now() - start).count();
    ++calls;
    if (!prepared) state.SkipWithError(prepared.error().c_str());
    benchmark::DoNotOptimize(prepared);
  }
  if (calls == 0) return;
  state.SetBytesProcessed(calls * static_cast<std::int64_t>(text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
  state.counters["json_ratio"] = total / static_cast<double>(calls) / json_seconds;
}
BENCHMARK(BM_SongTextReadAndValidate)->Unit(benchmark::kMicrosecond);

}  // namespace
