#pragma once
// The stereo output of a voice: the settings a preset, the A/B slot B or a lab preview asks for,
// and the cells through which the voice in force hands them to the audio threads, which read them
// each block.

#include <cstdint>

#include "app/voice_setup/app_state/cells_and_locks.h"

namespace kivo::app {

struct StereoSettings {
  float delay_ms = 15.0f;
  float width = 1.0f;
  bool enabled = false;
};

struct StereoOutputCells {
  Cell<bool> enabled;
  Cell<std::uint64_t> delay_tenths_ms;  // a delay in ms clamped to 5 ... 30, times 10
  Cell<std::uint64_t> width_percent;    // a width clamped to 0 ... 1, times 100
};

}  // namespace kivo::app
