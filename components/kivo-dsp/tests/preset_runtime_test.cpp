/*
 * Converts version 1 preset documents into runtime presets and checks what is carried over, what
 * is left out and what is refused. The last test follows the whole path: a fixture file is parsed,
 * hashed, stored, read back, converted and built into an effect chain, and a sine sent through
 * that chain must come out 6 dB lower. It then alters the stored hash and expects the parser to
 * refuse the file.
 */
#include "kivo-dsp/preset_runtime.h"

#include <cmath>
#include <filesystem>
#include <numbers>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "kivo-base/files.h"
#include "kivo-base/uuid.h"
#include "kivo-dsp/effect_chain.h"
#include "kivo-dsp/effect_factory.h"
#include "kivo-dsp/preset_hash.h"
#include "kivo-dsp/preset_parse.h"
#include "support/preset_fixture.h"
#include "kivo_test_paths.h"

namespace kivo::dsp::preset_runtime_test {
namespace {

using base::json::Value;

TEST(V1DocumentToRuntimePreset, CopiesTheChainAndTheShownMetadata) {
  DspPresetDocumentV1 document = testing::valid_preset();
  document.metadata.icon = "x";
  document.metadata.category = "fx";
  document.metadata.tags = {"warm"};
  document.metadata.cpu_tier = "low";
  document.metadata.content_language = "en";
  document.chain.push_back(DspEffectDocument{"a1", "agc", false, Value{{"target_db", -20}}});
  // The validator wants this list to match the effect types in the chain, so adding agc above
  // means adding it here too.
  document.compatibility.required_effects = {"gain", "agc"};
  document.metadata.controls = {{"a1", "target_db", "Target", -30, 0, 1}};

  auto preset = v1_document_to_runtime_preset(document);
  ASSERT_TRUE(preset.has_value()) << preset.error().message;
  EXPECT_EQ(*preset, (VoicePreset{"Demo", "x", "", "fx", {"warm"}, "low",
                                  {EffectConfig{"g1", "gain", true, Value{{"gain_db", -6.0}}},
                                   EffectConfig{"a1", "agc", false, Value{{"target_db", -20}}}}}));
  // Parameters pass over with their number type intact: -20 was written as an integer and is not
  // turned into a double.
  EXPECT_TRUE(preset->effects[1].params["target_db"].is_number_integer());

  // Language, controls and provenance do not reach the runtime preset.
  DspPresetDocumentV1 other = document;
  other.metadata.content_language = "";
  other.metadata.controls.clear();
  other.public_provenance = DspPresetPublicProvenance{"maker", "", 2, std::nullopt};
  EXPECT_EQ(v1_document_to_runtime_preset(other).value(), *preset);
}

TEST(V1DocumentToRuntimePreset, RefusesOutputsTheRuntimeCannotApply) {
  struct Case {
    const char* name;
    DspPresetOutput output;
    std::uint32_t revision;
    std::string message;  // empty when it converts
  };
  // Only 0 dB with full wet converts. -0.0 compares equal to 0.0 and so passes. The last row
  // breaks both the gain and the revision rule and gets the revision message, which shows that
  // validation runs before the output check.
  const Case cases[] = {
      {"neutral", {0.0, 1.0}, 1, ""},
      {"negative zero gain", {-0.0, 1.0}, 1, ""},
      {"gain -3", {-3.0, 1.0}, 1, "this app build cannot apply non-default preset output controls"},
      {"wet 0.5", {0.0, 0.5}, 1, "this app build cannot apply non-default preset output controls"},
      {"validator first", {-3.0, 1.0}, 0, "preset revision must be greater than zero"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DspPresetDocumentV1 document = testing::valid_preset();
    document.output = c.output;
    document.revision = c.revision;
    auto preset = v1_document_to_runtime_preset(document);
    if (c.message.empty()) {
      EXPECT_TRUE(preset.has_value());
    } else {
      ASSERT_FALSE(preset.has_value());
      EXPECT_EQ(preset.error(), (PresetValidationError{PresetErrorKind::Invalid, c.message}));
    }
  }
}

// The mean square takes 10 * log10, which equals 20 * log10 of the RMS. The span must not be
// empty, or 0 / 0 gives NaN; pure silence gives minus infinity.
double rms_dbfs(std::span<const float> samples) {
  double sum = 0.0;
  for (const float sample : samples) sum += static_cast<double>(sample) * sample;
  return 10.0 * std::log10(sum / static_cast<double>(samples.size()));
}

// Each test gets a folder with a fresh UUID in its name, so parallel runs do not collide.
// GoogleTest calls TearDown after a failed ASSERT too, so the folder is removed in that case as
// well.
class PresetFileEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() / ("kivo-preset-" + base::uuid_v4());
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::filesystem::path folder_;
};

TEST_F(PresetFileEndToEnd, HandWrittenFileTurnsASineSixDecibelsDown) {
  const auto source =
      base::read_file_capped(std::string(KIVO_PRESET_FIXTURE_DIR) + "/gain_minus_6_flat_eq.json", MAX_PRESET_BYTES);
  ASSERT_TRUE(source.has_value());
  auto any = parse_any_dsp_preset(*source);
  ASSERT_TRUE(any.has_value()) << any.error().message;
  DspPresetDocumentV1 document = std::get<DspPresetDocumentV1>(*any);
  // Set before serializing, because the stored text has to carry the hash and the tampering step
  // below searches for it.
  document.content_hash = preset_content_hash_v1(document).value();

  const std::filesystem::path stored = folder_ / "quieter-flat.json";
  const std::string compact = document.serialize(base::json::Layout::kCompact);
  ASSERT_TRUE(base::write_file_atomic(stored, compact, 0600).has_value());
  auto read_back = DspPresetDocumentV1::deserialize(base::read_file_capped(stored, MAX_PRESET_BYTES).value());
  ASSERT_TRUE(read_back.has_value()) << read_back.error().message;
  EXPECT_EQ(*read_back, document);

  auto preset = v1_document_to_runtime_preset(*read_back);
  ASSERT_TRUE(preset.has_value()) << preset.error().message;
  EffectChain chain;
  for (const EffectConfig& config : preset->effects) {
    std::unique_ptr<Effect> effect = create_effect(config.type);
    ASSERT_NE(effect, nullptr);
    ASSERT_TRUE(effect->set_params(config.params).has_value());
    effect->set_enabled(config.enabled);
    chain.add_effect(std::move(effect));
  }
  constexpr std::uint32_t kRate = 48000;
  // The RMS of a sine is its peak divided by sqrt(2), hence the factor: the peak is 1.4142 *
  // 0.2512, about 0.355.
  const double amplitude = std::sqrt(2.0) * std::pow(10.0, -12.0 / 20.0);  // -12 dBFS RMS
  std::vector<float> signal(kRate);
  for (std::size_t i = 0; i < signal.size(); ++i) {
    signal[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / kRate));
  }
  EXPECT_NEAR(rms_dbfs(signal), -12.0, 0.01);
  // 48000 samples split into exactly 100 blocks of 480, so each subspan is in range. A 1000 Hz
  // cycle takes 48 samples, so the last 24000 samples hold 500 whole cycles and no partial cycle
  // skews their RMS. The expected level is -12 - 6 = -18.
  for (std::size_t start = 0; start < signal.size(); start += 480) {
    chain.process_in_place(std::span<float>(signal).subspan(start, 480), kRate);
  }
  // The second half, after every smoother has settled.
  EXPECT_NEAR(rms_dbfs(std::span<const float>(signal).subspan(kRate / 2)), -18.0, 0.1);

  // One hex digit of the stored hash changed.
  std::string tampered = compact;
  const std::size_t digit = tampered.find(*document.content_hash) + 10;
  // The replacement is again a valid hex digit, so the hash keeps its form and the refusal comes
  // from the comparison, not from the format rule.
  tampered[digit] = tampered[digit] == '0' ? '1' : '0';
  ASSERT_TRUE(base::write_file_atomic(stored, tampered, 0600).has_value());
  auto refused = parse_any_dsp_preset(base::read_file_capped(stored, MAX_PRESET_BYTES).value());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), content_hash_mismatch_error());
}

}  // namespace
}  // namespace kivo::dsp::preset_runtime_test
