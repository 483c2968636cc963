// What the three sources share: the factory's ids, the shared range check, rates outside
// 8000..192000 Hz, bypass, and audio-thread operations that never allocate.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "effects/signals.h"
#include "kivo-dsp/param_range.h"
#include "kivo-dsp/source_factory.h"
#include "support/alloc_counter.h"

namespace kivo::dsp::source_factory_test {
namespace {

// Holds the three sources to one contract, reaching them only through create_source() and the
// common interface. The tests loop over source_type_ids(), so a source added there is covered by
// most of them, though this one fixes the count at three. Checks cover exact id matching,
// inclusive bounds for parameters and sample rates, untouched output when disabled, and no
// allocation between blocks. Setup that may allocate, such as set_params(), comes before the
// counted stretch.
TEST(SourceFactoryTest, BuildsExactlyTheThreeIds) {
  const struct {
    std::string_view id;
    std::string_view display_name;
  } sources[] = {{"synth", "Synth source (band-limited)"},
                 {"loop_player", "Loop player (carrier asset)"},
                 {"song", "Song (procedural)"}};
  ASSERT_EQ(source_type_ids().size(), 3u);
  for (const auto& s : sources) {
    SCOPED_TRACE(s.id);
    const auto source = create_source(s.id);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->type_id(), s.id);
    EXPECT_EQ(source->display_name(), s.display_name);
    EXPECT_TRUE(source->is_source());
    EXPECT_TRUE(source->is_enabled());
    EXPECT_EQ(source->latency_samples(), 0u);
    EXPECT_EQ(source->chain_order(), 40);
    EXPECT_FALSE(source->instance_id().has_value());
    EXPECT_NE(std::find(source_type_ids().begin(), source_type_ids().end(), s.id), source_type_ids().end());
    // What params() returns must be accepted by set_params(), or stored settings could not be
    // loaded again.
    const auto round_trip = source->set_params(source->params());
    EXPECT_TRUE(round_trip.has_value()) << round_trip.error().message;
  }
  // Ids match exactly: other case, a trailing space, a dash for the underscore and a plural all
  // give null.
  for (const std::string_view unknown : {"SONG", "Song", "synth ", "", "loop-player", "songs"}) {
    EXPECT_EQ(create_source(unknown), nullptr) << "\"" << unknown << "\"";
  }
}

TEST(SourceFactoryTest, RangeCheckAcceptsTheBoundsAndRefusesEverythingElse) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const struct {
    float value;
    bool accepted;
  } cases[] = {{0.0f, true},   {1.0f, true}, {std::nextafter(1.0f, 2.0f), false},
               {std::numeric_limits<float>::quiet_NaN(), false}, {kInf, false}, {-kInf, false}};
  for (const auto& c : cases) {
    const auto result = ensure_param_in_range("noise", c.value, 0.0f, 1.0f);
    EXPECT_EQ(result.has_value(), c.accepted) << c.value;
    if (!c.accepted) {
      EXPECT_EQ(result.error().message, "noise must be between 0 and 1");
    }
  }
}

TEST(SourceFactoryTest, RatesOutsideTheRangeGiveSilenceAndDisabledSourcesPassThrough) {
  const std::vector<float> input = testing::sine(480, 0.5f, 220.0f, 48000.0f);
  for (const std::string_view id : source_type_ids()) {
    SCOPED_TRACE(id);
    // One step outside each end. The block starts as a sine, so zeros prove that it was
    // overwritten and not passed through.
    for (const std::uint32_t rate : {7999u, 192001u}) {
      auto source = create_source(id);
      std::vector<float> block = input;
      source->process(block, rate);
      EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](float s) { return s == 0.0f; })) << rate;
    }
    for (const std::uint32_t rate : {8000u, 192000u}) {
      auto source = create_source(id);
      // The song waits for a voice unless it runs freely, so with silent input it would have
      // nothing to play.
      if (id == "song") {
        ASSERT_TRUE(source->set_params(base::json::Value{{"advance", 0}, {"layer", "chords"}}));
      }
      std::vector<float> block(4800, 0.0f);
      source->process(block, rate);
      EXPECT_TRUE(std::any_of(block.begin(), block.end(), [](float s) { return s != 0.0f; })) << rate;
    }
    auto disabled = create_source(id);
    disabled->set_enabled(false);
    // Three blocks of 160 must return the input bit for bit, with no gain or fade applied.
    EXPECT_EQ(testing::run_in_blocks(*disabled, input, 160), input);
  }
}

// Controls, a graph context and pitch queries between blocks, a reset, a rate change and a
// following synth: none of it allocates.
TEST(SourceFactoryTest, AudioThreadOperationsAllocateNothing) {
  const std::vector<float> voice = testing::sine(4800, 0.3f, 220.0f, 48000.0f);
  // Matched to the ids by index, so the order has to stay synth, loop_player, song. The song's
  // hold_ms comes through set_params() because that creates its tracker before counting starts.
  const base::json::Value settings[] = {base::json::Value{{"follow", 1}, {"follow_hold", 1}},
                                        base::json::Value{{"advance", 1}}, base::json::Value{{"hold_ms", 300}}};
  for (std::size_t n = 0; n < source_type_ids().size(); ++n) {
    const std::string_view id = source_type_ids()[n];
    SCOPED_TRACE(id);
    auto source = create_source(id);
    ASSERT_TRUE(source->set_params(settings[n]).has_value());
    GraphContext context;
    context.onset_count = 1;
    context.voice_start_count = 1;
    std::vector<float> block(480);
    std::array<float, 12> pitches{};
    // Counting starts here, after the source, the context and the buffers have been set up.
    testing::AllocationCounter counter;
    // The rate changes between passes on the same source, so adapting to a new rate is counted as
    // well.
    for (const std::uint32_t rate : {48000u, 44100u, 8000u}) {
      for (std::size_t at = 0; at < voice.size(); at += 480) {
        std::copy_n(voice.begin() + static_cast<std::ptrdiff_t>(at), 480, block.begin());
        // Some keys may refuse a live edit; the result is ignored, since a refusal must not
        // allocate either.
        for (const ParamDescriptor& d : source->param_descriptors()) source->set_param(d.key, d.max);
        source->set_graph_context(context);
        source->process(block, rate);
        source->sounding_notes(pitches);
      }
      source->reset();
    }
    EXPECT_EQ(counter.count(), 0u);
  }
}

}  // namespace
}  // namespace kivo::dsp::source_factory_test
