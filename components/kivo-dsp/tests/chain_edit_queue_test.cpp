/*
 * Exercises the queue that carries parameter edits to a chain: records are pushed, `apply_pending`
 * drains them into a chain of two gains, and the outcome is read from the sound, the effects'
 * parameters, the queue's counters and the number of allocations. A record names its chain by id
 * and its effect by both pointer and position, and the tests vary these one at a time to show
 * which of them decides.
 */
#include "kivo-dsp/chain_edit_queue.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivo-dsp/effect_chain.h"
#include "kivo-dsp/effect_factory.h"
#include "support/alloc_counter.h"

namespace kivo::dsp::chain_edit_queue_test {
namespace {

constexpr std::uint32_t kRate = 48000;
// Ten milliseconds at `kRate`.
constexpr std::size_t kBlock = 480;

// The position of `key` among the effect's live parameters.
std::uint16_t param_index(const Effect& effect, std::string_view key) {
  const auto descriptors = effect.param_descriptors();
  const auto found = std::find_if(descriptors.begin(), descriptors.end(),
                                  [key](const ParamDescriptor& d) { return d.key == key; });
  // An expectation does not stop the test, so an unknown key is reported here and the function
  // goes on to return the number of descriptors, one past the last valid index.
  EXPECT_NE(found, descriptors.end()) << key;
  return static_cast<std::uint16_t>(found - descriptors.begin());
}

// The record holds a plain pointer to the effect and does not own it.
ChainEdit gain_edit(const EffectChain& chain, std::size_t position, float gain_db) {
  const Effect& effect = *chain.effects()[position];
  ChainEdit edit{.chain_id = chain.id(), .effect_index = static_cast<std::uint32_t>(position), .effect = &effect};
  edit.add(param_index(effect, "gain_db"), gain_db);
  return edit;
}

// Two gains in a row.
EffectChain two_gains() {
  EffectChain chain;
  chain.add_effect(create_effect("gain"));
  chain.add_effect(create_effect("gain"));
  chain.prepare(kRate);
  return chain;
}

// One block of a 440 Hz sine at 0.5 starting at sample `offset`.
std::vector<float> sine_block(std::size_t offset) {
  // The offset keeps the phase running from block to block; restarting each block at phase zero
  // would put a jump at every border and spoil the step check.
  std::vector<float> block(kBlock);
  for (std::size_t i = 0; i < kBlock; ++i) {
    block[i] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(offset + i) / kRate));
  }
  return block;
}

// A block holds 4.4 periods of the 440 Hz sine, so its highest sample lies close to the amplitude.
float peak(const std::vector<float>& block) {
  float highest = 0.0f;
  for (const float x : block) highest = std::max(highest, std::abs(x));
  return highest;
}

// Four blocks play at 0 dB and four after the edit, collected into one signal so that the border
// where the edit lands is checked too.
TEST(ChainEditQueue, AnEditReachesTheOutputOfTheNextBlockWithoutAStep) {
  EffectChain chain = two_gains();
  ChainEditQueue queue;
  std::vector<float> heard;
  std::size_t position = 0;
  for (int b = 0; b < 4; ++b, position += kBlock) {
    std::vector<float> block = sine_block(position);
    chain.process_in_place(block, kRate);
    heard.insert(heard.end(), block.begin(), block.end());
  }
  ASSERT_TRUE(queue.push(gain_edit(chain, 1, -6.0f)));
  for (int b = 0; b < 4; ++b, position += kBlock) {
    queue.apply_pending(chain);
    std::vector<float> block = sine_block(position);
    chain.process_in_place(block, kRate);
    // The level is judged only in the last block, which leaves any glide three blocks to finish:
    // 0.5 · 10^(-6/20) ≈ 0.251.
    if (b == 3) {
      EXPECT_NEAR(peak(block), 0.5f * std::pow(10.0f, -6.0f / 20.0f), 0.01f);
    }
    heard.insert(heard.end(), block.begin(), block.end());
  }
  // A 440 Hz sine at 0.5 moves at most 2π·440/48000·0.5 ≈ 0.029 per sample.
  float largest_step = 0.0f;
  // An instant change to -6 dB at the crest of the sine would move from 0.5 to 0.25, far above the
  // limit of 0.03.
  for (std::size_t i = 1; i < heard.size(); ++i) largest_step = std::max(largest_step, std::abs(heard[i] - heard[i - 1]));
  EXPECT_LT(largest_step, 0.03f);
  EXPECT_EQ(queue.stale_count(), 0u);
  EXPECT_EQ(queue.refused_count(), 0u);
}

// The defaults describe a record that arrives, so each case states only what it does differently.
struct RecordCase {
  std::string name;
  std::uint64_t id_offset = 0;        // non-zero: made against another chain
  std::uint32_t index = 1;            // the position the record names
  bool other_effect = false;          // names an effect not in the chain
  float gain_db = -6.0f;
  float want_second_gain_db = -6.0f;  // the second effect's gain after the drain
  std::uint64_t want_stale = 0;
  std::uint64_t want_refused = 0;
};

