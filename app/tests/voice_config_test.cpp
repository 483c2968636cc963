/*
 * Runs JSON texts through a read and a write of `VoiceConfig` and compares the resulting string
 * with what the case expects. A case expects either the complete rewritten config or the reader's
 * exact error message. The rewritten form is built from one text of all the defaults with the
 * changed member swapped in.
 */
#include "app/base/config/voice_config.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "config_test_support.h"

namespace kivo::app::voice_config_test {
namespace {


// Compared as a string, so member order, spacing and number form count: unset members are written
// as null, and a zero index rate as 0.0. A changed default or a new member has to be changed here
// too.
constexpr std::string_view kDefaultsWritten =
    R"({"last_model_path":null,"pitch_shift":0,"pitch_range_max":12,"pitch_type":"rmvpe","rvc_version":"v2",)"
    R"("speaker_id":0,"dsp_enabled":false,"active_voice_preset":null,"active_voice_preset_id":null,)"
    R"("gpu_preference":"gpu","gpu_device_id":null,"gpu_adapter_luid":null,"gpu_adapter_identity":null,)"
    R"("dsp_calibration":{},"index_rate":0.0})";

// The replaced fragment carries its key, since a bare null or 0 occurs at several members.
std::string with(std::string_view replaced, std::string_view by) { return testing::with(kDefaultsWritten, replaced, by); }

TEST(VoiceConfig, ReadsWhatItStoresAndRefusesOtherTypes) {
  struct Case {
    std::string name;
    std::string input;
    std::string want;
  };
  // Whole numbers widen to floats (1 is written as 1.0), but 2.0 is no integer. 1e39 lies beyond
  // the f32 range of about 3.4e38 and ends as the default. Calibration names come out in byte
  // order, so "Warm" precedes "warm#graph". An array fills members in written order: [null,5] sets
  // the model path, then the pitch shift.
  const std::vector<Case> cases = {
      {"empty object", "{}", std::string(kDefaultsWritten)},
      {"pitch shift", R"({"pitch_shift":-3})", with("\"pitch_shift\":0", "\"pitch_shift\":-3")},
      {"pitch shift 2.5", R"({"pitch_shift":2.5})", "invalid type: floating point `2.5`, expected i32"},
      {"pitch shift 2.0", R"({"pitch_shift":2.0})", "invalid type: floating point `2.0`, expected i32"},
      {"pitch range beyond i32", R"({"pitch_range_max":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {"whole index rate", R"({"index_rate":1})", with("\"index_rate\":0.0", "\"index_rate\":1.0")},
      {"index rate null", R"({"index_rate":null})", "invalid type: null, expected f32"},
      {"index rate beyond f32", R"({"index_rate":1e39})", std::string(kDefaultsWritten)},
      {"device id null", R"({"gpu_device_id":null})", std::string(kDefaultsWritten)},
      {"identity with an extra member", R"({"gpu_adapter_identity":{"vendorId":4318,"pciDeviceId":8708,"name":"GPU","x":1}})",
       with("\"gpu_adapter_identity\":null",
            R"("gpu_adapter_identity":{"vendorId":4318,"pciDeviceId":8708,"name":"GPU"})")},
      {"identity without name", R"({"gpu_adapter_identity":{"vendorId":4318,"pciDeviceId":8708}})",
       "missing field `name`"},
      {"identity vendor -1", R"({"gpu_adapter_identity":{"vendorId":-1,"pciDeviceId":8708,"name":"G"}})",
       "invalid value: integer `-1`, expected u32"},
      {"identity as three values", R"({"gpu_adapter_identity":[1,2,"G"]})",
       with("\"gpu_adapter_identity\":null", R"("gpu_adapter_identity":{"vendorId":1,"pciDeviceId":2,"name":"G"})")},
      {"identity as two values", R"({"gpu_adapter_identity":[1,2]})",
       "invalid length 2, expected struct GpuHardwareIdentity with 3 elements"},
      {"calibrations", R"({"dsp_calibration":{"warm#graph":{"mix":1,"gain_db":-2.5},"Warm":{}}})",
       with("\"dsp_calibration\":{}", R"("dsp_calibration":{"Warm":{},"warm#graph":{"gain_db":-2.5,"mix":1.0}})")},
      {"calibration entry null", R"({"dsp_calibration":{"a":null}})", "invalid type: null, expected a map"},
      {"calibration value null", R"({"dsp_calibration":{"a":{"b":null}}})", "invalid type: null, expected f64"},
      {"calibrations null", R"({"dsp_calibration":null})", "invalid type: null, expected a map"},
      {"unknown key", R"({"target_sr":48000})", std::string(kDefaultsWritten)},
      {"positional", R"([null,5])", with("\"pitch_shift\":0", "\"pitch_shift\":5")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testing::round_trip<VoiceConfig>(c.input), c.want);
  }
}

}  // namespace
}  // namespace kivo::app::voice_config_test
