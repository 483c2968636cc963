/*
 * Checks that a ring holds exactly as many values as it was made for, in order, and that each end
 * works from a cached copy of the other's position until that copy runs out.
 */
#include "kivo-audio/audio_ring.h"

#include <gtest/gtest.h>

namespace kivo::audio::audio_ring_test {
namespace {

TEST(AudioRing, EveryOneOfAnOddCapacityIsUsableAcrossWraps) {
  auto [producer, consumer] = make_audio_ring<int>(5);
  int next_in = 0;
  int next_out = 0;
  for (int round = 0; round < 4; ++round) {
    while (producer.try_push(next_in)) ++next_in;
    EXPECT_EQ(next_in - next_out, 5) << "a full ring holds exactly its capacity";
    for (int i = 0; i < 3; ++i) {
      int value = -1;
      ASSERT_TRUE(consumer.try_pop(value));
      EXPECT_EQ(value, next_out++);
    }
  }
  // Four rounds push 5 + 3 + 3 + 3 = 14 values and pop 12, so the values 12 and 13 remain.
  EXPECT_EQ(consumer.refresh_len(), 2u);
  EXPECT_EQ(consumer.peek(0), next_out);
  EXPECT_EQ(consumer.peek(1), next_out + 1);
}

TEST(AudioRing, CachedPositionsMoveOnlyWhenRefreshedOrBlocked) {
  auto [producer, consumer] = make_audio_ring<float>(4);
  ASSERT_TRUE(producer.try_push(1.0f));
  EXPECT_EQ(consumer.cached_len(), 0u);  // not re-read yet
  EXPECT_TRUE(consumer.skip());           // empty cache: re-reads once
  EXPECT_FALSE(consumer.skip());
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(producer.try_push(0.0f));
  // The first push had left three known free places, so the fourth push of the loop had to re-read
  // the consumer's position.
  EXPECT_EQ(producer.cached_free(), 0u);
  float x = 0.0f;
  ASSERT_TRUE(consumer.try_pop(x));
  EXPECT_EQ(producer.cached_free(), 0u);   // still the old copy
  EXPECT_TRUE(producer.try_push(2.0f));    // full cache: re-reads and finds room
  EXPECT_FALSE(producer.try_push(3.0f));
  EXPECT_EQ(producer.refresh_queued(), 4u);
}

}  // namespace
}  // namespace kivo::audio::audio_ring_test
