// The scene renderer: looping, crossfades, width, presence dip, ducking, switch fades and the
// owner's player hand-over, on small generated beds; and the rain scene end to end.

#include "kivo-dsp/scene_renderer.h"

#include <cmath>
#include <complex>
#include <numbers>

#include <gtest/gtest.h>

#include "kivo-dsp/loudness.h"
#include "kivo-dsp/procedural_beds.h"
#include "kivo-dsp/scene_catalogue.h"
#include "support/alloc_counter.h"

namespace kivo::dsp::scene_renderer_test {
namespace {

// Default rate of the beds and of the render calls. At 48000 Hz, 7200 frames are 150 ms, 21600 are
// 450 ms and 28800 are 0.6 s, which are the lengths the tests below count in.
constexpr std::uint32_t kRate = 48000;

// With no dip and a width of 1 the renderer passes the bed through unchanged, so tests can compare
// its output with the bed's own samples. Every other field, the duck included, keeps the SceneSpec
// default.
SceneSpec flat_spec(double dip = 0.0, double width = 1.0) {
  SceneSpec scene_spec;
  scene_spec.id = "test";
  scene_spec.presence_dip_db = dip;
  scene_spec.width = width;
  return scene_spec;
}

std::shared_ptr<const SceneBed> bed_of(std::vector<float> left, std::vector<float> right, std::size_t loop_start = 0,
                                       std::size_t crossfade = 0, std::uint32_t rate = kRate) {
  auto bed = std::make_shared<SceneBed>();
  // Read before `left` is moved from, since its size is unspecified afterwards. `right` must be as
  // long as `left`, as nothing here checks it.
  bed->frame_count = left.size();
  bed->left = std::move(left);
  bed->right = std::move(right);
  bed->loop_start = loop_start;
  bed->crossfade = crossfade;
  bed->rate = rate;
  return bed;
}

std::vector<float> sine(double hz, std::size_t frames, std::uint32_t rate = kRate) {
  std::vector<float> out(frames);
  // The product is already a double when it is divided by `rate`, so no integer division takes
  // place. The peak of 0.25 gives an RMS of about -15.05 dB.
  for (std::size_t i = 0; i < frames; ++i) out[i] = static_cast<float>(0.25 * std::sin(2 * std::numbers::pi * hz * i / rate));
  return out;
}

// A renderer playing `bed` at full fade, level and master gain from the first frame.
SceneRenderer playing(std::shared_ptr<const SceneBed> bed, const SceneSpec& scene_spec) {
  // start_scene hands back a player it has to let go of; a new renderer holds none, so the result
  // must be null. The width and loop tests expect the bed's own values at the output, so the
  // loudness of -70.0 must lead to a level of 1.
  SceneRenderer renderer;
  EXPECT_EQ(renderer.start_scene(make_bed_player(std::move(bed), scene_spec, -70.0)), nullptr);
  // A started player otherwise fades in over 28800 frames, which would scale every sample the
  // tests compare.
  renderer.current->fade_gain = 1.0f;
  renderer.master_gain = 1.0f;
  return renderer;
}

// Renders `frames` frames in blocks of up to 1024, collecting both channels.
void run(SceneRenderer& renderer, std::size_t frames, std::vector<float>& left, std::vector<float>& right,
         const std::vector<VoiceActivityChange>& changes = {}, std::uint32_t rate = kRate) {
  // Each render_block call writes its frames from index 0 of the renderer's buffers, so they are
  // copied out before the next call. 2400 frames are rendered as blocks of 1024, 1024 and 352.
  while (frames > 0) {
    // Keeping n within the buffer size means that no block is cut short, so the n frames copied
    // below are the n frames rendered.
    const std::size_t n = std::min(frames, SceneRenderer::kMaxBlockFrames);
    if (renderer.render_block(n, changes, rate)) {
      left.insert(left.end(), renderer.left.begin(), renderer.left.begin() + n);
      right.insert(right.end(), renderer.right.begin(), renderer.right.begin() + n);
    } else {
      // After a false return the buffers may still hold old samples, so silence is appended
      // instead. This keeps index i of the output equal to frame i of the run.
      left.insert(left.end(), n, 0.0f);
      right.insert(right.end(), n, 0.0f);
    }
    frames -= n;
  }
}

// Mean power over the half-open range [from, to) in dB, hence 10 and not 20 before the logarithm.
// The range must not be empty, and pure silence gives minus infinity.
double rms_db(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double sum = 0.0;
  for (std::size_t i = from; i < to; ++i) sum += double(x[i]) * x[i];
  return 10.0 * std::log10(sum / double(to - from));
}

// Evaluates the filter's transfer function on the unit circle, with z1 standing for a delay of one
// sample at `hz`. The coefficients are taken as normalised, with a leading denominator term of 1
// and with a1 and a2 added, not subtracted.
double response_db(const SceneRenderer::Biquad& f, double hz, double rate) {
  const std::complex<double> z1 = std::polar(1.0, -2 * std::numbers::pi * hz / rate);
  const std::complex<double> z2 = z1 * z1;
  const double b0 = f.b0, b1 = f.b1, b2 = f.b2, a1 = f.a1, a2 = f.a2;
  return 20.0 * std::log10(std::abs((b0 + b1 * z1 + b2 * z2) / (1.0 + a1 * z1 + a2 * z2)));
}

// Reads the filter's coefficients after one rendered block and computes the response from them, so
// a silent bed is enough. At a rate of 5000 Hz the Nyquist frequency is 2500 Hz, so the dip cannot
// sit at its usual centre; it is expected at 2250 Hz, 0.45 of the rate.
TEST(SceneRendererTest, PresenceDipSitsAtItsCentreWithItsDepth) {
  struct Case {
    std::uint32_t rate;
    double dip;
    double centre;
  };
  for (const Case c : {Case{48000, 4.0, 2500.0}, Case{5000, 3.0, 2250.0}, Case{48000, 0.0, 2500.0}}) {
    SCOPED_TRACE(c.rate);
    SceneRenderer renderer = playing(bed_of(std::vector<float>(64), std::vector<float>(64), 0, 0, c.rate), flat_spec(c.dip));
    renderer.render_block(64, {}, c.rate);
    EXPECT_NEAR(response_db(renderer.presence_left, c.centre, c.rate), -c.dip, 1e-3);
    EXPECT_NEAR(response_db(renderer.presence_left, 50.0, c.rate), 0.0, 0.05);
    // With a dip, the response 10 % to either side must be higher than at the centre, which proves
    // where the minimum lies. Without one the response is flat and a strict comparison could not
    // hold.
    if (c.dip > 0) {
      EXPECT_GT(response_db(renderer.presence_left, c.centre * 0.9, c.rate), -c.dip);
      EXPECT_GT(response_db(renderer.presence_left, c.centre * 1.1, c.rate), -c.dip);
    }
  }
}

// Measures the dip in the audio instead of the coefficients. Both renderers differ only in the
// dip, so fades and gains cancel in the difference of the two levels.
TEST(SceneRendererTest, ForestDipLowersItsPresenceTone) {
  const auto tone = sine(2500.0, 9600);
  std::vector<float> flat_l, flat_r, dipped_l, dipped_r;
  SceneRenderer flat = playing(bed_of(tone, tone), flat_spec(0.0));
  SceneRenderer dipped = playing(bed_of(tone, tone), flat_spec(4.0));
  run(flat, 9600, flat_l, flat_r);
  run(dipped, 9600, dipped_l, dipped_r);
  // The first 4800 frames are left out so that the filter's start-up does not count. The other
  // 4800 hold exactly 250 periods of 2500 Hz, at 19.2 frames each.
  EXPECT_NEAR(rms_db(dipped_l, 4800, 9600) - rms_db(flat_l, 4800, 9600), -4.0, 0.05);
}

// With the right channel silent the mid signal is (tone + 0) / 2, so width 0 must give half the
// tone on both sides. Width 1 must leave the right channel at exactly zero, with no leak from the
// left.
TEST(SceneRendererTest, WidthZeroPlaysMidAndWidthOneAsRecorded) {
  const auto tone = sine(300.0, 2048);
  const std::vector<float> silent(2048, 0.0f);
  for (double width : {0.0, 1.0}) {
    SCOPED_TRACE(width);
    SceneRenderer renderer = playing(bed_of(tone, silent), flat_spec(0.0, width));
    // playing() sets only the current master gain. Setting the target as well keeps the gain at 1
    // over all the frames compared.
    renderer.master_target = 1.0f;
    std::vector<float> left, right;
    run(renderer, 2048, left, right);
    for (std::size_t i = 0; i < 2048; i += 97) {
      if (width == 0.0) {
        EXPECT_FLOAT_EQ(left[i], right[i]);
        EXPECT_NEAR(left[i], tone[i] * 0.5f, 1e-6);
      } else {
        EXPECT_NEAR(left[i], tone[i], 1e-6);
        EXPECT_EQ(right[i], 0.0f);
      }
    }
  }
}

// Each sample of the ramp equals its own frame index, so the output shows directly which bed frame
// was played.
TEST(SceneRendererTest, LoopJumpsWithoutCrossfadeAndBlendsWithOne) {
  std::vector<float> ramp(10);
  for (int i = 0; i < 10; ++i) ramp[i] = static_cast<float>(i);
  {
    // The loop starts at frame 3 and has no crossfade, so frame 9 is followed by frame 3. 17
    // frames are the whole bed of 10 plus one loop of 7.
    SceneRenderer renderer = playing(bed_of(ramp, ramp, 3, 0), flat_spec());
    std::vector<float> left, right;
    run(renderer, 17, left, right);
    const std::vector<float> want{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 3, 4, 5, 6, 7, 8, 9};
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(left[i], want[i], 1e-5) << i;
  }
  {
    // With a loop start of 2 and a crossfade of 3, frames 7, 8 and 9 are mixed with frames 2, 3
    // and 4. Playback then goes on at frame 5, which is loop start plus crossfade, since the
    // frames before it have already been heard in the blend.
    SceneRenderer renderer = playing(bed_of(ramp, ramp, 2, 3), flat_spec());
    // Refers into the current player, which stays in place during the run. Incoming frame k is
    // weighted with w[k] and outgoing frame k with w[2 - k].
    const auto& w = renderer.current->window;
    std::vector<float> left, right;
    run(renderer, 12, left, right);
    // At frame 7 (= 10 - 3) the end fades out while the loop start fades in.
    const std::vector<float> want{0, 1, 2, 3, 4, 5, 6,
                                  2 * w[0] + 7 * w[2], 3 * w[1] + 8 * w[1], 4 * w[2] + 9 * w[0], 5, 6};
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(left[i], want[i], 1e-5) << i;
  }
}

// The weight of the incoming frame and the mirrored weight of the outgoing one must have squares
// that add up to 1. With a length of 1 the only weight is its own mirror, so it has to be about
// 0.7071.
TEST(SceneRendererTest, CrossfadeWeightsKeepPower) {
  for (std::size_t u : {1u, 2u, 7u, 12000u}) {
    auto player = make_bed_player(bed_of(std::vector<float>(u), std::vector<float>(u), 0, u), flat_spec(), -70.0);
    ASSERT_EQ(player->window.size(), u);
    for (std::size_t k = 0; k < u; ++k) {
      EXPECT_NEAR(player->window[k] * player->window[k] + player->window[u - 1 - k] * player->window[u - 1 - k], 1.0, 1e-6);
    }
  }
}

TEST(SceneRendererTest, DuckHoldsSevenThousandTwoHundredFramesThenReleases) {
  SceneRenderer renderer;  // the envelope runs without players
  // The frames of the changes count on the renderer's running clock, not from the start of a
  // block. The same list can therefore go to all 60 blocks, and the change at 24000 takes effect
  // in the 25th.
  const std::vector<VoiceActivityChange> changes{{0, true}, {24000, false}};
  std::vector<float> gain;
  for (std::size_t block = 0; block < 60; ++block) {
    renderer.render_block(1000, changes, kRate);
    // duck_gain holds one gain per frame of the latest block, so only its first 1000 entries
    // belong to this one.
    gain.insert(gain.end(), renderer.duck_gain.begin(), renderer.duck_gain.begin() + 1000);
  }
  EXPECT_EQ(renderer.hold_frames, 7200u);
  EXPECT_EQ(renderer.frame_clock, 60000u);
  const auto db = [&](std::size_t i) { return 20.0 * std::log10(gain[i]); };
  EXPECT_NEAR(db(23999), -8.0, 0.01);
  EXPECT_NEAR(db(24000 + 7199), -8.0, 0.01);  // held
  EXPECT_GT(db(24000 + 7201), db(24000 + 7199));
  // The release is exponential in decibels, not in linear gain: after 21600 frames, -8 dB has
  // shrunk to -8 / e, about -2.94 dB. That is frame 52800, inside the 60000 rendered.
  EXPECT_NEAR(db(24000 + 7200 + 21600), -8.0 * std::exp(-1.0), 0.05);  // one 450 ms time constant
}

// The gain must be exactly 1 here and not just close to it, both while the voice is active and
// after it ends at frame 500.
TEST(SceneRendererTest, ZeroDepthNeverDucks) {
  SceneRenderer renderer = playing(bed_of(std::vector<float>(64, 0.1f), std::vector<float>(64, 0.1f)),
                                   [] {
                                     SceneSpec s = flat_spec();
                                     s.duck.depth_db = 0.0;
                                     return s;
                                   }());
  const std::vector<VoiceActivityChange> changes{{0, true}, {500, false}};
  for (int block = 0; block < 4; ++block) {
    renderer.render_block(1024, changes, kRate);
    for (std::size_t i = 0; i < 1024; ++i) ASSERT_EQ(renderer.duck_gain[i], 1.0f);
  }
}

// The marker value 7 shows that the output buffers are not touched when there is nothing to play.
// The clock and the duck envelope advance all the same, and within 512 frames the envelope has
// fallen below -1 dB.
TEST(SceneRendererTest, WithoutPlayersTheBuffersStayButTheClockMoves) {
  SceneRenderer renderer;
  std::fill(renderer.left.begin(), renderer.left.end(), 7.0f);
  const std::vector<VoiceActivityChange> changes{{0, true}};
  EXPECT_FALSE(renderer.render_block(512, changes, kRate));
  EXPECT_EQ(renderer.left[0], 7.0f);
  EXPECT_EQ(renderer.frame_clock, 512u);
  EXPECT_LT(renderer.duck_db, -1.0f);
}

// A request for 5000 frames renders 1024 and moves the clock by 1024 only, so a caller that needs
// more must call again, as run() does.
TEST(SceneRendererTest, OverlongBlockIsCutToTheBuffers) {
  SceneRenderer renderer = playing(bed_of(std::vector<float>(64, 0.5f), std::vector<float>(64, 0.5f)), flat_spec());
  EXPECT_TRUE(renderer.render_block(5000, {}, kRate));
  EXPECT_EQ(renderer.frame_clock, SceneRenderer::kMaxBlockFrames);
  EXPECT_EQ(renderer.left.size(), SceneRenderer::kMaxBlockFrames);
}

// The return value is false as it is without players, but here the buffers are cleared: the marker
// 7 becomes 0. The counter adds up frames, not blocks, so 1024 + 100 gives 1124.
TEST(SceneRendererTest, BedAtAnotherRateIsSilentAndCounted) {
  SceneRenderer renderer = playing(bed_of(std::vector<float>(64, 0.5f), std::vector<float>(64, 0.5f), 0, 0, 44100),
                                   flat_spec());
  std::fill(renderer.left.begin(), renderer.left.end(), 7.0f);
  EXPECT_FALSE(renderer.render_block(1024, {}, kRate));
  EXPECT_FALSE(renderer.render_block(100, {}, kRate));
  EXPECT_EQ(renderer.skipped_frames, 1124u);
  EXPECT_EQ(renderer.left[0], 0.0f);
}

TEST(SceneRendererTest, SwitchesFadeAndHandPlayersBackUnfreed) {
  const std::vector<float> ones(4800, 0.1f);
  SceneRenderer renderer;
  std::vector<float> left, right;
  EXPECT_EQ(renderer.start_scene(make_bed_player(bed_of(ones, ones), flat_spec(), -70.0)), nullptr);
  // A plain pointer that identifies the first player while its ownership moves from `current` to
  // `previous` and then out to the caller.
  BedPlayer* first = renderer.current.get();
  run(renderer, 4800, left, right);
  // The fade rises in a straight line over 28800 frames, so after 4800 of them it stands at one
  // sixth.
  EXPECT_NEAR(renderer.current->fade_gain, 4800.0f / 28800.0f, 1e-4);
  EXPECT_EQ(renderer.start_scene(make_bed_player(bed_of(ones, ones), flat_spec(), -70.0)), nullptr);
  EXPECT_EQ(renderer.previous.get(), first);
  run(renderer, 2400, left, right);
  EXPECT_EQ(renderer.take_faded_previous(), nullptr);  // still fading out
  // A second switch within 0.6 s drops the bed that was still fading out.
  auto dropped = renderer.start_scene(make_bed_player(bed_of(ones, ones), flat_spec(), -70.0));
  EXPECT_EQ(dropped.get(), first);
  // Stopping works like a switch to nothing: the third player becomes the one fading out, and the
  // second, which was still fading, is handed back.
  auto stopped = renderer.stop_scene();
  EXPECT_NE(stopped, nullptr);
  run(renderer, 28800, left, right);
  // After a full fade length the third player has reached a gain of 0 and can be taken. Taking it
  // leaves the renderer with no player at all.
  auto faded = renderer.take_faded_previous();
  ASSERT_NE(faded, nullptr);
  EXPECT_EQ(faded->fade_gain, 0.0f);
  EXPECT_EQ(renderer.current, nullptr);
  EXPECT_EQ(renderer.previous, nullptr);
}

// hold_frames is read straight after start_scene, with no block in between. At the 48000 Hz of the
// block rendered before, 500 ms are 24000 frames.
TEST(SceneRendererTest, StartingASceneTakesItsDuckAtOnce) {
  SceneRenderer renderer;
  renderer.render_block(16, {}, kRate);
  SceneSpec scene_spec = flat_spec();
  scene_spec.duck.hold_ms = 500.0;
  renderer.start_scene(make_bed_player(bed_of(std::vector<float>(64), std::vector<float>(64)), scene_spec, -70.0));
  EXPECT_EQ(renderer.hold_frames, 24000u);
}

// Two starts in a row leave one bed fading out while the other fades in, so both are mixed. The
// 20480 frames rendered stay below the fade length of 28800 but pass the end of the 3000-frame
// beds several times, so looping, crossfade, dip and duck all run while allocations are counted.
TEST(SceneRendererTest, RenderBlockNeitherAllocatesNorFrees) {
  const auto tone = sine(440.0, 3000);
  SceneRenderer renderer;
  renderer.start_scene(make_bed_player(bed_of(tone, tone, 100, 500), flat_spec(3.0, 0.5), -20.0));
  renderer.start_scene(make_bed_player(bed_of(tone, tone, 0, 0), flat_spec(2.0, 1.0), -20.0));
  const std::vector<VoiceActivityChange> changes{{100, true}, {900, false}};
  // Created after the beds, players and changes, whose allocations must not be counted.
  testing::AllocationCounter counter;
  for (int block = 0; block < 20; ++block) renderer.render_block(1024, changes, kRate);
  EXPECT_EQ(counter.count(), 0u);
}

// The rain scene of the catalogue over its 48 kHz bed, with the voice active from 1 s to 2 s: the
// ducked output divided by the unducked one shows the duck alone.
TEST(SceneRendererTest, RainSceneDucksHoldsAndRecovers) {
  auto catalogue = load_builtin_scene_catalogue();
  ASSERT_TRUE(catalogue);
  // Refers into the catalogue, which has to outlive it.
  const SceneSpec& rain = catalogue->scenes[0];
  auto rendered = render_procedural_bed(rain.bed.procedural, kRate);
  ASSERT_TRUE(rendered) << rendered.error().message;
  // The spans look into the rendered vectors, so the loudness must be measured before these are
  // moved into the bed. The frame count is read first for the same reason.
  const std::span<const float> channels[] = {rendered->left, rendered->right};
  const double lufs = measure_integrated_loudness(channels, kRate);
  const std::size_t n = rendered->left.size();
  // The crossfade is a quarter of a second, 12000 frames, but at most half the bed, so that the
  // blended head and tail cannot overlap.
  auto bed = bed_of(std::move(rendered->left), std::move(rendered->right), 0, std::min<std::size_t>(kRate / 4, n / 2));

  std::vector<float> ducked_l, ducked_r, plain_l, plain_r;
  SceneRenderer ducked;
  SceneRenderer plain;
  // Both players share one bed and one measured loudness. The voice changes are the only
  // difference between the two runs.
  ducked.start_scene(make_bed_player(bed, rain, lufs));
  plain.start_scene(make_bed_player(bed, rain, lufs));
  std::vector<VoiceActivityChange> changes;
  for (std::size_t block = 0; block < 4 * kRate / 1000; ++block) {
    const std::uint64_t start = block * 1000;
    changes.clear();
    // A change is passed only with the block that contains its frame: 48000 falls in block 48 and
    // 96000 in block 96. As a block of 1000 frames fits the buffers, run() renders it in one call
    // and passes the change on once.
    if (start <= 48000 && 48000 < start + 1000) changes.push_back({48000, true});
    if (start <= 96000 && 96000 < start + 1000) changes.push_back({96000, false});
    ducked.frame_clock = plain.frame_clock = start;
    run(ducked, 1000, ducked_l, ducked_r, changes);
    run(plain, 1000, plain_l, plain_r);
  }
  // Level difference between the two runs over a stretch given in seconds. The bed's own level,
  // the fade-in and the master gain are the same in both and cancel out.
  const auto duck_db = [&](double from_s, double to_s) {
    const auto a = static_cast<std::size_t>(from_s * kRate), b = static_cast<std::size_t>(to_s * kRate);
    return rms_db(ducked_l, a, b) - rms_db(plain_l, a, b);
  };
  EXPECT_NEAR(duck_db(0.5, 0.99), 0.0, 0.01);
  EXPECT_NEAR(duck_db(1.5, 2.0), -8.0, 0.5);
  EXPECT_NEAR(duck_db(2.0, 2.15), -8.0, 0.5);                      // the hold
  EXPECT_NEAR(duck_db(2.15 + 0.45, 2.15 + 0.46), -8.0 * std::exp(-1.0), 0.3);  // one release time constant
  // The release starts at 2.15 s, so at 3.9 s about 3.9 time constants have passed and some 0.16
  // dB of the duck is left.
  EXPECT_NEAR(duck_db(3.9, 4.0), 0.0, 0.5);
  // Makes sure the undamped bed is audible, as the differences above would mean little on near
  // silence.
  EXPECT_GT(rms_db(plain_l, kRate, 2 * kRate), -60.0);
}

}  // namespace
}  // namespace kivo::dsp::scene_renderer_test
