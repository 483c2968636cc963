#pragma once
// A small configurable effect for runtime tests: a gain after an exact integer delay (its reported
// latency), with a chosen type id and chain-order rank, an optional NaN injection and carried
// state, and a probe the test keeps to watch what the runtime did with it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kivo-dsp/effect.h"

namespace kivo::dsp::testing {

struct Probe {
  int process_calls = 0;
  int resets = 0;
  std::vector<std::size_t> block_sizes;  // of every processed block; allocates
  std::optional<float> imported;
};

struct TestEffectSetup {
  std::string type_id = "test";
  std::uint8_t chain_order = 40;
  float gain = 1.0f;
  std::size_t delay_samples = 0;
  bool emit_nan = false;                 // writes a NaN into every processed block
  std::optional<float> carried_state = std::nullopt;  // what export_carried_state answers
  // What output_ceiling_db answers: a stand-in typed "limiter" counts as protection with it.
  std::optional<float> output_ceiling_db = -0.5f;
  Probe* probe = nullptr;                // watched by the test; may be null
};

class TestEffect final : public Effect {
 public:
  explicit TestEffect(TestEffectSetup setup);

  void process(std::span<float> samples, std::uint32_t sample_rate) noexcept override;
  std::uint64_t latency_samples() const noexcept override { return setup_.delay_samples; }
  std::uint8_t chain_order() const noexcept override { return setup_.chain_order; }
  std::string_view type_id() const noexcept override { return setup_.type_id; }
  std::string_view display_name() const noexcept override { return "Test"; }
  bool is_enabled() const noexcept override { return enabled_; }
  void set_enabled(bool enabled) noexcept override { enabled_ = enabled; }
  base::json::Value params() const override;
  base::Result<void> set_params(base::json::Value value) override;
  void reset() noexcept override;
  std::optional<float> output_ceiling_db() const noexcept override { return setup_.output_ceiling_db; }
  std::optional<float> export_carried_state() const noexcept override { return setup_.carried_state; }
  void import_carried_state(float value) noexcept override;

  void set_chain_order(std::uint8_t rank) { setup_.chain_order = rank; }
  void set_emit_nan(bool emit) { setup_.emit_nan = emit; }

 private:
  TestEffectSetup setup_;
  bool enabled_ = true;
  std::vector<float> ring_;  // delay_samples + 1
  std::size_t write_ = 0;
};

std::unique_ptr<TestEffect> make_test_effect(TestEffectSetup setup);

}  // namespace kivo::dsp::testing
