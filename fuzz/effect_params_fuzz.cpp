// Effect parameter documents as people write them, through normalisation into a new effect.
//
// Input: an effect type id, a line feed, then the parameter document's JSON text. An id the factory
// does not know, or a text that does not parse, ends the run.
//
// Contracts checked:
//  - an accepted document leaves the effect with parameters that pass the safety check;
//  - normalising those parameters again gives the same parameters (normalisation is stable);
//  - the effect then turns a block of finite samples into finite samples at 48000 Hz.

#include <cmath>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_target.h"
#include "kivo-base/json.h"
#include "kivo-dsp/effect_factory.h"
#include "kivo-dsp/param_check.h"
#include "kivo-dsp/param_descriptors.h"

namespace {

using kivo::fuzz::check;

constexpr std::uint32_t kRateHz = 48000;
constexpr std::size_t kBlockFrames = 480;

bool all_finite(const std::vector<float>& samples) {
  for (const float s : samples) {
    if (!std::isfinite(s)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = kivo::fuzz::as_text(data, size);
  const std::size_t newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  const std::string type_id(input.substr(0, newline));
  auto effect = kivo::dsp::create_effect(type_id);
  if (!effect) return 0;
  const auto params = kivo::base::json::parse(input.substr(newline + 1));
  if (!params) return 0;

  auto normalized = kivo::dsp::normalize_effect_params(type_id, std::move(effect), *params);
  if (!normalized) {
    check(!normalized.error().message.empty(), "a refused document has a message");
    return 0;
  }
  const kivo::base::json::Value applied = (*normalized)->params();
  check(kivo::dsp::validate_param_value(applied, "normalized effect params").has_value(),
        "normalised parameters pass the safety check");

  auto again = kivo::dsp::normalize_effect_params(type_id, kivo::dsp::create_effect(type_id), applied);
  check(again.has_value(), "normalised parameters are accepted again");
  check((*again)->params() == applied, "normalising twice changes nothing");

  std::vector<float> block(kBlockFrames);
  for (std::size_t i = 0; i < block.size(); ++i) {
    block[i] = 0.5f * std::sin(2.0f * 3.14159265f * 220.0f * static_cast<float>(i) / kRateHz);
  }
  (*normalized)->process(block, kRateHz);
  check(all_finite(block), "accepted parameters give finite output");
  return 0;
}
