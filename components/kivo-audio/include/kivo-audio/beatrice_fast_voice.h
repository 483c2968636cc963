#pragma once
// The engine's fast voice over a loaded Beatrice voice: what the session's fast-voice slot holds
// once a voice in that format is active.
//
//   auto voice = kivo::beatrice::BeatriceVoice::open(std::move(*bundle), speaker, 0.0f);
//   *slot.lock() = std::make_unique<BeatriceFastVoice>(std::move(*voice), "jett");
//
// A conversion failure is reported with the runtime's plain text (its cause left out). Used under
// the slot's lock, one thread at a time.
//
// The engine hands the voice whole blocks of one hop (40 ms), and the voice's first window runs
// only once 960 samples have come: fed block by block, each window would then wait for the first
// 320 samples of the block after its own, a whole block later, and every block would sound 20 ms
// later than the window's own lookahead needs. A voice whose first input is whole hops is
// therefore led in with those 320 samples of silence once: each window is then complete with its
// block.

#include <array>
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
    if (!led_ && !samples.empty()) {
      led_ = true;
      if (samples.size() % beatrice::BeatriceVoice::kHopSamples == 0) {
        if (auto led = voice_.process(kLead, out); !led) return std::unexpected(led.error().display());
      }
    }
    auto done = voice_.process(samples, out);
    if (!done) return std::unexpected(done.error().display());
    return {};
  }

  const std::string& voice_id() const { return voice_id_; }
  beatrice::BeatriceVoice& voice() { return voice_; }

 private:
  static constexpr std::array<float, beatrice::BeatriceVoice::kFirstBlockSamples - beatrice::BeatriceVoice::kHopSamples>
      kLead{};

  beatrice::BeatriceVoice voice_;
  std::string voice_id_;
  bool led_ = false;
};

}  // namespace kivo::audio
