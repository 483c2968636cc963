/*
 * Checks the musical side of pitch correction: moving a note number to the nearest degree of a
 * scale, and reading and writing the names of scales and keys. The readers return either an enum
 * value or an error text, and written_name turns the enum back into one fixed spelling. Several
 * spellings can therefore lead to one value, but only one comes out.
 */
#include <string>

#include <gtest/gtest.h>

#include "kivo-base/json.h"
#include "pitch/scales.h"

namespace kivo::dsp::scales_test {
namespace {

using base::json::Value;

// Notes are fractional semitone numbers in which 60 is a C. Two rules settle most rows: the
// smaller distance wins, and on a tie the lower degree is kept. In D major 63.2 lies 1.2 above D
// and 0.8 below E, so it goes up to 64; in C major 61 is equally far from 60 and 62 and goes to
// 60.
TEST(ScalesTest, SnapsToTheNearestDegree) {
  const struct {
    const char* name;
    float note;
    MusicalKey key;
    MusicalScale scale;
    float want;
  } cases[] = {
      {"chromatic rounds down", 60.4f, MusicalKey::C, MusicalScale::Chromatic, 60.0f},
      {"chromatic tie keeps the lower degree", 60.5f, MusicalKey::C, MusicalScale::Chromatic, 60.0f},
      {"chromatic rounds up", 60.6f, MusicalKey::C, MusicalScale::Chromatic, 61.0f},
      {"wraps to the next tonic", 71.6f, MusicalKey::C, MusicalScale::Chromatic, 72.0f},
      {"major in D goes up to E", 63.2f, MusicalKey::D, MusicalScale::Major, 64.0f},
      {"major in D keeps D", 62.9f, MusicalKey::D, MusicalScale::Major, 62.0f},
      {"note below the key", 1.0f, MusicalKey::E, MusicalScale::Major, 1.0f},
      {"C sharp in C major ties to C", 61.0f, MusicalKey::C, MusicalScale::Major, 60.0f},
      {"minor in A takes C over C sharp", 61.0f, MusicalKey::A, MusicalScale::Minor, 60.0f},
      {"pentatonic in C skips F", 65.0f, MusicalKey::C, MusicalScale::Pentatonic, 64.0f},
      {"pentatonic wraps B to C", 71.0f, MusicalKey::C, MusicalScale::Pentatonic, 72.0f},
      {"blues in A keeps the blue note", 63.0f, MusicalKey::A, MusicalScale::Blues, 63.0f},
      {"A sharp key, octave below", 45.6f, MusicalKey::ASharp, MusicalScale::Major, 46.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The search has to look past the octave it starts in. In C pentatonic 71 is two above A but
    // one below the next C, so it goes to 72. A note below the key's own number must work as well:
    // 1 with key E counts as the sixth degree of the octave beneath.
    EXPECT_FLOAT_EQ(snap_to_scale(c.note, c.key, c.scale), c.want);
  }
}

TEST(ScalesTest, ReadsEveryAcceptedNameAndWritesItsOwn) {
  const struct {
    Value input;
    std::string written;
  } scales[] = {
      {"chromatic", "chromatic"}, {"major", "major"},   {"Major", "major"}, {"Minor", "minor"},
      {"pentatonic", "pentatonic"}, {"Blues", "blues"}, {Value{{"minor", nullptr}}, "minor"},
  };
  for (const auto& c : scales) {
    SCOPED_TRACE(c.input.dump());
    const auto scale = read_musical_scale(c.input);
    // The error text is streamed only when the assertion fails, so it is not read from a result
    // that holds a scale.
    ASSERT_TRUE(scale.has_value()) << scale.error();
    EXPECT_EQ(written_name(*scale), c.written);
  }
  const struct {
    Value input;
    MusicalKey key;
    // Written names spell sharps out and know no flats, so C# comes back as CSharp and Bb as
    // ASharp.
    std::string written;
  } keys[] = {
      {"C", MusicalKey::C, "C"},           {"C#", MusicalKey::CSharp, "CSharp"},
      {"DSharp", MusicalKey::DSharp, "DSharp"}, {"F#", MusicalKey::FSharp, "FSharp"},
      {"G#", MusicalKey::GSharp, "GSharp"}, {"Bb", MusicalKey::ASharp, "ASharp"},
      {"A#", MusicalKey::ASharp, "ASharp"}, {"B", MusicalKey::B, "B"},
      {Value{{"E", nullptr}}, MusicalKey::E, "E"},
  };
  for (const auto& c : keys) {
    SCOPED_TRACE(c.input.dump());
    const auto key = read_musical_key(c.input);
    ASSERT_TRUE(key.has_value()) << key.error();
    // The enum is compared as well as the name, since a reader and a writer that swapped the same
    // two keys would still agree on the text.
    EXPECT_EQ(*key, c.key);
    EXPECT_EQ(written_name(*key), c.written);
  }
}

TEST(ScalesTest, RefusesOtherNamesWithTheReadersMessages) {
  // The accepted names appear in a fixed order that is part of the message. Only these spellings
  // match: chromatic has no capitalised form, and Bb is the only flat.
  const std::string scale_list =
      "expected one of `chromatic`, `Major`, `major`, `Minor`, `minor`, `Pentatonic`, `pentatonic`, `Blues`, "
      "`blues`";
  const std::string key_list =
      "expected one of `C`, `C#`, `CSharp`, `D`, `D#`, `DSharp`, `E`, `F`, `F#`, `FSharp`, `G`, `G#`, `GSharp`, "
      "`A`, `A#`, `ASharp`, `Bb`, `B`";
  const struct {
    const char* name;
    bool is_scale;
    Value input;
    std::string message;
  } cases[] = {
      {"capital chromatic", true, "Chromatic", "unknown variant `Chromatic`, " + scale_list},
      {"upper case scale", true, "MAJOR", "unknown variant `MAJOR`, " + scale_list},
      {"number for a scale", true, 3, "invalid type: integer `3`, expected string or map"},
      {"null for a scale", true, nullptr, "invalid type: null, expected string or map"},
      {"flat spelled otherwise", false, "A♭", "unknown variant `A♭`, " + key_list},
      {"lower-case key", false, "c", "unknown variant `c`, " + key_list},
      {"array for a key", false, Value::array({"C"}), "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The error is taken without a check first, so each row must hold an input that its reader
    // refuses.
    const std::string error =
        c.is_scale ? read_musical_scale(c.input).error() : read_musical_key(c.input).error();
    EXPECT_EQ(error, c.message);
  }
}

}  // namespace
}  // namespace kivo::dsp::scales_test
