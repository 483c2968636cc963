#pragma once
// A scene's bed made ready for one output rate: rendered, measured, and turned into a player that
// starts at the scene's own point of the loop and plays at the loudness the scene asks for.
//
//   auto bed = prepare_scene_bed("rain", 48000, dsp::render_procedural_bed);
//   if (!bed) log(bed.error().text());
//   auto player = make_scene_player(*bed, rain_spec);   // install it in the output's scene route
//
// Offline work on whole 24-second buffers (about 9 MB at 48 kHz): the worker's, never the audio
// thread's. Pure apart from the renderer it is given; any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kivo-base/error.h"
#include "kivo-dsp/procedural_beds.h"
#include "kivo-dsp/scene_catalogue.h"
#include "kivo-dsp/scene_renderer.h"

namespace kivo::app {

using BedRenderer = std::function<base::Result<dsp::StereoBed>(std::string_view name, std::uint32_t rate)>;

// A rendered bed, shared between the worker's cache and the players made from it.
struct PreparedBed {
  std::string id;                              // "procedural:" + the bed name
  std::shared_ptr<const dsp::SceneBed> bed;    // loop start 0, crossfade min(frames / 2, floor(rate / 4))
  double level_lufs = 0.0;                     // integrated loudness of the whole bed
};

// Renders `name` at `rate` Hz. Fails with the renderer's text, "bed '<id>': non-finite samples",
// or "bed '<id>': channels must be non-empty and equal length".
base::Result<PreparedBed> prepare_scene_bed(std::string_view name, std::uint32_t rate, const BedRenderer& render);

// Loudness (LUFS) of the first min(frames, 10 x rate) frames as the output will shape them: width
// applied to the side, each channel through the presence dip (a peaking filter at
// min(0.45 x rate, 2500) Hz, Q 0.8, -presence_dip_db dB; Audio EQ Cookbook, direct form I). The
// bed's own level when the measurement is not above -69.
double preview_scene_loudness(const PreparedBed& bed, const dsp::SceneSpec& scene);

// The linear gain that brings the previewed scene to -18 + level_lu LUFS.
double scene_calibration_gain(const dsp::SceneSpec& scene, double measured_lufs);

// Where a scene starts in its bed: a 31-based hash of its id bytes, folded into half the loop and
// kept clear of the final crossfade; two scenes on one bed thus start apart.
std::uint64_t scene_start_frame(std::string_view scene_id, const dsp::SceneBed& bed);

// A player for `scene` on `bed`: the route's crossfade window, the start frame above and the
// calibration gain as its level. Allocates.
std::unique_ptr<dsp::BedPlayer> make_scene_player(const PreparedBed& bed, const dsp::SceneSpec& scene);

}  // namespace kivo::app
