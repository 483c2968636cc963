#include "kivo-dsp/carrier_sections.h"

#include <fmt/format.h>

namespace kivo::dsp {
namespace {

constexpr std::uint64_t kMaxCarrierSamples = 2880000;  // 60 s at 48000 Hz
constexpr std::size_t kMaxSections = 64;
constexpr std::uint64_t kMinSectionSamples = 64;

}  // namespace

base::Result<void> validate_carrier_sections(std::span<const CarrierSection> sections, std::uint64_t length) {
  if (length < 1 || length > kMaxCarrierSamples) {
    return base::fail(fmt::format("carrier must have 1 to {} samples", kMaxCarrierSamples));
  }
  if (sections.empty() || sections.size() > kMaxSections) {
    return base::fail(fmt::format("carrier must have 1 to {} sections", kMaxSections));
  }
  // Each section is loaded as samples of its own, so overlapping sections multiply the recording:
  // together they may hold no more than the longest carrier.
  std::uint64_t total = 0;
  for (const auto& [start, end] : sections) {
    if (start >= end || end > length || end - start < kMinSectionSamples) {
      return base::fail(fmt::format("invalid carrier section {}..{} (len {})", start, end, length));
    }
    total += end - start;
  }
  if (total > kMaxCarrierSamples) {
    return base::fail(fmt::format("carrier sections must hold at most {} samples in all", kMaxCarrierSamples));
  }
  return {};
}

}  // namespace kivo::dsp
