#pragma once
// A loaded fast voice ready for live use: push 16 kHz mono input in blocks of any size and
// receive 24 kHz output.
//
//   auto voice = kivo::beatrice::BeatriceVoice::open(std::move(*bundle), /*speaker=*/1, /*pitch=*/0.0f);
//   voice->pitch_shift = 12.0f;               // read at the start of every block
//   std::vector<float> out;
//   if (auto done = voice->process(in, out); !done) log(done.error().display());
//
// The graphs see a window of F = frames_per_call frames of 160 samples and advance by 640 samples
// (40 ms) per block; the first block runs once 960 samples have arrived and releases 840 samples,
// every later one 960. A block that fails keeps its input queued (at most the queue's F·320
// samples, the newest kept), so the next call retries it with the new input added.
//
// One thread at a time; `process` blocks for the three graph runs. Once warm (buffers grown to the
// block sizes in use) a block allocates nothing of ours; the inference runtime allocates its own.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kivo-beatrice/bundle.h"
#include "kivo-beatrice/error.h"

namespace kivo::beatrice {

class BeatriceVoice {
 public:
  static constexpr std::size_t kHopSamples = 640;         // four frames, 40 ms at 16 kHz
  static constexpr std::size_t kFirstBlockSamples = 960;  // the first block runs once this much has arrived

  // Fails with "speaker is out of range" for a speaker below 0 or not below the manifest's count.
  static Result<BeatriceVoice> open(BeatriceBundle bundle, std::int64_t speaker, float pitch_shift);

  // Empties `output`, then converts every complete block the queued input allows.
  Result<void> process(std::span<const float> input, std::vector<float>& output);

  float pitch_shift = 0.0f;    // semitones, any finite value
  float formant_shift = 0.0f;  // semitones, [-2, 2]

  std::int64_t speaker() const { return speaker_; }
  const BeatriceBundle& bundle() const { return bundle_; }
  std::size_t queued_samples() const { return queue_.size(); }

 private:
  BeatriceVoice(BeatriceBundle bundle, std::int64_t speaker, float pitch_shift);

  BeatriceBundle bundle_;
  std::vector<float> queue_;          // 16 kHz samples in arrival order
  std::vector<double> timings_ms_;    // the last 512 block durations
  std::vector<float> block_;
  std::int64_t speaker_ = 0;
  std::size_t timing_position_ = 0;
  bool continuous_ = false;
};

}  // namespace kivo::beatrice
