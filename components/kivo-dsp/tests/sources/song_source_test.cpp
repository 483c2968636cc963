// The song source: its parameters and checks, playlist resolution, live edits, and the performance
// (advance modes, restarts, arpeggios) and sound (square level, bell fade) of whole blocks.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kivo-base/json.h"
#include "kivo-dsp/song_library.h"
#include "kivo-dsp/source_factory.h"
#include "sources/song/source/song_source.h"

namespace kivo::dsp::song_source_test {
namespace {

using base::json::Value;

// Exercises SongSource from parameters to sound. register_song() adds small songs to the shared
// library, make() builds a source from a parameter object, and run_silence() moves time on by an
// exact number of samples. Tests then read the position, step index, voices or peak level. Most
// timing rests on one ratio: at 120 bpm and 48 kHz a beat lasts 24000 samples. Where a voice
// matters, it is either described in a GraphContext set before a block or fed in as a tone for the
// source's own detectors.
constexpr std::uint32_t kRate = 48000;

// Registers a one-variation song in C major at 120 bpm with the given chords and lead layer.
void register_song(std::string_view id, std::string_view chords, std::string_view lead_json) {
  // The chords land inside quotes, but the lead is spliced in as raw JSON, so a caller passes
  // either an object with a pattern or a string that brings its own quotes.
  const std::string text = std::string(R"({"schema":"kivo.song","version":1,"id":")") + std::string(id) +
                           R"(","title":"Test","provenance":{"author":"T","licence":"T","melody":"T","origin":"kivo"},"key":"C","scale":"major","tempo_bpm":120,"variations":[{"id":"a","label":"A","chords":")" +
                           std::string(chords) + R"(","lead":)" + std::string(lead_json) + "}]}";
  auto document = parse_song_document(text);
  ASSERT_TRUE(document.has_value()) << document.error();
  // The library is one instance for the whole process, so a song stays registered after its test;
  // the tests here each use an id of their own.
  auto added = SongLibrary::instance().add_song(*document);
  ASSERT_TRUE(added.has_value()) << added.error();
}

std::unique_ptr<SongSource> make(const Value& params) {
  auto source = std::make_unique<SongSource>();
  const auto applied = source->set_params(params);
  EXPECT_TRUE(applied.has_value()) << applied.error().message;
  return source;
}

void run_silence(Effect& source, std::size_t samples, std::size_t block = 480) {
  std::vector<float> buffer(block);
  for (std::size_t done = 0; done < samples; done += block) {
    // process() works in place, so the buffer holds the last output and must be cleared to count
    // as silence again.
    std::fill(buffer.begin(), buffer.end(), 0.0f);
    // The last block is cut to fit: 11900 samples give 24 blocks of 480 and one of 380. Position
    // checks depend on the exact total.
    source.process(std::span<float>(buffer.data(), std::min(block, samples - done)), kRate);
  }
}

float peak_of_block(Effect& source, std::size_t samples) {
  std::vector<float> buffer(samples, 0.0f);
  source.process(buffer, kRate);
  float peak = 0.0f;
  for (const float s : buffer) peak = std::max(peak, std::fabs(s));
  return peak;
}

// Serials grow with each start, so the highest one among the voices in use is the latest note. The
// result is null when all voices are free, and callers read it before they process more samples.
const song::SongVoice* newest(const SongSource& source) {
  const song::SongVoice* found = nullptr;
  for (const auto& v : source.voices_for_testing()) {
    if (v.state != song::kFree && (found == nullptr || v.serial > found->serial)) found = &v;
  }
  return found;
}

