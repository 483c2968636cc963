// The engine's mixed-path hooks as the live session installs them: the stereo guard figures.

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "kivo-audio/realtime_state.h"

namespace kivo::app::mixed_path_hooks_test {
namespace {

// Builds the hook with its own handles and keeps shared pointers to the switch and the counters,
// so a test can still reach them after the handles are moved into the hook. The gains callback
// captures this, so an instance has to stay where it was constructed.
struct Hooked {
  std::shared_ptr<std::atomic<bool>> enabled = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<audio::ProtectionGainCounters> counters = std::make_shared<audio::ProtectionGainCounters>();
  std::optional<audio::ProtectionGains> gains;
  audio::StereoEffectHook hook;

  Hooked() {
    audio::EffectChainHandles handles;
    handles.hook_enabled = enabled;
    handles.chain_selector = std::make_shared<std::atomic<std::uint64_t>>(0);
    handles.live_chain = std::make_shared<audio::ChainSlot>();
    handles.second_chain = std::make_shared<audio::ChainSlot>();
    handles.protection_counters = counters;
    handles.services.drain_live_edits = nullptr;
    handles.services.take_protection_gains = [this](dsp::EffectChain&) { return gains; };
    hook = audio::make_stereo_effect_hook(std::move(handles));
  }
  // The gains must be set before the hook is called, because the hook fetches them through the
  // callback while it handles the block. Each call passes one block of 8 samples per channel.
  void run(float guard, float peak_guard) {
    gains = audio::ProtectionGains{guard, peak_guard};
    std::vector<float> left(8, 0.25f);
    std::vector<float> right(8, 0.0f);
    hook(left, right, 48000);
  }
};

TEST(MixedPathHooksTest, AGuardOf095AndAPeakGuardOf05CountOnlyThePeakGuard) {
  Hooked hooked;
  hooked.run(0.95f, 0.5f);
  // The limit is 0.9: a guard of 0.95 stays above it and is not counted, a peak guard of 0.5 is.
  // The minimum is kept in thousandths, so 0.95 reads as 950.
  EXPECT_EQ(hooked.counters->blocks.load(), 1u);
  EXPECT_EQ(hooked.counters->first_gain_below_0_9.load(), 0u);
  EXPECT_EQ(hooked.counters->second_gain_below_0_9.load(), 1u);
  EXPECT_EQ(hooked.counters->min_first_gain_milli.load(), 950u);
}

TEST(MixedPathHooksTest, AGuardBelowZeroLowersTheMinimumToZero) {
  Hooked hooked;
  hooked.run(-0.5f, 1.0f);
  // The minimum is an unsigned number of thousandths, so -0.5 has to be held at 0 and not
  // converted to -500.
  EXPECT_EQ(hooked.counters->first_gain_below_0_9.load(), 1u);
  EXPECT_EQ(hooked.counters->min_first_gain_milli.load(), 0u);
}

TEST(MixedPathHooksTest, OffTheMixedPathTheHookLeavesTheBlockAndTheFiguresAlone) {
  Hooked hooked;
  // The gains are set directly and are low enough to count, so a block count of 0 shows that the
  // hook stopped before recording them.
  hooked.enabled->store(false);
  hooked.gains = audio::ProtectionGains{0.1f, 0.1f};
  std::vector<float> left(8, 0.25f);
  std::vector<float> right(8, 0.5f);
  hooked.hook(left, right, 1000);  // a rate the chain would refuse by zeroing the block
  EXPECT_EQ(left, std::vector<float>(8, 0.25f));
  EXPECT_EQ(right, std::vector<float>(8, 0.5f));
  EXPECT_EQ(hooked.counters->blocks.load(), 0u);
}

}  // namespace
}  // namespace kivo::app::mixed_path_hooks_test
