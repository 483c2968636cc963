/*
 * Moves the widener's two settings between their JSON form, the instance and a donor, and leaves
 * the audio alone. The field table describes the record that read_params and write_params work on.
 * Reading goes into a temporary first, so a failed read reports its error and params_ keeps its
 * former values.
 */
#include "effects/stereo_widener/stereo_widener.h"

#include <type_traits>

#include "helpers/param_record.h"

template <>
struct kivo::base::json::RecordTraits<kivo::dsp::StereoWidenerParams> {
  static constexpr std::string_view kName = "StereoWidenerParams";
  static const FieldTable<kivo::dsp::StereoWidenerParams>& fields() {
    using kivo::dsp::StereoWidenerParams;
    static const FieldTable<StereoWidenerParams> table{
        field("delay_ms", &StereoWidenerParams::delay_ms),
        field("width", &StereoWidenerParams::width)};
    return table;
  }
};

namespace kivo::dsp {

void StereoWidener::process(std::span<float> samples, std::uint32_t sample_rate) noexcept {
  static_cast<void>(samples);
  static_cast<void>(sample_rate);
}

base::json::Value StereoWidener::params() const { return write_params(params_); }

base::Result<void> StereoWidener::set_params(base::json::Value value) {
  auto read = read_params<StereoWidenerParams>(value);
  if (!read) return std::unexpected(std::move(read.error()));
  params_ = *read;
  return {};
}

bool StereoWidener::take_params_from(const Effect& donor) noexcept {
  // A setting that owns no memory: copying it allocates nothing.
  static_assert(std::is_trivially_copyable_v<StereoWidenerParams>);
  // The type test runs on what innermost() returns, not on the donor itself. Another kind of
  // effect gives null, and params_ stays untouched.
  const auto* other = dynamic_cast<const StereoWidener*>(&donor.innermost());
  if (other == nullptr) return false;
  params_ = other->params_;
  return true;
}

}  // namespace kivo::dsp
