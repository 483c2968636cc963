/*
 * Checks a slot that hands a reader the newest published value and drops the ones in between. The
 * first two tests publish and take on one thread, so the expected values are exact. The last test
 * publishes from a second thread and takes until the final sequence number arrives. Its payload is
 * computed from a single number, so the reader can judge a copy without knowing how far the writer
 * has got.
 */
#include "kivo-base/latest_value.h"

#include <cstdint>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kivo::base::latest_value_test {
namespace {

// Wide enough that a torn copy shows: every field derives from `sequence`.
struct Stamped {
  std::uint64_t sequence = 0;
  std::uint64_t square = 0;
  std::uint64_t inverse = ~std::uint64_t{0};
  std::uint32_t low = 0;
  std::uint64_t checksum = 0;
};

// The checksum is filled in last because it is the xor of the other four fields. For sequence 3
// the square is 9 and low is 3, so 3 ^ 9 ^ ~3 ^ 3 gives ~10.
Stamped stamped(std::uint64_t sequence) {
  Stamped s{sequence, sequence * sequence, ~sequence, static_cast<std::uint32_t>(sequence), 0};
  s.checksum = s.sequence ^ s.square ^ s.inverse ^ s.low;
  return s;
}

bool is_whole(const Stamped& s) {
  return s.checksum == (s.sequence ^ s.square ^ s.inverse ^ s.low) && s.square == s.sequence * s.sequence &&
         s.inverse == ~s.sequence && s.low == static_cast<std::uint32_t>(s.sequence);
}

TEST(LatestValueTest, TakeReturnsTheNewestPublishedValue) {
  // Each step publishes the listed values (in order), then takes once.
  struct Step {
    std::vector<int> published;
    int want;
  };
  struct Case {
    std::string_view name;
    int initial;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"nothing published gives the initial value", 7, {{{}, 7}}},
      {"one publish", 0, {{{3}, 3}}},
      {"the last of several publishes wins", 0, {{{1, 2, 3}, 3}}},
      {"a take with nothing new repeats the last value", 0, {{{5}, 5}, {{}, 5}, {{}, 5}}},
      {"values skipped between takes stay skipped", 0, {{{1}, 1}, {{2, 3, 4}, 4}, {{9}, 9}}},
      {"the same value published again", 4, {{{4}, 4}, {{4}, 4}}},
      {"many rounds cycle through every slot",
       0,
       {{{1}, 1}, {{2}, 2}, {{3}, 3}, {{4, 5}, 5}, {{6}, 6}, {{}, 6}, {{7, 8, 9}, 9}, {{10}, 10}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LatestValue<int> slot(c.initial);
    for (const Step& step : c.steps) {
      for (int value : step.published) slot.publish(value);
      EXPECT_EQ(slot.take(), step.want);
    }
  }
}

TEST(LatestValueTest, TakenValueStaysPutWhileTheWriterPublishes) {
  LatestValue<int> slot(0);
  slot.publish(1);
  // Kept as a reference on purpose: a copy would stay 1 even if the later publishes wrote into the
  // storage the reader holds.
  const int& taken = slot.take();
  for (int value = 2; value < 10; ++value) slot.publish(value);
  EXPECT_EQ(taken, 1);
  EXPECT_EQ(slot.take(), 9);
}

TEST(LatestValueTest, ReaderNeverSeesATornOrOlderValueUnderAConcurrentWriter) {
  constexpr std::uint64_t kPublishes = 200'000;
  LatestValue<Stamped> slot(stamped(0));
  std::jthread writer([&slot] {
    for (std::uint64_t sequence = 1; sequence <= kPublishes; ++sequence) slot.publish(stamped(sequence));
  });
  std::uint64_t last = 0;
  std::uint64_t torn = 0;
  std::uint64_t backwards = 0;
  std::uint64_t distinct = 0;
  // Values may be skipped, so the loop waits for the last sequence number, not for a count of
  // takes. It ends because the final publish stays available until it is taken.
  while (last < kPublishes) {
    const Stamped& now = slot.take();
    if (!is_whole(now)) ++torn;
    if (now.sequence < last) ++backwards;
    if (now.sequence != last) ++distinct;
    last = now.sequence;
  }
  // Once the writer has ended, no publish can follow, so the last take below has to repeat the
  // final value.
  writer.join();
  EXPECT_EQ(torn, 0u);
  EXPECT_EQ(backwards, 0u);
  EXPECT_GT(distinct, 0u);
  EXPECT_EQ(slot.take().sequence, kPublishes);
}

}  // namespace
}  // namespace kivo::base::latest_value_test
