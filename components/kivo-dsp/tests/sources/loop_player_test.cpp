// The loop player: parameter checks, the procedural fallback, sections chosen, advanced by pauses
// and by length, restarts, and reloading only when the carrier id changes.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "kivo-base/json.h"
#include "kivo-base/sha256.h"
#include "kivo-dsp/carrier_assets.h"
#include "sources/loop_player/loop_player.h"
#include "sources/wav_fixture.h"

namespace kivo::dsp::loop_player_test {
namespace {

namespace fs = std::filesystem;
using base::json::Value;

// Drives LoopPlayer through whole blocks and reads back its section, position and output level.
// The fixture writes one WAV of three constant levels and registers it once for its suite; make()
// builds a player on that carrier, play() feeds it silence, and onset() adds a voice start through
// the graph context. With silent input, what comes out is the player's own signal. The
// LoopPlayerParamsTest cases do without the fixture, as they need refused parameters or no
// carrier. Sample counts follow from kRate: 48 samples are one millisecond.
constexpr std::uint32_t kRate = 48000;
constexpr std::uint64_t kSection = 48000;  // one second per section
// Powers of two, so the 16-bit values are exact: 0.125 * 32768 = 4096, then 8192 and 16384.
constexpr float kLevels[] = {0.125f, 0.25f, 0.5f};

// Registers "loop-test-three": three one-second sections holding the constants of kLevels, so the
// output level names the section being played.
class LoopPlayerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes that run side by side from writing over each other's
    // file.
    const fs::path dir = fs::path(::testing::TempDir()) / ("loop-player-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::vector<std::int16_t> samples;
    for (const float level : kLevels) samples.insert(samples.end(), kSection, static_cast<std::int16_t>(level * 32768.0f));
    const std::string bytes = testing::wav_file({}, testing::pcm16(samples));
    const fs::path path = dir / "three.wav";
    // The temporary stream closes at the end of the statement, so the file is complete before its
    // path is registered.
    std::ofstream(path, std::ios::binary) << bytes;
    // The digest covers the same bytes that were written, and each section starts at the sample
    // where the one before it ends: 0, 48000, 96000.
    lock_carrier_registry()->register_carrier(
        "loop-test-three",
        CarrierRegistration{path, base::sha256_hex(base::sha256(bytes)),
                            {{0, kSection}, {kSection, 2 * kSection}, {2 * kSection, 3 * kSection}}, kRate});
  }

  static std::unique_ptr<LoopPlayer> make(Value params) {
    params["asset"] = "loop-test-three";
    auto player = std::make_unique<LoopPlayer>();
    const auto applied = player->set_params(params);
    // EXPECT rather than ASSERT, because the fatal form cannot be used in a function that returns
    // a value.
    EXPECT_TRUE(applied.has_value()) << applied.error().message;
    // Without a loaded carrier the fallback would sound, and the output level would no longer name
    // a section.
    EXPECT_TRUE(player->has_asset_for_testing());
    return player;
  }

  static std::vector<float> play(LoopPlayer& player, std::size_t samples) {
    std::vector<float> out(samples, 0.0f);
    player.process(out, kRate);
    return out;
  }

