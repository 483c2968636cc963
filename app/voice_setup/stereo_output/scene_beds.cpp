/*
 * Renders a scene's bed, checks and measures it, and builds players from the result. The bed's
 * samples are measured once as a whole; a player then gets its level from a second measurement of
 * the opening seconds, shaped by the scene's width and presence dip. That second figure sets the
 * gain, and a hash of the scene id sets the start frame. The functions keep no state between
 * calls.
 */
#include "app/voice_setup/stereo_output/scene_beds.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <span>
#include <utility>
#include <vector>

#include "kivo-dsp/loudness.h"

namespace kivo::app {
namespace {

constexpr double kNoLevelLufs = -69.0;
constexpr double kSceneTargetOffsetLu = -18.0;
constexpr double kPresenceQ = 0.8;
constexpr double kPresenceMaxHz = 2500.0;
constexpr std::uint32_t kPreviewSeconds = 10;

// Audio EQ Cookbook peaking equaliser, direct form I, in double precision.
class Peaking {
 public:
  // `a` is the square root of the linear gain at f0: -6 dB gives about 0.708, and the response at
  // f0 is a * a, about 0.501. With 0 dB, `a` is 1, the two halves of the filter cancel and the
  // signal passes unchanged.
  Peaking(double rate, double f0, double q, double gain_db) {
    const double a = std::pow(10.0, gain_db / 40.0);
    const double w0 = 2.0 * std::numbers::pi * f0 / rate;
    const double alpha = std::sin(w0) / (2.0 * q);
    const double a0 = 1.0 + alpha / a;
    b0_ = (1.0 + alpha * a) / a0;
    b1_ = -2.0 * std::cos(w0) / a0;
    b2_ = (1.0 - alpha * a) / a0;
    a1_ = b1_;
    a2_ = (1.0 - alpha / a) / a0;
  }
  double step(double x) {
    const double y = b0_ * x + b1_ * x1_ + b2_ * x2_ - a1_ * y1_ - a2_ * y2_;
    x2_ = x1_;
    x1_ = x;
    y2_ = y1_;
    y1_ = y;
    return y;
  }

 private:
  double b0_, b1_, b2_, a1_, a2_;
  double x1_ = 0.0, x2_ = 0.0, y1_ = 0.0, y2_ = 0.0;
};

double loudness_of(std::span<const float> left, std::span<const float> right, std::uint32_t rate) {
  const std::array<std::span<const float>, 2> channels{left, right};
  return dsp::measure_integrated_loudness(channels, rate);
}

}  // namespace

base::Result<PreparedBed> prepare_scene_bed(std::string_view name, std::uint32_t rate, const BedRenderer& render) {
  const std::string id = "procedural:" + std::string(name);
  auto rendered = render(name, rate);
  if (!rendered) return std::unexpected(std::move(rendered.error()));
  dsp::StereoBed& stereo = *rendered;
  // Checked before anything is measured or stored, since later code reads both channels up to the
  // left channel's length.
  if (stereo.left.empty() || stereo.left.size() != stereo.right.size()) {
    return base::fail("bed '" + id + "': channels must be non-empty and equal length");
  }
  const auto finite = [](float x) { return std::isfinite(x); };
  if (!std::all_of(stereo.left.begin(), stereo.left.end(), finite) ||
      !std::all_of(stereo.right.begin(), stereo.right.end(), finite)) {
    return base::fail("bed '" + id + "': non-finite samples");
  }
  auto bed = std::make_shared<dsp::SceneBed>();
  bed->frame_count = stereo.left.size();
  bed->loop_start = 0;
  // At 48000 Hz this is 12000 frames; a bed of only 1000 frames gets 500, so the fade never covers
  // more than half of it.
  bed->crossfade = std::min<std::size_t>(bed->frame_count / 2, rate / 4);
  bed->rate = rate;
  PreparedBed prepared;
  prepared.id = id;
  // Measured before the channels are moved out of `stereo` below.
  prepared.level_lufs = loudness_of(stereo.left, stereo.right, rate);
  bed->left = std::move(stereo.left);
  bed->right = std::move(stereo.right);
  prepared.bed = std::move(bed);
  return prepared;
}

double preview_scene_loudness(const PreparedBed& prepared, const dsp::SceneSpec& scene) {
  const dsp::SceneBed& bed = *prepared.bed;
  const std::size_t frames = std::min<std::size_t>(bed.frame_count, std::size_t{kPreviewSeconds} * bed.rate);
  const double rate = bed.rate;
  // The 0.45 factor keeps the centre under half the sample rate. It takes over below about 5556
  // Hz; at 48000 Hz the centre is 2500.
  const double f0 = std::min(0.45 * rate, kPresenceMaxHz);
  Peaking eq_left(rate, f0, kPresenceQ, -scene.presence_dip_db);
  Peaking eq_right(rate, f0, kPresenceQ, -scene.presence_dip_db);
  std::vector<float> left(frames);
  std::vector<float> right(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const double mid = (static_cast<double>(bed.left[i]) + bed.right[i]) / 2.0;
    // Width 1 gives back the original left and right, and width 0 leaves the mid alone in both
    // channels.
    const double side = (static_cast<double>(bed.left[i]) - bed.right[i]) / 2.0 * scene.width;
    left[i] = static_cast<float>(eq_left.step(mid + side));
    right[i] = static_cast<float>(eq_right.step(mid - side));
  }
  const double measured = loudness_of(left, right, bed.rate);
  // A NaN measurement also fails this comparison and falls back to the whole bed's level.
  return measured > kNoLevelLufs ? measured : prepared.level_lufs;
}

double scene_calibration_gain(const dsp::SceneSpec& scene, double measured_lufs) {
  // With level_lu 0 the target is -18, so a scene measured at -24 gets +6 dB, a factor of about 2.
  return std::pow(10.0, (scene.level_lu + kSceneTargetOffsetLu - measured_lufs) / 20.0);
}

std::uint64_t scene_start_frame(std::string_view scene_id, const dsp::SceneBed& bed) {
  std::uint64_t h = 0;
  // Unsigned arithmetic wraps on long ids. The bytes "ab" give 97 * 31 + 98 = 3105.
  for (unsigned char b : scene_id) h = h * 31 + b;
  const std::uint64_t frames = bed.frame_count;
  const std::uint64_t loop_start = bed.loop_start;
  // At least 1, because the modulo below would otherwise divide by zero on a tiny bed. The
  // subtraction needs loop_start to be no greater than the frame count. With 1000 frames and loop
  // start 0 the span is 500, and 3105 lands on frame 105.
  const std::uint64_t span = std::max<std::uint64_t>((frames - loop_start) / 2, 1);
  const std::uint64_t last = frames > bed.crossfade + 1 ? frames - bed.crossfade - 1 : 0;
  return std::min(loop_start + h % span, last);
}

std::unique_ptr<dsp::BedPlayer> make_scene_player(const PreparedBed& bed, const dsp::SceneSpec& scene) {
  auto player = dsp::make_bed_player(bed.bed, scene, bed.level_lufs);
  // The position and level set here replace whatever the new player started with.
  player->position = scene_start_frame(scene.id, *bed.bed);
  player->level = static_cast<float>(scene_calibration_gain(scene, preview_scene_loudness(bed, scene)));
  return player;
}

}  // namespace kivo::app
