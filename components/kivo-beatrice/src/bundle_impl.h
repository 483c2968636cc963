#pragma once
// What a loaded bundle owns besides its manifest: the three sessions and the state one stream
// carries from block to block, with the buffers the graph chain reuses.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kivo-beatrice/bundle.h"
#include "feature_state.h"
#include "kivo-core/session.h"
#include "synthesis.h"

namespace kivo::beatrice {

struct BeatriceBundle::Impl {
  Impl(core::Session phone, core::Session pitch, core::Session acoustic)
      : phone(std::move(phone)), pitch(std::move(pitch)), acoustic(std::move(acoustic)) {}

  core::Session phone;
  core::Session pitch;
  core::Session acoustic;
  FeatureState features;
  SynthState synth;

  // Graph outputs copied out for the chain, and the emitted frames handed to the synthesis.
  std::vector<float> phone_features;   // 128 x F
  std::vector<float> pitch_logits;     // 448 x F
  std::vector<float> emitted_ir;       // 512 x 4
  std::vector<float> emitted_aperiodicity;  // 240 x 4
  std::vector<float> emitted_post_filter;   // 512 x 4
  std::vector<float> emitted_pitch;    // 4
  std::vector<float> ir_window;        // 512
};

// One analysis window through the phone graph, the features, the pitch graph, the acoustic graph
// and the synthesis of frames emit_start..emit_start+3; appends what the synthesis releases to
// `out`. `reuse`: the previous call succeeded and the window has moved by exactly 640 samples.
Result<void> convert_block(BeatriceBundle& bundle, std::span<const float> window, std::int64_t speaker,
                           float formant_shift, float pitch_shift, std::uint64_t emit_start, bool reuse,
                           std::vector<float>& out);

}  // namespace kivo::beatrice