TEST(SongSourceParamsTest, RefusesWithTheFirstFailingCheck) {
  // Seventeen valid ids, s0 to s16, so that only the length of the list can be refused.
  Value seventeen = Value::array();
  for (int i = 0; i < 17; ++i) seventeen.push_back("s" + std::to_string(i));
  const struct {
    Value params;
    std::string message;
  } cases[] = {
      {Value{{"songs", seventeen}}, "a playlist has at most 16 songs"},
      {Value{{"songs", {"ok", "Bad"}}}, "song id 'Bad' must be a-z, 0-9, '-'"},
      {Value{{"songs", {"a_b"}}}, "song id 'a_b' must be a-z, 0-9, '-'"},
      {Value{{"songs", {""}}}, "song id '' must be a-z, 0-9, '-'"},
      {Value{{"song", 16}}, "song must be between 0 and 15"},
      {Value{{"variation", 6}}, "variation must be between 0 and 5"},
      {Value{{"layer", "Lead"}}, "layer must be one of chords, bass, lead, pulse, noise"},
      {Value{{"timbre", "flute"}}, "unknown timbre 'flute'"},
      {Value{{"advance", 2.5}}, "advance must be between 0 and 2"},
      {Value{{"restart_ms", 20001}}, "restart_ms must be between 0 and 20000"},
      {Value{{"tempo_scale", 4.5}}, "tempo_scale must be between 0.25 and 4"},
      {Value{{"hold_ms", -1}}, "hold_ms must be between 0 and 4000"},
      {Value{{"layer", nullptr}}, "invalid type: null, expected a string"},
      {Value::array({1, 2}), "invalid type: sequence, expected struct SongParams"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    SongSource source;
    const Value before = source.params();
    const auto result = source.set_params(c.params);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, c.message);
    // A refusal must not apply part of the object, so the parameters are compared as a whole with
    // those from before.
    EXPECT_EQ(source.params(), before);
  }
  SongSource source;
  // Negative zero passes the lower bound of 0, because the two compare equal, and an unknown key
  // is no error.
  EXPECT_TRUE(source.set_params(Value{{"tempo_scale", 3}, {"song", -0.0}, {"unknown", true}}).has_value());
}