  // A block whose graph context carries one voice start after `silence` samples.
  static void onset(LoopPlayer& player, std::uint32_t silence) {
    GraphContext context;
    context.voice_start_count = 1;
    // The length of the pause comes from the context alone; the block played below adds only 4800
    // samples, or 100 ms.
    context.voice_starts[0] = GraphContext::VoiceStart{0, silence};
    player.set_graph_context(context);
    play(player, 4800);
  }
};

TEST(LoopPlayerParamsTest, RefusesBadIdsAndRanges) {
  const struct {
    Value params;
    std::string message;
  } cases[] = {
      {Value{{"asset", "Breath"}}, "asset must be a carrier id (a-z, 0-9, '-')"},
      {Value{{"asset", "a b"}}, "asset must be a carrier id (a-z, 0-9, '-')"},
      {Value{{"asset", "a_b"}}, "asset must be a carrier id (a-z, 0-9, '-')"},
      {Value{{"asset", std::string(65, 'a')}}, "asset must be a carrier id (a-z, 0-9, '-')"},
      {Value{{"advance", 2.6}}, "advance must be between 0 and 2"},
      {Value{{"crossfade_ms", 1}}, "crossfade_ms must be between 2 and 500"},
      {Value{{"section", 64}}, "section must be between 0 and 63"},
      {Value("x"), "invalid type: string \"x\", expected struct LoopPlayerParams"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    LoopPlayer player;
    const auto result = player.set_params(c.params);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, c.message);
    // A refused object leaves nothing behind: the parameters still equal those of a fresh player.
    EXPECT_EQ(player.params(), LoopPlayer().params());
  }
}

TEST(LoopPlayerParamsTest, WithoutACarrierTheTriadPlays) {
  // An empty id and an unregistered one are both accepted as parameters; they differ from a real
  // carrier only in that no asset gets loaded.
  for (const char* asset : {"", "loop-test-missing"}) {
    SCOPED_TRACE(asset);
    LoopPlayer player;
    ASSERT_TRUE(player.set_params(Value{{"asset", asset}}).has_value());
    EXPECT_FALSE(player.has_asset_for_testing());
    std::vector<float> out(4800, 0.0f);
    player.process(out, kRate);
    float peak = 0.0f;
    for (const float s : out) peak = std::max(peak, std::fabs(s));
    EXPECT_GT(peak, 0.2f);
    EXPECT_LT(peak, 1.2f);
  }
}

TEST_F(LoopPlayerTest, ChosenSectionWrapsAtTheSectionCount) {
  // Section 5 of a three-section carrier wraps to 5 % 3 = 2.
  auto player = make(Value{{"section", 5}, {"advance", 2}});
  const std::vector<float> out = play(*player, 4800);
  EXPECT_EQ(player->section_for_testing(), 2u);
  EXPECT_NEAR(out.back(), kLevels[2], 1e-3f);
}

TEST_F(LoopPlayerTest, LengthModeSwitchesOneCrossfadeBeforeTheSectionEnds) {
  auto player = make(Value{{"advance", 0}});
  // The default crossfade takes 1920 samples (40 ms), so this stops at sample 46080, just before
  // the switch.
  play(*player, kSection - 1920);
  EXPECT_EQ(player->section_for_testing(), 0u);
  const std::vector<float> next = play(*player, 2);
  EXPECT_EQ(player->section_for_testing(), 1u);
  EXPECT_NEAR(next[0], kLevels[0], 1e-3f);  // the first crossfade sample is the old reader alone
  // 4800 samples outlast the crossfade, so the last one is the new section alone.
  const std::vector<float> after = play(*player, 4800);
  EXPECT_NEAR(after.back(), kLevels[1], 1e-3f);
}

TEST_F(LoopPlayerTest, PausesLongerThanPauseMsAdvanceTheSection) {
  auto player = make(Value{{"advance", 1}});
  onset(*player, 4000000);  // first phrase: restarts at the chosen section
  EXPECT_EQ(player->section_for_testing(), 0u);
  // 150 ms is too short to advance and 250 ms below is enough, so the threshold lies between the
  // two.
  onset(*player, 150 * 48);
  EXPECT_EQ(player->section_for_testing(), 0u);
  onset(*player, 250 * 48);
  EXPECT_EQ(player->section_for_testing(), 1u);
  onset(*player, 2 * kRate);  // beyond resync_ms: back to the chosen section
  EXPECT_EQ(player->section_for_testing(), 0u);
}

TEST_F(LoopPlayerTest, OwnDetectorRestartsOnTheFirstPhrase) {
  auto player = make(Value{{"advance", 2}, {"section", 1}});
  play(*player, 24000);
  // Positions count from the start of the carrier: 48000 + 24000 = 72000 here. Without a restart
  // the voice block would end at 76800.
  const double before = player->position_for_testing();
  std::vector<float> voice(4800, 0.3f);
  player->process(voice, kRate);
  EXPECT_EQ(player->section_for_testing(), 1u);
  EXPECT_LT(player->position_for_testing(), before);
}

TEST_F(LoopPlayerTest, SameParametersNeitherReloadNorRestart) {
  auto player = make(Value{{"advance", 2}});
  play(*player, 4800);
  // Handing back the current parameters must not touch playback, so two blocks of 4800 add up to
  // exactly 9600.
  ASSERT_TRUE(player->set_params(player->params()).has_value());
  play(*player, 4800);
  EXPECT_DOUBLE_EQ(player->position_for_testing(), 9600.0);
  Value moved = player->params();
  moved["section"] = 1;
  ASSERT_TRUE(player->set_params(moved).has_value());
  play(*player, 480);
  // A new section does restart: 480 samples past the start of section 1, or 48480.
  EXPECT_DOUBLE_EQ(player->position_for_testing(), static_cast<double>(kSection + 480));
  EXPECT_TRUE(player->needs_rate_rebuild(44100));
  EXPECT_FALSE(player->needs_rate_rebuild(kRate));
}

TEST_F(LoopPlayerTest, AnotherRateReloadsAndKeepsThePlace) {
  auto player = make(Value{{"advance", 2}});
  play(*player, 24000);
  player->set_sample_rate(24000);
  EXPECT_FALSE(player->needs_rate_rebuild(24000));
  // Half a second is sample 24000 at 48 kHz and sample 12000 at 24 kHz; the place is kept in time,
  // not in samples.
  EXPECT_NEAR(player->position_for_testing(), 12000.0, 1.0);
}

}  // namespace
}  // namespace kivo::dsp::loop_player_test
