/*
 * Converts one block with the voice held in the context's slot and passes the result to the output
 * step. Input preparation comes first and may yield nothing, which ends the call without an error.
 * The mixed path hands the converted floats on as they are, while the other path takes them
 * through 16-bit samples and can run the inline effect chain on them. A failed conversion returns
 * before the success counters change.
 */
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "kivo-audio/realtime_streams.h"
#include "kivo-audio/rvc_block.h"

namespace kivo::audio {

namespace {

constexpr std::uint32_t kFastVoiceOutputRate = 24000;

AudioError fast_voice_failure(const std::string& text, std::size_t input_samples, std::int32_t pitch) {
  return AudioError::Conversion{"native streaming inference",
                                fmt::format("{} (input: {} samples, pitch: {})", text, input_samples, pitch)};
}

// Called right after a conversion, so the recorded time includes the wait for the voice lock but
// no input preparation or effects.
void count_success(RvcBlockContext& context, base::Clock::MonotonicTime started) {
  record_fast_voice_speed(std::chrono::duration_cast<std::chrono::microseconds>(
      context.state->clock->now_monotonic() - started));
  if (context.consecutive_errors != nullptr) *context.consecutive_errors = 0;
  if (context.conversions_ok) context.conversions_ok->fetch_add(1);
}

}  // namespace

std::expected<BlockOutcome, AudioError> process_fast_voice_block(RvcBlockContext& context) {
  RealtimeState& state = *context.state;
  auto prepared = prepare_fast_voice_input(state, context.block, context.marker);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  if (!*prepared) return BlockOutcome{.delivered = false};
  const FastVoiceInput& input = **prepared;
  const base::Clock::MonotonicTime started = state.clock->now_monotonic();
  const float formant =
      context.formant_hundredths ? static_cast<float>(context.formant_hundredths->load()) / 100.0f : 0.0f;
  // Stands in when the context has no slot, so that both paths below can lock one without a null
  // test.
  FastVoiceSlot empty_slot;
  FastVoiceSlot& slot = context.fast_voice_slot ? *context.fast_voice_slot : empty_slot;

  std::vector<float> output;
  if (context.mixed_path) {
    std::expected<void, std::string> converted;
    {
      auto voice = slot.lock();
      converted = validate_voice_shift(voice->get(), input.samples, static_cast<float>(input.pitch_semitones), formant, output);
    }
    if (!converted) return std::unexpected(fast_voice_failure(converted.error(), input.samples.size(), input.pitch_semitones));
    count_success(context, started);
    return process_fast_voice_output_block(state, output, input);
  }

  std::vector<std::int16_t> pcm;
  {
    // This lock lasts through the effect chain; the mixed path releases its own before counting.
    auto voice = slot.lock();
    auto converted = validate_voice_shift(voice->get(), input.samples, static_cast<float>(input.pitch_semitones), formant, output);
    if (!converted) return std::unexpected(fast_voice_failure(converted.error(), input.samples.size(), input.pitch_semitones));
    floats_to_pcm16(output, pcm);
    count_success(context, started);
    if (context.effect_switch) {
      pcm16_to_floats(pcm, output);
      run_inline_effect_chain(context, output, kFastVoiceOutputRate);
      floats_to_pcm16(output, pcm);
    }
  }
  // Read back even without effects, so this path has 16-bit range and precision: 1.5 is clamped to
  // 32767 and returns as about 0.99997.
  pcm16_to_floats(pcm, output);
  return process_fast_voice_output_block(state, output, input);
}

}  // namespace kivo::audio
