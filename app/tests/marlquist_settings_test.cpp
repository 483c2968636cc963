/*
 * Checks how MarlquistSettings is read from JSON and written back, and which edited values the
 * update check accepts. The first test sends each input through a read and a write and compares
 * the resulting text, which is either the full settings JSON or the reader's error message. Both
 * expected texts derive from two constants, so a changed default or key order shows up as a text
 * difference. The second test moves one field at a time across its limit on a single settings
 * object.
 */
#include "app/base/config/marlquist_settings.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config_test_support.h"

namespace kivo::app::marlquist_settings_test {
namespace {

// Holds the keys an input has to carry. Optional ones such as inputDevice or modelSampleRate are
// left out on purpose, so that reading has to fill them in.
constexpr std::string_view kRequired =
    R"({"pitchType":"rmvpe","rvcVersion":"v2","pitchShift":0,"blockSizeMs":6144,"extraSamples":4096,)"
    R"("crossfadeSize":4096,"speakerId":0,"rvcEnabled":true,"dspEnabled":false,"neuralDenoiseEnabled":true,)"
    R"("noiseSuppressionBackend":"rnnoise","silenceThreshold":0.0003,"highpassEnabled":false,)"
    R"("echoCancellationEnabled":false,"rvcTailCleanupMode":"soft_fade","indexRate":0.0})";

// What kRequired becomes once written: absent optional keys appear as null, while
// rvcSilenceGateMode and rvcProcessingProfile receive default values. The comparison is on text,
// so key order and number format count too.
constexpr std::string_view kInitialWritten =
    R"({"pitchModelPath":null,"pitchType":"rmvpe","embedderModelPath":null,"rvcModelPath":null,"rvcVersion":"v2",)"
    R"("pitchShift":0,"blockSizeMs":6144,"extraSamples":4096,"crossfadeSize":4096,"speakerId":0,"inputDevice":null,)"
    R"("outputDevice":null,"virtualCableProvider":null,"virtualCableOutputId":null,"virtualCableInputId":null,)"
    R"("rvcEnabled":true,"dspEnabled":false,"neuralDenoiseEnabled":true,"noiseSuppressionBackend":"rnnoise",)"
    R"("silenceThreshold":0.0003,"highpassEnabled":false,"echoCancellationEnabled":false,)"
    R"("rvcTailCleanupMode":"soft_fade","rvcSilenceGateMode":"preprocessor_vad",)"
    R"("rvcProcessingProfile":"volume_aware","indexRate":0.0,"modelSampleRate":null,"modelIsHalf":null})";

TEST(MarlquistSettings, ReadsTheRequiredKeysAndWritesAllOfThem) {
  const auto with = [](std::string_view replaced, std::string_view by) {
    return testing::with(kRequired, replaced, by);
  };
  struct Case {
    std::string name;
    std::string input;
    std::string want;
  };
  // An input that can be read wants the written JSON, one that cannot wants the error text. The
  // speaker case also adds an unknown key, theme, which must be ignored and not written back. The
  // threshold 1 comes back as 1.0 because the field is a floating-point number.
  const std::vector<Case> cases = {
      {"required keys only", std::string(kRequired), std::string(kInitialWritten)},
      {"pitch shift 2.5", with("\"pitchShift\":0", "\"pitchShift\":2.5"),
       "invalid type: floating point `2.5`, expected i32"},
      {"speaker -3", with("\"speakerId\":0", "\"speakerId\":-3,\"theme\":\"x\""),
       testing::with(kInitialWritten, "\"speakerId\":0", "\"speakerId\":-3")},
      {"whole threshold", with("0.0003", "1"), testing::with(kInitialWritten, "0.0003", "1.0")},
      {"model rate -1", with("\"indexRate\":0.0", "\"indexRate\":0.0,\"modelSampleRate\":-1"),
       "invalid value: integer `-1`, expected u32"},
      {"missing block size", with("\"blockSizeMs\":6144,", ""), "missing field `blockSizeMs`"},
      {"positional of 25", R"([null,"rmvpe",null,null,"v2",0,1,1,1,0,null,null,null,null,null,true,false,true,"rnnoise",0.1,false,false,"legacy","energy","current"])",
       "invalid length 25, expected struct MarlquistSettings with 28 elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testing::round_trip<MarlquistSettings>(c.input), c.want);
  }
  EXPECT_EQ(testing::written(default_voice_pipeline_config()), kInitialWritten);
}

TEST(MarlquistSettings, UpdateChecksSampleCountsAndPitchRange) {
  MarlquistSettings settings;
  // 2097151 is the largest block size accepted here. One more is refused, and so is 0 further
  // down.
  settings.block_size_ms = 2097151;
  EXPECT_TRUE(check_settings_update(settings, 12).has_value());
  settings.block_size_ms = 2097152;
  EXPECT_EQ(check_settings_update(settings, 12).error().text(),
            "RVC block, extra-context, and crossfade values must be positive supported sample counts");
  settings.block_size_ms = 0;
  EXPECT_FALSE(check_settings_update(settings, 12).has_value());
  settings.block_size_ms = 6144;
  settings.pitch_shift = 13;
  EXPECT_EQ(check_settings_update(settings, 12).error().text(), "Pitch shift must be between -12 and +12 semitones");
  // A range of 7 behaves like 12, message included, whereas 25 is used as given and lets the same
  // pitch of 13 through.
  EXPECT_EQ(check_settings_update(settings, 7).error().text(), "Pitch shift must be between -12 and +12 semitones");
  EXPECT_TRUE(check_settings_update(settings, 25).has_value());
  settings.pitch_shift = -12;
  EXPECT_TRUE(check_settings_update(settings, 12).has_value());
}

}  // namespace
}  // namespace kivo::app::marlquist_settings_test
