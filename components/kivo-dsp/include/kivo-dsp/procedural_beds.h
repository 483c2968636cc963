#pragma once
// The nine procedural scene beds: deterministic 24-second stereo loops ("rain", "wind", "cave",
// "ocean", "forest", "fireplace", "space_hum", "room_tone", "city_night") that a scene plays when it
// has no recorded bed.
//
//   auto bed = kivo::dsp::render_procedural_bed("rain", 48000);
//   if (!bed) return fail(bed.error().message);   // "unknown procedural bed 'snow'"
//
// Every random stream has a fixed seed, so a name and rate always give the same samples. Each bed
// is built as mid and side, the side set 7.535 dB below the mid, then brought to -24 LUFS
// (ITU-R BS.1770) with up to four passes of a tanh soft clip (ceiling 0.4014) while its peak
// exceeds 0.446. Offline work on whole buffers (about 9 MB at 48 kHz): call it off the audio
// thread. Pure; any thread.

#include <cstdint>
#include <string_view>
#include <vector>

#include "kivo-base/error.h"

namespace kivo::dsp {

struct StereoBed {
  std::vector<float> left;
  std::vector<float> right;
};

// The bed `name` (exact, case-sensitive) at `rate` Hz: 24 x rate samples per channel (computed in
// f32, truncated). Failures: "unknown procedural bed '<name>'", and for a rate outside
// 8000..192000 "bed 'procedural:<name>': unsupported rate <rate>", both before rendering.
base::Result<StereoBed> render_procedural_bed(std::string_view name, std::uint32_t rate);

}  // namespace kivo::dsp
