/*
 * Wraps an effect together with an instance id and passes calls through to it, so the pair can be
 * used wherever the bare effect could. The wrapper owns the inner effect and keeps no audio or
 * parameter state of its own. Besides the id, it differs from plain forwarding only where effects
 * are unwrapped, in innermost and take_params_from.
 */
#include "kivo-dsp/identified_effect.h"

#include <cassert>
#include <utility>

namespace kivo::dsp {

// Takes ownership of `inner`, which must not be null: the forwarding methods dereference it
// without a test, and the assertion disappears when NDEBUG is defined.
IdentifiedEffect::IdentifiedEffect(std::string instance_id, std::unique_ptr<Effect> inner)
    : instance_id_(std::move(instance_id)), inner_(std::move(inner)) {
  assert(inner_ != nullptr);
}

void IdentifiedEffect::process(std::span<float> samples, std::uint32_t sample_rate) noexcept {
  inner_->process(samples, sample_rate);
}
std::uint64_t IdentifiedEffect::latency_samples() const noexcept { return inner_->latency_samples(); }
std::optional<float> IdentifiedEffect::output_ceiling_db() const noexcept { return inner_->output_ceiling_db(); }
// Rank and type id both come from the inner effect, so chain_sort_key gives the same key with or
// without the wrapper.
std::uint8_t IdentifiedEffect::chain_order() const noexcept { return inner_->chain_order(); }
std::string_view IdentifiedEffect::type_id() const noexcept { return inner_->type_id(); }
std::string_view IdentifiedEffect::display_name() const noexcept { return inner_->display_name(); }
bool IdentifiedEffect::is_enabled() const noexcept { return inner_->is_enabled(); }
void IdentifiedEffect::set_enabled(bool enabled) noexcept { inner_->set_enabled(enabled); }
base::json::Value IdentifiedEffect::params() const { return inner_->params(); }
base::Result<void> IdentifiedEffect::set_params(base::json::Value value) {
  return inner_->set_params(std::move(value));
}
void IdentifiedEffect::reset() noexcept { inner_->reset(); }
void IdentifiedEffect::reset_for_same_input() noexcept { inner_->reset_for_same_input(); }
void IdentifiedEffect::set_sample_rate(std::uint32_t sample_rate) { inner_->set_sample_rate(sample_rate); }
bool IdentifiedEffect::needs_rate_rebuild(std::uint32_t sample_rate) const noexcept {
  return inner_->needs_rate_rebuild(sample_rate);
}
std::optional<float> IdentifiedEffect::export_carried_state() const noexcept {
  return inner_->export_carried_state();
}
void IdentifiedEffect::import_carried_state(float value) noexcept { inner_->import_carried_state(value); }
// `running` is handed on as it came, wrapper included, unlike the donor in take_params_from.
bool IdentifiedEffect::continue_from(const Effect& running) noexcept { return inner_->continue_from(running); }
// The donor may be wrapped as well, so it is unwrapped first; the inner effect then meets the
// concrete effect and not an IdentifiedEffect around it.
bool IdentifiedEffect::take_params_from(const Effect& donor) noexcept {
  return inner_->take_params_from(donor.innermost());
}
// Asks the inner effect in turn instead of returning it directly, so nested wrappers are peeled
// down to the last one.
const Effect& IdentifiedEffect::innermost() const noexcept { return inner_->innermost(); }
std::span<const std::string_view> IdentifiedEffect::side_input_names() const noexcept {
  return inner_->side_input_names();
}
void IdentifiedEffect::process_with_side_input(std::span<float> samples,
                                               std::optional<std::span<const float>> side,
                                               std::uint32_t sample_rate) noexcept {
  inner_->process_with_side_input(samples, side, sample_rate);
}
bool IdentifiedEffect::is_source() const noexcept { return inner_->is_source(); }
std::span<const ParamDescriptor> IdentifiedEffect::param_descriptors() const noexcept {
  return inner_->param_descriptors();
}
// The result is the inner effect's own answer, so a caller can still tell a refused edit from an
// applied one.
bool IdentifiedEffect::set_param(std::string_view key, float value) noexcept {
  return inner_->set_param(key, value);
}
bool IdentifiedEffect::wants_graph_context() const noexcept { return inner_->wants_graph_context(); }
void IdentifiedEffect::set_graph_context(const GraphContext& context) noexcept {
  inner_->set_graph_context(context);
}
std::size_t IdentifiedEffect::sounding_notes(std::span<float> out) noexcept {
  return inner_->sounding_notes(out);
}
StereoClass IdentifiedEffect::stereo_class() const noexcept { return inner_->stereo_class(); }
void IdentifiedEffect::set_stereo(bool enabled) { inner_->set_stereo(enabled); }
void IdentifiedEffect::process_stereo(std::span<const float> mid_input, std::span<float> side,
                                      bool side_present, std::uint32_t sample_rate) noexcept {
  inner_->process_stereo(mid_input, side, side_present, sample_rate);
}

}  // namespace kivo::dsp
