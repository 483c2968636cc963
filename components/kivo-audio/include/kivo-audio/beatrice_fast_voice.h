#pragma once
// The engine's fast voice over a loaded Beatrice voice: what the session's fast-voice slot holds
// once a voice in that format is active.
//
//   auto voice = kivo::beatrice::BeatriceVoice::open(std::move(*bundle), speaker, 0.0f);
//   *slot.lock() = std::make_unique<BeatriceFastVoice>(std::move(*voice), "jett");
//
// A conversion failure is reported with the runtime's plain text (its cause left out). Used under
// the slot's lock, one thread at a time.

#include <string>

#include "kivo-beatrice/voice.h"
#include "kivo-audio/conversion_services.h"

namespace kivo::audio {

class BeatriceFastVoice final : public FastVoice {
 public:
  BeatriceFastVoice(beatrice::BeatriceVoice voice, std::string voice_id)
      : voice_(std::move(voice)), voice_id_(std::move(voice_id)) {}

  void set_pitch_shift(float semitones) override { voice_.pitch_shift = semitones; }
  void set_formant_shift(float shift) override { voice_.formant_shift = shift; }
  std::expected<void, std::string> process(std::span<const float> samples, std::vector<float>& out) override {
    auto done = voice_.process(samples, out);
    if (!done) return std::unexpected(done.error().display());
    return {};
  }

  const std::string& voice_id() const { return voice_id_; }
  beatrice::BeatriceVoice& voice() { return voice_; }

 private:
  beatrice::BeatriceVoice voice_;
  std::string voice_id_;
};

}  // namespace kivo::audio