TEST(ChainEditQueue, ARecordReachesItsEffectOrIsCounted) {
  // A wrong position alone does no harm: with index 0 or 7 the edit still reaches the second gain,
  // because the effect pointer identifies it. A wrong chain id or an unknown pointer makes the
  // record stale, and a value out of range counts as refused instead.
  const std::vector<RecordCase> cases = {
      {.name = "in place"},
      {.name = "effect moved since", .index = 0},
      {.name = "position beyond the chain", .index = 7},
      {.name = "another chain", .id_offset = 1, .want_second_gain_db = 0.0f, .want_stale = 1},
      {.name = "effect gone", .other_effect = true, .want_second_gain_db = 0.0f, .want_stale = 1},
      {.name = "value the effect refuses", .gain_db = 90.0f, .want_second_gain_db = 0.0f, .want_refused = 1},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    EffectChain chain = two_gains();
    const std::unique_ptr<Effect> stranger = create_effect("gain");
    ChainEdit edit = gain_edit(chain, 1, c.gain_db);
    // The record is made correctly first and then bent, so each case has only its own deviation.
    edit.chain_id += c.id_offset;
    edit.effect_index = c.index;
    if (c.other_effect) edit.effect = stranger.get();
    ChainEditQueue queue;
    ASSERT_TRUE(queue.push(edit));
    queue.apply_pending(chain);
    EXPECT_EQ(queue.pending(), 0u);
    // Holds in every case; for index 0 it shows that the position did not send the edit to the
    // wrong gain.
    EXPECT_DOUBLE_EQ(chain.effects()[0]->params()["gain_db"].get<double>(), 0.0);
    EXPECT_DOUBLE_EQ(chain.effects()[1]->params()["gain_db"].get<double>(), c.want_second_gain_db);
    EXPECT_EQ(queue.stale_count(), c.want_stale);
    EXPECT_EQ(queue.refused_count(), c.want_refused);
  }
}

// A push to a full queue returns the record as the error, so the caller can try again after a
// drain without building it anew.
TEST(ChainEditQueue, AFullQueueHandsTheRecordBackAndKeepsTheQueuedOnes) {
  EffectChain chain = two_gains();
  ChainEditQueue queue;
  for (std::size_t i = 0; i < ChainEditQueue::kCapacity; ++i) {
    ASSERT_TRUE(queue.push(gain_edit(chain, 1, -1.0f))) << i;
  }
  auto refused = queue.push(gain_edit(chain, 1, -9.0f));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().values[0].value, -9.0f);
  EXPECT_EQ(queue.pending(), ChainEditQueue::kCapacity);

  queue.apply_pending(chain);
  ASSERT_TRUE(queue.push(refused.error()));
  queue.apply_pending(chain);
  // The retried record was applied after the queued -1 dB ones, so its value is the one that
  // remains.
  EXPECT_DOUBLE_EQ(chain.effects()[1]->params()["gain_db"].get<double>(), -9.0);
  EXPECT_EQ(queue.stale_count(), 0u);
}

TEST(ChainEditQueue, ARecordHoldsAtMostSixteenValues) {
  ChainEdit edit;
  for (std::uint16_t i = 0; i < ChainEdit::kMaxValues; ++i) EXPECT_TRUE(edit.add(i, 1.0f));
  // Parameter 0 is already in the record, yet a full record refuses it all the same: it is not
  // treated as an overwrite.
  EXPECT_FALSE(edit.add(0, 2.0f));
  EXPECT_EQ(edit.value_count, ChainEdit::kMaxValues);
}

TEST(ChainEditQueue, DrainingAllocatesNothing) {
  EffectChain chain = two_gains();
  ChainEditQueue queue;
  {
    // The counter has a scope of its own so that the pushes below are not counted.
    testing::AllocationCounter counter;
    queue.apply_pending(chain);
    EXPECT_EQ(counter.count(), 0u) << "empty queue";
  }
  // The edits alternate between the two gains with values 0 to -7 dB; the last one for the second
  // gain is i = 7.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(queue.push(gain_edit(chain, i % 2, -1.0f * static_cast<float>(i))));
  // Made before the counter starts, since the vector itself allocates.
  std::vector<float> block = sine_block(0);
  testing::AllocationCounter counter;
  queue.apply_pending(chain);
  chain.process_in_place(block, kRate);
  EXPECT_EQ(counter.count(), 0u) << "eight queued edits";
  // Read after the count is checked, because `params()` builds a JSON value.
  EXPECT_DOUBLE_EQ(chain.effects()[1]->params()["gain_db"].get<double>(), -7.0);
}

}  // namespace
}  // namespace kivo::dsp::chain_edit_queue_test
