/*
 * Pins the stored form of the audio settings by exact text. JSON goes through AudioConfig's reader
 * and writer, and what comes out, the section written back or the reader's message, is compared as
 * one string. Expected sections are the written defaults with one fragment replaced, so a changed
 * default or key order shows up in many cases at once. Two further checks cover the place of keys
 * that are written just when set, and a section in which none of them is unset.
 */
#include "app/base/config/audio_config.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "config_test_support.h"

namespace kivo::app::audio_config_test {
namespace {

using base::json::Value;

using testing::written;

// The text written for a section that had no keys. Seven device keys appear as null, while others,
// such as preferred_input_device or scene_volume_db, are absent when unset. The cases below depend
// on that difference between null and left out.
constexpr std::string_view kDefaultsWritten =
    R"({"input_device":null,"output_device":null,"virtual_cable_provider":null,"virtual_cable_output_id":null,)"
    R"("virtual_cable_input_id":null,"monitor_device":null,"monitor_device_id":null,"output_volume_percent":100,)"
    R"("monitor_volume_percent":100,"block_size":6144,"extra_samples":4096,"crossfade_size":4096,)"
    R"("neural_denoise_enabled":true,"noise_suppression_backend":"rnnoise","silence_threshold":0.0003,)"
    R"("highpass_enabled":false,"echo_cancellation_enabled":false,"rvc_tail_cleanup_mode":"soft_fade",)"
    R"("rvc_silence_gate_mode":"preprocessor_vad","rvc_processing_profile":"volume_aware","pitch_shift":0})";

// Pick a fragment that occurs once in the defaults. 6144 names block_size by itself, but 4096 and
// 100 each stand there twice, which is why the volume case replaces a stretch covering both volume
// keys.
std::string with(std::string_view replaced, std::string_view by) { return testing::with(kDefaultsWritten, replaced, by); }

TEST(AudioConfig, ReadsWhatItStoresAndRefusesOtherTypes) {
  struct Case {
    std::string name;
    std::string input;
    std::string want;  // the section written back, or the reader's message
  };
  // The limits sit one step past the type: 4294967296 is 2^32, too large for a u32, and 256 is too
  // large for a u8 while 255 passes. 1e39 is above the largest f32, about 3.4e38, yet it is no
  // error: the default 0.0003 comes back. A whole number given for a float is written with a
  // fraction, so 1 returns as 1.0. An array fills the members by position, so ["mic"] sets
  // input_device and leaves the rest at their defaults.
  const std::vector<Case> cases = {
      {"empty object", "{}", std::string(kDefaultsWritten)},
      {"block size", R"({"block_size":8192})", with("6144", "8192")},
      {"block size as a float", R"({"block_size":8192.0})", "invalid type: floating point `8192.0`, expected u32"},
      {"block size negative", R"({"block_size":-1})", "invalid value: integer `-1`, expected u32"},
      {"block size too large", R"({"block_size":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {"block size as text", R"({"block_size":"8192"})", "invalid type: string \"8192\", expected u32"},
      {"block size null", R"({"block_size":null})", "invalid type: null, expected u32"},
      {"pitch shift", R"({"pitch_shift":-7})", with("\"pitch_shift\":0", "\"pitch_shift\":-7")},
      {"pitch shift fraction", R"({"pitch_shift":2.5})", "invalid type: floating point `2.5`, expected i32"},
      {"volume kept above what is applied", R"({"output_volume_percent":1000,"monitor_volume_percent":250})",
       with("100,\"monitor_volume_percent\":100", "1000,\"monitor_volume_percent\":250")},
      {"whole silence threshold", R"({"silence_threshold":1})", with("0.0003", "1.0")},
      {"silence threshold null", R"({"silence_threshold":null})", "invalid type: null, expected f32"},
      {"silence threshold beyond f32", R"({"silence_threshold":1e39})", std::string(kDefaultsWritten)},
      {"preferences version 255", R"({"device_preferences_version":255})",
       with("\"output_volume_percent\"", "\"device_preferences_version\":255,\"output_volume_percent\"")},
      {"preferences version 256", R"({"device_preferences_version":256})",
       "invalid value: integer `256`, expected u8"},
      {"preferred device null is left out", R"({"preferred_input_device":null})", std::string(kDefaultsWritten)},
      {"input device null stays", R"({"input_device":null})", std::string(kDefaultsWritten)},
      {"scene level", R"({"scene_volume_db":-3})", with("\"pitch_shift\":0", "\"pitch_shift\":0,\"scene_volume_db\":-3.0")},
      {"backend as read", R"({"noise_suppression_backend":"Auto"})", with("\"rnnoise\"", "\"Auto\"")},
      {"backend null", R"({"noise_suppression_backend":null})", "invalid type: null, expected a string"},
      {"step-up null", R"({"auto_block_step_up":null})", std::string(kDefaultsWritten)},
      {"step-up text", R"({"auto_block_step_up":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {"unknown key", R"({"stereo_blocks":[1,{"a":2}]})", std::string(kDefaultsWritten)},
      {"not an object", "5", "invalid type: integer `5`, expected struct AudioConfig"},
      {"positional", R"(["mic"])", with("\"input_device\":null", "\"input_device\":\"mic\"")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // round_trip gives either outcome as a plain string, so a refusal where a section was expected
    // shows its message in the failure.
    EXPECT_EQ(testing::round_trip<AudioConfig>(c.input), c.want);
  }
  // All 39 members in order, then one value more.
  Value forty = Value::array({nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, 100, 100, 6144, 4096, 4096, true, "rnnoise", 0.0003, false, false,
                              "soft_fade", "preprocessor_vad", "volume_aware", 0});
  // The array holds 26 values here, up to pitch_shift. It is accepted, so members past the end of
  // a short array need no value.
  ASSERT_TRUE(AudioConfig::deserialize(forty).has_value());
  while (forty.size() < 40) forty.push_back(nullptr);
  // The loop added 14 nulls to reach 40. Length is what is refused: the section has 39 members, so
  // the 40th value has no place.
  EXPECT_EQ(AudioConfig::deserialize(forty).error(), "invalid length 40, expected fewer elements in array");
}

TEST(AudioConfig, RuntimeSwitchesAreWrittenAfterTheFixedKeysInTableOrder) {
  AudioConfig audio;
  audio.voice_updates = "latest";
  audio.windows_cable_nudge = false;
  audio.preferred_monitor_device_id = "{0.0.0}";
  const std::string text = written(audio);
  // A preferred device is written among the device keys ahead of the volumes, not at the end where
  // the runtime switches go.
  EXPECT_LT(text.find("preferred_monitor_device_id"), text.find("output_volume_percent"));
  EXPECT_LT(text.find("\"pitch_shift\""), text.find("windows_cable_nudge\":false"));
  EXPECT_LT(text.find("windows_cable_nudge"), text.find("voice_updates\":\"latest\""));
  auto value = base::json::parse(text);
  ASSERT_TRUE(value.has_value());
  // Reading the text back also covers a key that was not written at all, since that member would
  // then come back unset and differ.
  EXPECT_EQ(AudioConfig::deserialize(*value).value(), audio);
}

// A section as a settings file holds it, every key present and none at its default: read and
// written again it is the same bytes, so the file's keys, order and value encodings stay.
TEST(AudioConfig, AStoredSectionIsWrittenBackByteForByte) {
  // Beside the defaults this text has the four preferred device keys and the version before the
  // volumes, and 13 more keys after pitch_shift. A new key that is written when unset would break
  // the equality below.
  constexpr std::string_view kStored =
      R"({"input_device":"Mic","output_device":"Kivo Daze Cable","virtual_cable_provider":"pulse",)"
      R"("virtual_cable_output_id":"out","virtual_cable_input_id":"in","monitor_device":"Headset",)"
      R"("monitor_device_id":"alsa_output.usb","preferred_input_device":"Mic 2",)"
      R"("preferred_input_device_id":"alsa_input.usb","preferred_monitor_device":"Speakers",)"
      R"("preferred_monitor_device_id":"alsa_output.pci","device_preferences_version":2,)"
      R"("output_volume_percent":250,"monitor_volume_percent":180,"block_size":9600,"extra_samples":3200,)"
      R"("crossfade_size":800,"neural_denoise_enabled":false,"noise_suppression_backend":"nvidia",)"
      R"("silence_threshold":0.00125,"highpass_enabled":true,"echo_cancellation_enabled":true,)"
      R"("rvc_tail_cleanup_mode":"aggressive","rvc_silence_gate_mode":"okada_energy",)"
      R"("rvc_processing_profile":"current","pitch_shift":-7,"rvc_output_jitter_mode":"stable",)"
      R"("remote_buffer_default":"low","auto_block_step_up":true,"auto_block_mode":"balanced",)"
      R"("monitor_drift_compensation":false,"windows_cable_nudge":true,"dsp_engine":"graph",)"
      R"("output_volume_mode":"unlimited","dsp_mixed_path":"improved","output_channels":"stereo",)"
      R"("scene_id":"cafe","scene_volume_db":-12.5,"voice_updates":"latest"})";
  // Numbers must keep their digits too: 0.00125 has no exact binary form, yet it has to be written
  // as the same short decimal.
  EXPECT_EQ(testing::round_trip<AudioConfig>(std::string(kStored)), kStored);
}

}  // namespace
}  // namespace kivo::app::audio_config_test
