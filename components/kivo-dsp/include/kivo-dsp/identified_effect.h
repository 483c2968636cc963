#pragma once
// An effect with a node identity: the wrapper that graph nodes, the protective limiter and
// chain entries with an instance id are held in.
//
// `instance_id` answers the wrapper's own text; every other operation goes to the inner effect
// with its arguments and result unchanged. Dropping the wrapper drops the inner effect.
// Threads and allocation as for `Effect`.

#include <memory>
#include <string>

#include "kivo-dsp/effect.h"

namespace kivo::dsp {

class IdentifiedEffect final : public Effect {
 public:
  // `inner` must not be null.
  IdentifiedEffect(std::string instance_id, std::unique_ptr<Effect> inner);

  std::optional<std::string_view> instance_id() const noexcept override { return instance_id_; }
  void process(std::span<float> samples, std::uint32_t sample_rate) noexcept override;
  std::uint64_t latency_samples() const noexcept override;
  std::optional<float> output_ceiling_db() const noexcept override;
  std::uint8_t chain_order() const noexcept override;
  std::string_view type_id() const noexcept override;
  std::string_view display_name() const noexcept override;
  bool is_enabled() const noexcept override;
  void set_enabled(bool enabled) noexcept override;
  base::json::Value params() const override;
  base::Result<void> set_params(base::json::Value value) override;
  void reset() noexcept override;
  void reset_for_same_input() noexcept override;
  void set_sample_rate(std::uint32_t sample_rate) override;
  bool needs_rate_rebuild(std::uint32_t sample_rate) const noexcept override;
  std::optional<float> export_carried_state() const noexcept override;
  void import_carried_state(float value) noexcept override;
  bool continue_from(const Effect& running) noexcept override;
  bool take_params_from(const Effect& donor) noexcept override;
  const Effect& innermost() const noexcept override;
  std::span<const std::string_view> side_input_names() const noexcept override;
  void process_with_side_input(std::span<float> samples, std::optional<std::span<const float>> side,
                               std::uint32_t sample_rate) noexcept override;
  bool is_source() const noexcept override;
  std::span<const ParamDescriptor> param_descriptors() const noexcept override;
  bool set_param(std::string_view key, float value) noexcept override;
  bool wants_graph_context() const noexcept override;
  void set_graph_context(const GraphContext& context) noexcept override;
  std::size_t sounding_notes(std::span<float> out) noexcept override;
  StereoClass stereo_class() const noexcept override;
  void set_stereo(bool enabled) override;
  void process_stereo(std::span<const float> mid_input, std::span<float> side, bool side_present,
                      std::uint32_t sample_rate) noexcept override;

 private:
  std::string instance_id_;
  std::unique_ptr<Effect> inner_;
};

}  // namespace kivo::dsp
