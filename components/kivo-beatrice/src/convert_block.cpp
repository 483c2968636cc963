/*
 * Turns one analysis window into output samples by running three graphs in a chain and handing the
 * result to the synthesiser. The phone graph reads the raw window, the pitch graph reads features
 * computed from it, and the acoustic graph takes both results plus energy, speaker and shifts.
 * Stages pass their results on through vectors in the bundle's shared state, which also holds the
 * feature cache and the synthesis state carried between calls. Only four acoustic frames go to
 * synthesis, so consecutive windows must advance by four frames for the output to join up.
 */
#include <cmath>

#include <fmt/format.h>

#include "bundle_impl.h"
#include "kivo-core/tensors.h"

namespace kivo::beatrice {
namespace {

constexpr std::size_t kPhoneRows = 128;
constexpr std::size_t kPitchRows = 448;
// Four frames of 160 input samples make 640 samples, the same step that the feature cache assumes
// between two windows; changing one means changing the other.
constexpr std::size_t kEmittedFrames = 4;

std::string runtime_message(const core::RvcError& error) { return error.display(); }

// The named output as f32 values, at least `minimum` of them.
Result<std::span<const float>> output_values(const core::RunOutputs& outputs, std::string_view name,
                                             std::size_t minimum) {
  // The returned span does not own its values, so the caller copies what it keeps while `outputs`
  // is still in scope.
  const core::Value* value = outputs.find(name);
  if (value == nullptr) return fail(fmt::format("graph output \"{}\" is missing", name));
  auto view = value->read_f32();
  if (!view) return fail(fmt::format("graph output \"{}\": {}", name, runtime_message(view.error())));
  if (view->values.size() < minimum) {
    return fail(fmt::format("graph output \"{}\" has {} values, expected at least {}", name, view->values.size(),
                            minimum));
  }
  return view->values;
}

Result<core::RunOutputs> run(core::Session& session, std::span<const core::NamedValue> inputs) {
  auto outputs = session.run(inputs);
  if (!outputs) return fail(runtime_message(outputs.error()));
  return std::move(*outputs);
}

// Callers pass spans over the window or over vectors in the bundle, and none of these is modified
// while the graph that reads them runs.
Result<core::Value> borrow(std::span<const float> values, std::vector<std::int64_t> shape) {
  auto value = core::Value::borrow_f32(values, std::move(shape));
  if (!value) return fail(runtime_message(value.error()));
  return std::move(*value);
}

// Rows of an [.., rows, F] output: frames s..s+3 of each row, stored at 4 i + k.
void take_frames(std::span<const float> values, std::size_t rows, std::size_t frames, std::size_t start,
                 std::vector<float>& into) {
  // With 100 frames and start 94, row 2 and k = 1 read values[295] and write into[9]. The caller
  // must ensure that start + 4 does not exceed `frames`, or a read would run into the next row.
  into.resize(rows * kEmittedFrames);
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t k = 0; k < kEmittedFrames; ++k) into[kEmittedFrames * i + k] = values[i * frames + start + k];
  }
}

}  // namespace

