/*
 * Checks a bounded queue whose producer and consumer ends are created together. A push into a full
 * ring returns the record as its error, and a pop from an empty ring returns an empty optional, so
 * the tests can follow each record in and out. All but the last test drive both ends from one
 * thread, which lets them set up exact full, empty and wrapped states. The last one runs the ends
 * on two threads to check order under real concurrency.
 */
#include "kivo-dsp/spsc_ring.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/alloc_counter.h"

namespace kivo::dsp::spsc_ring_test {
namespace {

using testing::AllocationCounter;

TEST(SpscRing, CapacityIsRaisedToAPowerOfTwo) {
  struct Case {
    std::size_t asked;
    std::size_t want;
  };
  // Zero becomes 1, exact powers stay as they are, and anything between goes up to the next power,
  // so 257 gives 512.
  for (const Case c : {Case{0, 1}, Case{1, 1}, Case{3, 4}, Case{8, 8}, Case{256, 256}, Case{257, 512}}) {
    SCOPED_TRACE(c.asked);
    auto [producer, consumer] = SpscRing<int>::create(c.asked);
    EXPECT_EQ(producer.capacity(), c.want);
    EXPECT_EQ(consumer.capacity(), c.want);
  }
}

TEST(SpscRing, FullRingHandsTheRecordBackUntilAPop) {
  // Capacity 1 is the tightest case: the single slot is both oldest and newest, so the ring goes
  // from empty to full with one push.
  for (const std::size_t capacity : {1u, 256u}) {
    SCOPED_TRACE(capacity);
    auto [producer, consumer] = SpscRing<int>::create(capacity);
    for (std::size_t i = 0; i < capacity; ++i) ASSERT_TRUE(producer.push(static_cast<int>(i)));
    const std::expected<void, int> refused = producer.push(-1);
    ASSERT_FALSE(refused);
    // The value comes back through the error, so a caller with a move-only record can keep it and
    // try again.
    EXPECT_EQ(refused.error(), -1);
    // The refused push left the ring unchanged, and a push with a stale cached head succeeds once
    // the consumer has popped.
    EXPECT_EQ(consumer.pop(), 0);
    EXPECT_TRUE(producer.push(-2));
    // With capacity 1 this loop has no turns, and -2 is the next record out.
    for (std::size_t i = 1; i < capacity; ++i) EXPECT_EQ(consumer.pop(), static_cast<int>(i));
    EXPECT_EQ(consumer.pop(), -2);
    EXPECT_EQ(consumer.pop(), std::nullopt);
  }
}

TEST(SpscRing, KeepsPushOrderAcrossManyWraps) {
  auto [producer, consumer] = SpscRing<std::uint64_t>::create(4);
  std::uint64_t next_in = 0;
  std::uint64_t next_out = 0;
  for (int round = 0; round < 1000; ++round) {
    // Rounds push 0 to 4 records, then the ring is drained. Five rounds move 10 records, so 1000
    // rounds move 2000, which is 500 times around four slots with the start position shifting.
    for (int i = 0; i < round % 5; ++i) {
      if (producer.push(next_in)) ++next_in;
    }
    while (std::optional<std::uint64_t> r = consumer.pop()) ASSERT_EQ(*r, next_out++);
  }
  EXPECT_EQ(next_out, next_in);
  // Guards against a ring that refuses nearly everything, for which the order check alone would
  // still pass.
  EXPECT_GT(next_in, 1000u);
}

TEST(SpscRing, NeverAllocatesAfterCreation) {
  auto [producer, consumer] = SpscRing<std::array<float, 8>>::create(16);
  // Created after the ring, so the storage set up by create stays out of the count.
  AllocationCounter counter;
  for (int i = 0; i < 100; ++i) {
    // Each turn pushes two and pops one, so the ring of 16 fills up. From the 16th turn on the
    // second push is refused, which puts the refusing path under the count as well.
    static_cast<void>(producer.push({static_cast<float>(i)}));
    static_cast<void>(producer.push({}));
    static_cast<void>(consumer.pop());
  }
  while (consumer.pop()) {
  }
  EXPECT_EQ(counter.count(), 0u);
}

TEST(SpscRing, DroppingTheRingDropsQueuedRecordsOnceOldestFirst) {
  std::vector<int> dropped;
  struct Tracked {
    std::shared_ptr<int> value;
    std::vector<int>* log;
    Tracked(int v, std::vector<int>* l) : value(std::make_shared<int>(v)), log(l) {}
    // Moving empties the source's shared_ptr, so its destructor logs nothing. Each record is thus
    // logged once, however often the ring moves it.
    Tracked(Tracked&& other) noexcept = default;
    ~Tracked() {
      if (value) log->push_back(*value);
    }
  };
  {
    auto [producer, consumer] = SpscRing<Tracked>::create(8);
    for (int i = 1; i <= 4; ++i) ASSERT_TRUE(producer.push(Tracked(i, &dropped)));
    { std::optional<Tracked> first = consumer.pop(); }
    ASSERT_EQ(dropped, std::vector<int>{1});
    // Moving the ends into locals lets the test end the producer first while the consumer still
    // holds the ring. Queued records 2 to 4 must survive that and be dropped when the last end
    // goes at the closing brace.
    auto keep_consumer_alive = std::move(consumer);
    { auto gone = std::move(producer); }
    EXPECT_EQ(dropped, std::vector<int>{1});
  }
  EXPECT_EQ(dropped, (std::vector<int>{1, 2, 3, 4}));
}

TEST(SpscRing, PassesRecordsBetweenTwoThreadsInOrder) {
  // 200000 records through 64 slots go around the ring 3125 times, so both ends run into a full or
  // empty ring in ordinary scheduling.
  constexpr std::uint64_t kRecords = 200000;
  auto [producer, consumer] = SpscRing<std::uint64_t>::create(64);
  std::thread writer([&producer = producer] {
    for (std::uint64_t i = 0; i < kRecords;) {
      // The index moves on after an accepted push alone, so a full ring means retrying the same
      // record, with no gap in the sequence.
      if (producer.push(i)) ++i;
    }
  });
  std::uint64_t expected = 0;
  while (expected < kRecords) {
    if (std::optional<std::uint64_t> r = consumer.pop()) {
      ASSERT_EQ(*r, expected);
      ++expected;
    }
  }
  writer.join();
}

}  // namespace
}  // namespace kivo::dsp::spsc_ring_test
