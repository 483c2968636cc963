/*
 * Runs each sample through a ring buffer and a gain, and records calls in the caller's probe,
 * which must outlive the effect when set. A disabled effect returns early: samples, ring and probe
 * stay as they were.
 */
#include "support/test_effects.h"

#include <limits>
#include <utility>

namespace kivo::dsp::testing {

TestEffect::TestEffect(TestEffectSetup setup) : setup_(std::move(setup)), ring_(setup_.delay_samples + 1) {}

void TestEffect::process(std::span<float> samples, std::uint32_t /*sample_rate*/) noexcept {
  if (!enabled_) return;
  if (setup_.probe) {
    ++setup_.probe->process_calls;
    setup_.probe->block_sizes.push_back(samples.size());
  }
  for (float& sample : samples) {
    // Store, advance, then read: with a delay of 2 the ring has 3 slots, so the slot after the
    // newest holds the sample from 2 steps ago. With delay 0 the single slot returns the sample
    // just stored.
    ring_[write_] = sample;
    write_ = (write_ + 1) % ring_.size();
    sample = ring_[write_] * setup_.gain;  // the oldest slot: written delay_samples ago
  }
  if (setup_.emit_nan && !samples.empty()) samples[0] = std::numeric_limits<float>::quiet_NaN();
}

base::json::Value TestEffect::params() const { return base::json::Value{{"gain", setup_.gain}}; }

base::Result<void> TestEffect::set_params(base::json::Value value) {
  // Checked before assigning, so a refused value keeps the old gain.
  if (!value.is_object() || !value.contains("gain") || !value["gain"].is_number()) {
    return base::fail("gain must be a number");
  }
  setup_.gain = value["gain"].get<float>();
  return {};
}

void TestEffect::reset() noexcept {
  if (setup_.probe) ++setup_.probe->resets;
  std::fill(ring_.begin(), ring_.end(), 0.0f);
  write_ = 0;
}

void TestEffect::import_carried_state(float value) noexcept {
  if (setup_.probe) setup_.probe->imported = value;
}

std::unique_ptr<TestEffect> make_test_effect(TestEffectSetup setup) {
  return std::make_unique<TestEffect>(std::move(setup));
}

}  // namespace kivo::dsp::testing
