#pragma once
// Levels on the cable of the private PulseAudio server (scripts/pulse-test-daemon), for the tests
// that drive the live voice from outside and listen to what it plays: the level a test tone into
// the microphone comes out at, and the loudest stretch of a recording.
//
//   const double full_db = testing::cable_tone_level_db(*pulse);   // -13.5 dBFS through unity gain
//   EXPECT_GT(testing::loudest_db(recorder->samples()), -30.0);
//
// Main thread (GTK's): the wait pumps the main loop, so that the page's commands go on meanwhile.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/context/tests/window_harness.h"
#include "app/tests/pulse_test_server.h"
#include "kivo-base/audio_device.h"
#include "kivo-audio/device_selection.h"
#include "support/signal_io.h"
#include "support/tone_measure.h"

namespace kivo::app::testing {

// The level in dB on `monitor` (the monitor source of the cable or of the headphones) during a 2 s
// tone of 1 kHz at -13.5 dBFS played into the mic; -200 when a device or a stream is missing (a
// test failure too) or the source stayed silent. Over the middle second, the median of 20 ms
// windows, each measured over its whole cycles: a fragment the loaded machine drops or a gap it
// plays moves neither.
inline double tone_level_db(base::audio::AudioHost& pulse, const char* monitor) {
  auto mic = audio::find_audio_device(pulse, kMicSink, false);
  auto cable = audio::find_audio_device(pulse, monitor, true);
  EXPECT_TRUE(mic && cable);
  if (!mic || !cable) return -200.0;
  auto recorder = audio::testing::SignalRecorder::start(*cable, 3 * 48000, 0);
  EXPECT_TRUE(recorder.has_value());
  if (!recorder) return -200.0;
  auto player = audio::testing::SignalPlayer::start(*mic, sine(1000.0, 2.0, 0.3f));
  EXPECT_TRUE(player.has_value());
  if (!player) return -200.0;
  EXPECT_TRUE(context::testing::pump_until(
      [&] { return player->finished() && recorder->recorded_frames() >= 5 * 48000 / 2; }, std::chrono::seconds(20)));
  const double rms = audio::testing::median_over_windows(recorder->samples(), 48000, 2 * 48000, 960, 48000).rms;
  return rms > 0.0 ? audio::testing::to_db(rms) : -200.0;
}

// The same on the cable.
inline double cable_tone_level_db(base::audio::AudioHost& pulse) { return tone_level_db(pulse, kCableMonitor); }

// The loudest 100 ms of `samples`.
inline double loudest_db(const std::vector<float>& samples) {
  double loudest = -200.0;
  for (std::size_t at = 0; at + 4800 <= samples.size(); at += 4800) loudest = std::max(loudest, rms_db(samples, at, at + 4800));
  return loudest;
}

}  // namespace kivo::app::testing
