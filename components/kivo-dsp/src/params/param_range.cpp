#include "kivo-dsp/param_range.h"

#include <cmath>

#include <fmt/format.h>

#include "kivo-base/json_write.h"

namespace kivo::dsp {
namespace {

// Plain decimals across the whole f32 range (10^-45 .. 3.4 x 10^38), whole numbers without ".0".
constexpr base::json::FloatFormat kBoundFormat{39, -46, false, false};

}  // namespace

base::Result<void> ensure_param_in_range(std::string_view name, float value, float min, float max) {
  if (std::isfinite(value) && value >= min && value <= max) return {};
  return base::fail(fmt::format("{} must be between {} and {}", name,
                                base::json::format_f32(min, kBoundFormat),
                                base::json::format_f32(max, kBoundFormat)));
}

}  // namespace kivo::dsp
