#pragma once
// The loop player source ("loop_player"): plays a carrier recording section by section as the
// graph's signal, steered by the speaker's phrasing. An onset after a long silence restarts the
// loop at the chosen section; in "advance" 1 an onset after a pause moves to the next section; in
// "advance" 0 the sections follow each other by their length; in 2 the section loops. Every change
// of position crossfades with an equal-power curve. Without a carrier (none named, or the named one
// unavailable) a soft minor triad of detuned band-limited sawtooths plays instead.
//
//   auto player = kivo::dsp::create_source("loop_player");
//   player->set_params(Value{{"asset", "chords-am"}, {"advance", 1}});   // loads the carrier here
//   player->process(block, 48000);
//
// Onsets come from the graph's voice starts when the graph hands a context for the block, else
// from the player's own level detector. The carrier is loaded only in `set_params` and
// `set_sample_rate` (both off the audio thread; they may wait on the carrier registry's lock); a
// block at another rate plays the held carrier through the rate ratio. `process`, `reset`,
// `set_param` and `set_graph_context` neither allocate nor lock, and never drop the last reference
// to a carrier.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "helpers/enabled_flag.h"
#include "kivo-dsp/carrier_assets.h"

namespace kivo::dsp {

struct LoopPlayerParams {
  std::string asset;  // carrier id, empty for the procedural triad
  float gain_db = 0.0f;
  float advance = 0.0f;  // rounded: 0 by length, 1 on onsets after pauses, 2 the section loops
  float sync = 1.0f;
  float resync_ms = 1500.0f;
  float pause_ms = 200.0f;
  float crossfade_ms = 40.0f;
  float section = 0.0f;
  float fallback_hz = 110.0f;
};

class LoopPlayer final : public EffectWithEnabledFlag {
 public:
  LoopPlayer() noexcept;

  void process(std::span<float> samples, std::uint32_t sample_rate) noexcept override;
  std::string_view type_id() const noexcept override { return "loop_player"; }
  std::string_view display_name() const noexcept override { return "Loop player (carrier asset)"; }
  base::json::Value params() const override;
  base::Result<void> set_params(base::json::Value value) override;
  void reset() noexcept override;
  void set_sample_rate(std::uint32_t sample_rate) override;
  bool needs_rate_rebuild(std::uint32_t sample_rate) const noexcept override;
  bool is_source() const noexcept override { return true; }
  std::span<const ParamDescriptor> param_descriptors() const noexcept override;
  bool set_param(std::string_view key, float value) noexcept override;
  bool wants_graph_context() const noexcept override { return true; }
  void set_graph_context(const GraphContext& context) noexcept override;

  // The section the active reader plays, and whether a carrier is held.
  std::uint64_t section_for_testing() const noexcept { return readers_[active_].section; }
  bool has_asset_for_testing() const noexcept { return asset_ != nullptr; }
  double position_for_testing() const noexcept { return readers_[active_].position; }

 private:
  struct Reader {
    double position = 0.0;
    std::uint64_t section = 0;
    std::uint64_t played = 0;
  };
  enum class LoadState : std::uint8_t { kNone, kLoaded, kFailed };

  void derive(float sample_rate) noexcept;
  void switch_to(std::uint64_t section) noexcept;
  void handle_onset(std::uint64_t gap, std::uint64_t chosen, std::uint64_t mode, std::uint32_t resync,
                    std::uint32_t pause) noexcept;
  bool detect_onset(float x, std::uint32_t& gap) noexcept;
  float read(Reader& reader, double ratio) const noexcept;
  float fallback() noexcept;

  LoopPlayerParams params_;
  std::shared_ptr<const CarrierAsset> asset_;
  LoadState load_state_ = LoadState::kNone;
  std::array<Reader, 2> readers_{};
  std::size_t active_ = 0;
  float crossfade_ = 1.0f;
  float crossfade_step_ = 0.0f;
  float gain_ = 1.0f;
  float gain_target_ = 1.0f;
  float gain_coefficient_ = 0.0f;

  float envelope_ = 0.0f;
  float rise_ = 0.0f;
  float fall_ = 0.0f;
  float peak_db_ = -60.0f;
  float peak_fall_ = 0.0f;
  bool gate_open_ = false;
  std::uint32_t closed_run_ = 2147483647u;

  std::array<GraphContext::VoiceStart, GraphContext::kMaxEvents> onsets_{};
  std::size_t onset_count_ = 0;
  bool onsets_pending_ = false;
  bool restart_pending_ = true;
  bool onset_seen_ = false;

  std::array<float, 9> fallback_phases_{0.0f, 0.137f, 0.274f, 0.411f, 0.548f, 0.685f, 0.822f, 0.959f, 0.096f};
  std::uint32_t sample_rate_ = 48000;
  float rate_ = 48000.0f;
};

}  // namespace kivo::dsp