Result<void> convert_block(BeatriceBundle& bundle, std::span<const float> window, std::int64_t speaker,
                           float formant_shift, float pitch_shift, std::uint64_t emit_start, bool reuse,
                           std::vector<float>& out) {
  auto& b = *bundle.impl;
  const std::uint64_t frames = bundle.manifest.frames_per_call;
  // The arguments are all checked before the first graph runs, so a rejected call leaves the cache
  // and the synthesis state as they were. With 100 frames the window must hold exactly 16000
  // samples.
  if (window.size() != frames * kFrameInputSamples) return fail("wrong block length");
  if (frames < emit_start + kEmittedFrames) return fail("invalid emission range");
  if (speaker < 0 || static_cast<std::uint64_t>(speaker) >= bundle.manifest.speaker_count) {
    return fail(fmt::format("speaker {} is out of range", speaker));
  }
  if (!std::isfinite(pitch_shift)) return fail("pitch shift must be finite");
  // NaN needs its own test because the comparison with 2 is false for it; an infinite shift is
  // caught by the comparison.
  if (std::isnan(formant_shift) || std::abs(formant_shift) > 2.0f) {
    return fail("formant shift must be in [-2, 2] semitones");
  }
  // The frame count is kept in two types: signed for tensor shapes, size_t for sizes and indexing.
  const auto f = static_cast<std::int64_t>(frames);
  const std::size_t n_frames = static_cast<std::size_t>(frames);

  // Phone graph.
  {
    auto waveform = borrow(window, {1, 1, static_cast<std::int64_t>(window.size())});
    if (!waveform) return std::unexpected(waveform.error());
    // The named inputs hold pointers to local values, so those locals must stay alive until the
    // run returns.
    const core::NamedValue inputs[] = {{"waveform", &*waveform}};
    auto outputs = run(b.phone, inputs);
    if (!outputs) return std::unexpected(outputs.error());
    const core::Value* phone = outputs->find("phone");
    if (phone == nullptr) return fail("graph output \"phone\" is missing");
    auto view = phone->read_f32();
    if (!view) return fail(runtime_message(view.error()));
    // The size must match exactly, because the whole array is later passed to the acoustic graph
    // under the shape [1, 128, frames].
    if (view->values.size() != kPhoneRows * n_frames) {
      return fail(fmt::format("phone output has {} values, expected [1, 128, {}]", view->values.size(), frames));
    }
    // Copied into the bundle because `outputs` is destroyed at the end of this block, while the
    // acoustic graph needs the values further down.
    b.phone_features.assign(view->values.begin(), view->values.end());
  }

  // Features, kept as the cache whatever happens after.
  if (!compute_features(b.features, window, reuse)) {
    return fail(fmt::format("Beatrice input length must be divisible by {}", kFrameInputSamples));
  }
  const std::span<const float> corr_diff = b.features.differences;
  const std::span<const float> energy = b.features.energies;

  // Pitch graph.
  {
    // Both inputs are laid out row by row with the frames contiguous, which is why the frame count
    // is the last dimension. For 100 frames they hold 19200 and 25600 values.
    auto instfreq = borrow(b.features.instfreq, {1, static_cast<std::int64_t>(kInstFreqRows), f});
    auto diff = borrow(corr_diff, {1, static_cast<std::int64_t>(kLags), f});
    if (!instfreq) return std::unexpected(instfreq.error());
    if (!diff) return std::unexpected(diff.error());
    const core::NamedValue inputs[] = {{"instfreq_features", &*instfreq}, {"corr_diff", &*diff}};
    auto outputs = run(b.pitch, inputs);
    if (!outputs) return std::unexpected(outputs.error());
    const core::Value* logits = outputs->find("pitch_logits");
    if (logits == nullptr) return fail("graph output \"pitch_logits\" is missing");
    auto view = logits->read_f32();
    if (!view) return fail(runtime_message(view.error()));
    if (view->values.size() != kPitchRows * n_frames) {
      return fail(fmt::format("pitch_logits output has {} values, expected [1, 448, {}]", view->values.size(), frames));
    }
    b.pitch_logits.assign(view->values.begin(), view->values.end());
  }

  // Acoustic graph, then the four emitted frames.
  {
    auto phone = borrow(b.phone_features, {1, static_cast<std::int64_t>(kPhoneRows), f});
    auto logits = borrow(b.pitch_logits, {1, static_cast<std::int64_t>(kPitchRows), f});
    auto energies = borrow(energy, {1, 1, f});
    // The speaker and the two shifts apply to the whole window, so each goes in as a single value
    // of shape [1].
    auto speaker_id = core::Value::i64({speaker}, {1});
    auto formant = core::Value::f32({formant_shift}, {1});
    auto pitch = core::Value::f32({pitch_shift}, {1});
    if (!phone) return std::unexpected(phone.error());
    if (!logits) return std::unexpected(logits.error());
    if (!energies) return std::unexpected(energies.error());
    if (!speaker_id) return fail(runtime_message(speaker_id.error()));
    if (!formant) return fail(runtime_message(formant.error()));
    if (!pitch) return fail(runtime_message(pitch.error()));
    const core::NamedValue inputs[] = {{"phone", &*phone},
                                       {"pitch_logits", &*logits},
                                       {"energy", &*energies},
                                       {"speaker_id", &*speaker_id},
                                       {"formant_shift_semitones", &*formant},
                                       {"pitch_semitones", &*pitch}};
    auto outputs = run(b.acoustic, inputs);
    if (!outputs) return std::unexpected(outputs.error());
    // Minimum sizes are enough here, unlike for the phone and pitch outputs, since only selected
    // frames are read. rows * frames values are what keeps the indexing in take_frames within
    // bounds.
    auto pitch_hz = output_values(*outputs, "pitch_hz", n_frames);
    if (!pitch_hz) return std::unexpected(pitch_hz.error());
    auto ir = output_values(*outputs, "impulse_response", kIrRows * n_frames);
    if (!ir) return std::unexpected(ir.error());
    auto aperiodicity = output_values(*outputs, "aperiodicity", kAperiodicityRows * n_frames);
    if (!aperiodicity) return std::unexpected(aperiodicity.error());
    auto post_filter = output_values(*outputs, "post_filter", kPostFilterRows * n_frames);
    if (!post_filter) return std::unexpected(post_filter.error());
    // No minimum is set because synthesize_frames itself insists on exactly 512 values.
    auto ir_window = output_values(*outputs, "impulse_response_window", 0);
    if (!ir_window) return std::unexpected(ir_window.error());

    const std::size_t s = static_cast<std::size_t>(emit_start);
    // Pitch has a single row, so its four frames are one contiguous range and need no take_frames.
    b.emitted_pitch.assign(pitch_hz->begin() + static_cast<std::ptrdiff_t>(s),
                           pitch_hz->begin() + static_cast<std::ptrdiff_t>(s + kEmittedFrames));
    take_frames(*ir, kIrRows, n_frames, s, b.emitted_ir);
    take_frames(*aperiodicity, kAperiodicityRows, n_frames, s, b.emitted_aperiodicity);
    take_frames(*post_filter, kPostFilterRows, n_frames, s, b.emitted_post_filter);
    b.ir_window.assign(ir_window->begin(), ir_window->end());
  }
  // Synthesis comes last, so an error in any graph leaves pulse phase, tails and noise untouched
  // and the window can be tried again. Samples are appended to `out`: 840 from the first call on a
  // fresh state, 960 from later ones.
  return synthesize_frames(b.synth, b.emitted_ir, b.emitted_aperiodicity, b.emitted_post_filter, b.emitted_pitch,
                           b.ir_window, kEmittedFrames, out);
}

}  // namespace kivo::beatrice
