/*
 * Checks how lists of MelodyNote are read from JSON values and written back, and how a note number
 * maps to a frequency. The reading tests go through one helper that yields either the notes or the
 * reader's message, so refusals can be compared word for word.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivo-base/json.h"
#include "pitch/melody_note.h"

namespace kivo::dsp::melody_note_test {
namespace {

using base::json::Value;
using Melody = std::vector<MelodyNote>;

std::expected<Melody, std::string> read_melody(const Value& value) {
  return base::json::read_value<Melody>(value);
}

TEST(MelodyNoteTest, ReadsObjectsAndPairs) {
  // The three accepted forms share one list: an object, a pair in the order note then beats, and
  // an object with its keys swapped. Notes 0 and 255 are the two ends of the u8 range.
  const auto melody = read_melody(Value::array(
      {Value{{"note", 60}, {"beats", 1.5}}, Value::array({0, 2}), Value{{"beats", 0.5}, {"note", 255}}}));
  ASSERT_TRUE(melody.has_value()) << melody.error();
  EXPECT_EQ(*melody, (Melody{{60, 1.5f}, {0, 2.0f}, {255, 0.5f}}));
}

TEST(MelodyNoteTest, RefusesWithTheReadersMessages) {
  const struct {
    const char* name;
    Value input;
    std::string message;
  } cases[] = {
      {"not a list", Value{{"note", 60}, {"beats", 1}}, "invalid type: map, expected a sequence"},
      {"text", "C4", "invalid type: string \"C4\", expected a sequence"},
      {"note too high", Value::array({Value{{"note", 256}, {"beats", 1}}}), "invalid value: integer `256`, expected u8"},
      {"negative note", Value::array({Value{{"note", -1}, {"beats", 1}}}), "invalid value: integer `-1`, expected u8"},
      {"fractional note", Value::array({Value{{"note", 1.5}, {"beats", 1}}}),
       "invalid type: floating point `1.5`, expected u8"},
      {"unknown key", Value::array({Value{{"note", 60}, {"beats", 1}, {"velocity", 1}}}),
       "unknown field `velocity`, expected `note` or `beats`"},
      {"beats missing", Value::array({Value{{"note", 60}}}), "missing field `beats`"},
      {"pair too short", Value::array({Value::array({60})}), "invalid length 1, expected struct MelodyNote with 2 elements"},
      {"beats not a number", Value::array({Value::array({60, "1"})}), "invalid type: string \"1\", expected f32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto melody = read_melody(c.input);
    ASSERT_FALSE(melody.has_value());
    EXPECT_EQ(melody.error(), c.message);
  }
}

TEST(MelodyNoteTest, WritesObjectsWithAnIntegerNote) {
  const Value written = base::json::write_record(MelodyNote{64, 0.25f});
  EXPECT_EQ(written.dump(), R"({"beats":0.25,"note":64})");
  // The dumped text would read 64 for a signed integer too, so the stored number type is checked
  // on its own.
  EXPECT_TRUE(written["note"].is_number_unsigned());
}

TEST(MelodyNoteTest, NoteFrequenciesFollowEqualTemperament) {
  const struct {
    float note;
    float hz;
  } cases[] = {{69.0f, 440.0f}, {57.0f, 220.0f}, {81.0f, 880.0f}, {60.0f, 261.6256f}};
  // Twelve notes double the frequency, so 57, 69 and 81 give 220, 440 and 880 Hz. Note 60 lies
  // nine below 69: 440 * 2^(-9/12) is about 261.6256.
  for (const auto& c : cases) EXPECT_NEAR(midi_note_frequency_hz(c.note), c.hz, 1e-3f) << c.note;
}

}  // namespace
}  // namespace kivo::dsp::melody_note_test