// A single live edit can have a narrower range than the parameter object: tempo_scale 3 is refused
// here, while set_params() takes it. Text parameters such as layer, songs and timbre cannot be set
// through a float at all, and neither infinity nor NaN gets in.
TEST(SongSourceParamsTest, LiveEditsKeepToTheirOwnRanges) {
  SongSource source;
  const struct {
    std::string_view key;
    float value;
    bool accepted;
  } cases[] = {
      {"tempo_scale", 3.0f, false}, {"tempo_scale", 2.0f, true}, {"restart_ms", 100.0f, false},
      {"layer", 0.0f, false},       {"songs", 0.0f, false},      {"timbre", 0.0f, false},
      {"song", 15.0f, true},        {"song", 16.0f, false},      {"hold_ms", 4000.0f, true},
      {"gain_db", std::numeric_limits<float>::infinity(), false},
      {"transpose", std::numeric_limits<float>::quiet_NaN(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(source.set_param(c.key, c.value), c.accepted) << c.key << " " << c.value;
}

TEST(SongSourceParamsTest, PitchOffsetRoundsHalvesAwayFromZero) {
  // An octave counts 12 semitones: 12 - 3 = 9, and -24 + 0.4 = -23.6 rounds to -24.
  const struct {
    float octave, transpose, offset;
  } cases[] = {{1, -3, 9}, {0, 2.5f, 3}, {0, -2.5f, -3}, {-2, 0.4f, -24}};
  for (const auto& c : cases) {
    SongSource source;
    ASSERT_TRUE(source.set_param("octave", c.octave));
    ASSERT_TRUE(source.set_param("transpose", c.transpose));
    EXPECT_EQ(source.pitch_offset_target_for_testing(), c.offset);
  }
}

TEST(SongSourceParamsTest, PlaylistResolvesOnlyWhenItsIdsLayerOrTimbreChange) {
  register_song("song-test-one", "C:4", R"({"pattern":"arp-up","rate":0.5,"octave":4})");
  SongSource source;
  // An id that is not in the library still takes its place in the playlist, filled by the fallback
  // song, so the indices of the other entries do not shift.
  ASSERT_TRUE(source.set_params(Value{{"songs", {"song-test-one", "not-registered"}}}).has_value());
  ASSERT_EQ(source.playlist_for_testing().size(), 2u);
  EXPECT_EQ(source.playlist_for_testing()[0]->id, "song-test-one");
  EXPECT_EQ(source.playlist_for_testing()[1]->id, "kivo-fallback");
  ASSERT_TRUE(source.set_param("advance", 0.0f));
  ASSERT_TRUE(source.set_param("song", 3.0f));  // clamped to the second entry: the fallback's lead, octave 5
  // The edit takes effect while a block is processed, so one has to run before the newest voice
  // shows it.
  run_silence(source, 480);
  ASSERT_NE(newest(source), nullptr);
  // Pitch 72 is the C of octave 5. The arpeggio of song-test-one stays at 60, 64 and 67, so this
  // bound tells the two songs apart.
  EXPECT_GE(newest(source)->pitch, 72.0f);
  ASSERT_TRUE(source.set_param("song", 0.0f));
  run_silence(source, 480);
  EXPECT_LT(newest(source)->pitch, 72.0f);  // song-test-one, octave 4
  ASSERT_TRUE(source.set_param("advance", 2.0f));
  run_silence(source, 480);
  EXPECT_FALSE(source.reselect_pending_for_testing());
  // Comparing addresses shows that the playlist was kept, which equal contents alone would not
  // prove.
  const SongPlaylist* before = &source.playlist_for_testing();
  ASSERT_TRUE(source.set_params(source.params()).has_value());
  EXPECT_EQ(&source.playlist_for_testing(), before);
  EXPECT_FALSE(source.reselect_pending_for_testing());
  Value changed = source.params();
  changed["timbre"] = "bell";
  ASSERT_TRUE(source.set_params(changed).has_value());
  // A new timbre leaves a reselection pending; the next block carries it out.
  EXPECT_TRUE(source.reselect_pending_for_testing());
  run_silence(source, 480);
  EXPECT_EQ(source.timbre_for_testing(), static_cast<std::uint8_t>(Timbre::kBell));
}

TEST(SongSourceParamsTest, OnlyTheParameterObjectCreatesTheTracker) {
  SongSource source;
  // A live edit stores the value but creates no tracker, whereas the same value in a parameter
  // object does.
  ASSERT_TRUE(source.set_param("hold_ms", 500.0f));
  EXPECT_FALSE(source.has_tracker_for_testing());
  ASSERT_TRUE(source.set_params(Value{{"hold_ms", 500}}).has_value());
  EXPECT_TRUE(source.has_tracker_for_testing());
  // A key left out of the object does not keep its earlier value: hold_ms is gone, and the tracker
  // with it.
  ASSERT_TRUE(source.set_params(Value::object()).has_value());
  EXPECT_FALSE(source.has_tracker_for_testing());
}

TEST(SongPerformanceTest, FreeRunningAdvancesOneTwentyFourThousandthBeatPerSample) {
  auto source = make(Value{{"advance", 0}, {"layer", "chords"}});
  run_silence(*source, 24000);
  EXPECT_NEAR(source->position_for_testing(), 1.0, 1e-9);
  // This completes 16 beats. Rounding can leave the position just under 16 or just past 0, and
  // adding 1e-6 before the modulo brings both cases to about 1e-6.
  run_silence(*source, 24000 * 15);
  // The 16-beat loop came round after 8 s (the sum of the steps lands within rounding of its end).
  EXPECT_NEAR(std::fmod(source->position_for_testing() + 1e-6, 16.0), 1e-6, 1e-6);
}

TEST(SongPerformanceTest, VoiceDrivenModeWaitsForTheVoice) {
  auto source = make(Value{{"advance", 1}, {"layer", "chords"}});
  run_silence(*source, 48000);
  // An exact comparison, as the position must not have moved at all.
  EXPECT_EQ(source->position_for_testing(), 0.0);
}

// Mode 2: each syllable (an onset from the graph) starts the next step; a long pause restarts at
// step 0 unless `restart_ms` is 0.
TEST(SongPerformanceTest, SyllablesStepThroughTheSongAndLongPausesRestartIt) {
  for (const float restart_ms : {1500.0f, 0.0f}) {
    SCOPED_TRACE(restart_ms);
    auto source = make(Value{{"restart_ms", restart_ms}});
    const auto syllable = [&](std::uint32_t gap) {
      GraphContext context;
      context.onset_count = 1;
      context.onsets[0] = GraphContext::Onset{0, gap};
      context.analysis.voiced = true;
      // The context is set for one block of 480 samples, and run_silence() then processes just
      // that block.
      source->set_graph_context(context);
      run_silence(*source, 480);
    };
    // The largest gap stands for the first phrase, with no voice before it; it starts step 0 with
    // either setting.
    syllable(std::numeric_limits<std::uint32_t>::max());
    EXPECT_EQ(source->step_index_for_testing(), restart_ms > 0 ? 0u : 0u);
    for (std::uint64_t step = 1; step <= 4; ++step) {
      // 4800 samples are a pause of 100 ms, well under 1500 ms, so each syllable moves on by one
      // step: 1, 2, 3 and back to 0.
      syllable(4800);
      EXPECT_EQ(source->step_index_for_testing(), step % 4) << step;
    }
    syllable(2 * kRate);  // two seconds of silence
    EXPECT_EQ(source->step_index_for_testing(), restart_ms > 0 ? 0u : 1u);
    // Between syllables the position stops just before the next step.
    run_silence(*source, 4 * kRate);
    EXPECT_NEAR(source->position_for_testing(), restart_ms > 0 ? 4.0 - 0.0001 : 8.0 - 0.0001, 1e-9);
  }
}

// The fallback song's lead arpeggio with the own detectors: every 200 ms tone burst after a short
// pause plays the next chord (Am, F, C, G, Am); after a pause longer than `restart_ms` it starts
// again at Am.
TEST(SongPerformanceTest, ToneBurstsStepThroughTheFallbackChords) {
  SongSource source;
  ASSERT_TRUE(source.set_params(Value::object()).has_value());
  // Pitch classes with C as 0, so {9, 0, 4} is A, C and E. The fifth entry is Am because the four
  // steps wrap round, the last one because of the restart; without it the song would go on to F.
  const std::vector<std::vector<int>> chords{{9, 0, 4}, {5, 9, 0}, {0, 4, 7}, {7, 11, 2}, {9, 0, 4}, {9, 0, 4}};
  const std::uint64_t steps[] = {0, 1, 2, 3, 0, 0};
  std::vector<float> buffer(480);
  std::size_t sample = 0;
  const auto play = [&](std::size_t samples, bool tone) {
    for (std::size_t done = 0; done < samples; done += buffer.size()) {
      for (float& x : buffer) {
        x = tone ? 0.3f * std::sin(2.0f * 3.14159265f * 200.0f * static_cast<float>(sample) / kRate) : 0.0f;
        // The counter also runs through the silence, so the phase of the tone depends only on the
        // time since the start.
        ++sample;
      }
      source.process(buffer, kRate);
    }
  };
  for (std::size_t burst = 0; burst < chords.size(); ++burst) {
    SCOPED_TRACE(burst);
    // Pauses are 100 ms before the first burst, 300 ms between bursts and 2 s before the last. All
    // lengths are multiples of 480, since play() handles whole blocks only.
    play(burst == 5 ? 2 * kRate : (burst == 0 ? 4800 : 300 * 48), false);
    play(200 * 48, true);
    EXPECT_EQ(source.step_index_for_testing(), steps[burst]);
    const song::SongVoice* voice = newest(source);
    ASSERT_NE(voice, nullptr);
    // The octave is dropped, so any note of the chord passes: pitch 76 gives 76 % 12 = 4, an E.
    const int pitch_class = static_cast<int>(voice->pitch) % 12;
    EXPECT_NE(std::find(chords[burst].begin(), chords[burst].end(), pitch_class), chords[burst].end()) << voice->pitch;
  }
}

// Mode 1 with the groove hold: 100 ms of pitched voice start the hold; a long pause does not
// restart the song while it holds; 700 ms + hold_ms after the voice stopped the song stops too.
TEST(SongPerformanceTest, GrooveHoldKeepsTheSongRunningThroughBreaks) {
  auto source = make(Value{{"advance", 1}, {"layer", "chords"}, {"hold_ms", 500}});
  const auto block = [&](bool voiced, bool onset) {
    GraphContext context;
    context.analysis.voiced = voiced;
    context.analysis.pitch_state = voiced ? 1 : 0;
    if (onset) {
      context.onset_count = 1;
      context.onsets[0] = GraphContext::Onset{0, 2 * kRate};
    }
    source->set_graph_context(context);
    run_silence(*source, 480);
  };
  // Ten blocks of 10 ms make up the 100 ms that start the hold, and the song already runs during
  // them: 4800 / 24000 = 0.2 beats.
  for (int n = 0; n < 10; ++n) block(true, false);
  const double sung = source->position_for_testing();
  EXPECT_NEAR(sung, 10 * 480 / 24000.0, 1e-9);
  block(false, true);  // a syllable after two seconds of silence, while the groove holds
  EXPECT_GT(source->position_for_testing(), sung);
  // With the syllable block this makes 120 blocks without voice, or 1200 ms = 700 + 500. The
  // position has gained only 119 blocks' worth, 2.38 beats, so the hold ends within this stretch.
  for (int n = 0; n < 119; ++n) block(false, false);  // 1.2 s in all without voice
  const double held = source->position_for_testing();
  EXPECT_NEAR(held, sung + 119 * 480 / 24000.0, 1e-6);
  block(false, false);
  // The song stands still once the hold is over, hence the exact comparison.
  EXPECT_EQ(source->position_for_testing(), held);
}

TEST(SongPerformanceTest, UpDownArpeggioTurnsAtItsEnds) {
  register_song("song-test-updown", "C:4", R"({"pattern":"arp-updown","rate":0.5,"octave":4})");
  auto source = make(Value{{"songs", {"song-test-updown"}}, {"advance", 0}});
  std::vector<float> played;
  for (int hit = 0; hit < 6; ++hit) {
    run_silence(*source, 100, 100);  // each hit falls on the first sample of its half beat
    played.push_back(newest(*source)->pitch);
    // Completes the 12000 samples of half a beat, so the next pass again starts on a hit.
    run_silence(*source, 12000 - 100);
  }
  // The top note 67 and the bottom note 60 each sound once per turn; they are not repeated where
  // the direction changes.
  EXPECT_EQ(played, (std::vector<float>{60, 64, 67, 64, 60, 64}));
}

TEST(SongVoiceSynthesisTest, SquareSettlesAtItsSustainAndBellsFade) {
  // The note lasts four beats, or two seconds. Both measurements end before that, so a fade comes
  // from the envelope's decay and not from the note's end.
  register_song("song-test-held", "C:4", R"("A4!:4")");
  const struct {
    std::string_view timbre;
    float peak_after_half_second;
    // The square settles at gain times sustain, 0.42 * 0.75 = 0.315. The bell sustains at 0 and is
    // given 1.5 s to die away.
    float tolerance;
  } cases[] = {{"square", 0.42f * 0.75f, 0.01f}, {"bell", 0.0f, 0.02f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timbre);
    auto source = make(Value{{"songs", {"song-test-held"}}, {"advance", 0}, {"timbre", c.timbre}});
    run_silence(*source, c.timbre == "bell" ? 3 * kRate / 2 : kRate / 2);
    EXPECT_NEAR(peak_of_block(*source, 2400), c.peak_after_half_second, c.tolerance);
  }
}

TEST(SongVoiceSynthesisTest, NoiseTimbreReportsNoPitches) {
  auto source = make(Value{{"advance", 0}, {"layer", "noise"}});
  run_silence(*source, kRate);
  std::array<float, 12> pitches{};
  // Noise voices do sound, but they have no pitch to report to a source that follows the chord.
  EXPECT_EQ(source->sounding_notes(pitches), 0u);
  auto chords = make(Value{{"advance", 0}, {"layer", "chords"}});
  run_silence(*chords, 4800);
  EXPECT_EQ(chords->sounding_notes(pitches), 3u);  // A minor
}

}  // namespace
}  // namespace kivo::dsp::song_source_test
