#pragma once
// The song source ("song"): performs one layer of a prepared song (chords, bass, lead, pulse or
// noise) on a twelve-voice synthesizer, steered by the speaker's voice. The song runs freely
// ("advance" 0), only while the voice is heard (1), or one musical step per syllable (2); a pause
// of at least "restart_ms" restarts it; a groove hold ("hold_ms") keeps it running through short
// breaks after the speaker was voiced. Transposition, tempo and level also move live.
//
//   auto song = kivo::dsp::create_source("song");
//   song->set_params(Value{{"songs", {"night-drive"}}, {"layer", "chords"}, {"advance", 0}});
//   song->set_graph_context(context);   // optional: syllable onsets and voicing from the graph
//   song->process(block, 48000);
//
// The playlist resolves its ids against the process-wide song library in `set_params` only (an id
// the library does not hold plays the built-in fallback song); it is an immutable shared list
// replaced off the audio thread. Without a graph context the source runs its own syllable detector
// and voice gate on the input block, which it then overwrites.
//
// `process`, `reset`, `set_param`, `set_graph_context` and `sounding_notes` neither allocate nor
// lock; `set_params` allocates and takes the song library's lock.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/enabled_flag.h"
#include "helpers/xorshift.h"
#include "pitch/pitch_follower.h"
#include "kivo-dsp/song.h"
#include "sources/song/source/song_voices.h"

namespace kivo::dsp {

struct SongParams {
  std::vector<std::string> songs;
  float song = 0.0f;
  float variation = 0.0f;
  std::string layer = "lead";
  std::string timbre;
  float advance = 2.0f;
  float restart_ms = 1500.0f;
  float transpose = 0.0f;
  float octave = 0.0f;
  float tempo_scale = 1.0f;
  float gain_db = 0.0f;
  float hold_ms = 0.0f;
};

using SongPlaylist = std::vector<std::shared_ptr<const PreparedSong>>;

class SongSource final : public EffectWithEnabledFlag {
 public:
  SongSource();

  void process(std::span<float> samples, std::uint32_t sample_rate) noexcept override;
  std::string_view type_id() const noexcept override { return "song"; }
  std::string_view display_name() const noexcept override { return "Song (procedural)"; }
  base::json::Value params() const override;
  base::Result<void> set_params(base::json::Value value) override;
  void reset() noexcept override;
  bool is_source() const noexcept override { return true; }
  std::span<const ParamDescriptor> param_descriptors() const noexcept override;
  bool set_param(std::string_view key, float value) noexcept override;
  bool wants_graph_context() const noexcept override { return true; }
  void set_graph_context(const GraphContext& context) noexcept override;
  // The sounding voices' pitches with the smoothed pitch offset (MIDI numbers); none on "noise".
  std::size_t sounding_notes(std::span<float> out) noexcept override;

  // Recomputes everything that depends on the rate; `process` calls it when the rate changes.
  void prepare_for_rate(std::uint32_t sample_rate) noexcept;

  const song::SongVoices& voices_for_testing() const noexcept { return voices_; }
  double position_for_testing() const noexcept { return cursor_.position; }
  float pitch_offset_target_for_testing() const noexcept { return pitch_offset_target_; }
  const SongPlaylist& playlist_for_testing() const noexcept { return *playlist_; }
  bool has_tracker_for_testing() const noexcept { return follower_.tracker() != nullptr; }
  bool reselect_pending_for_testing() const noexcept { return reselect_; }
  std::uint64_t step_index_for_testing() const noexcept { return step_index_; }
  std::uint8_t timbre_for_testing() const noexcept { return loaded_timbre_; }

 private:
  struct SyllableDetector {
    float envelope = 0.0f;
    float peak_db = -60.0f;
    float minimum_db = -120.0f;
    float maximum_db = -120.0f;
    std::uint32_t since_onset = 2147483647u;
    std::uint32_t silence_run = 2147483647u;
    std::uint32_t pause = 2147483647u;
    bool armed = true;
    bool previous_sound = false;
  };
  struct VoiceGate {
    float envelope = 0.0f;
    float peak_db = -60.0f;
    bool open = false;
    std::uint32_t closed_run = 2147483647u;
    std::uint32_t hangover = 0;
  };

  void derive() noexcept;
  void load_timbre(std::uint8_t timbre) noexcept;
  bool detect_syllable(float x, std::uint32_t& pause) noexcept;
  void run_gate(float x) noexcept;
  bool groove_hold(std::uint64_t block_length) noexcept;
  void select(const PreparedVariation& variation, std::uint8_t timbre) noexcept;
  void change_variation(const PreparedVariation& variation, std::uint8_t timbre, std::uint64_t mode) noexcept;
  song::LayerContext layer_context(const PreparedVariation& variation, std::uint64_t mode) const noexcept;
  song::VoicePool pool() noexcept { return {voices_, serial_}; }
  void start_step(const PreparedVariation& variation, std::uint64_t mode, std::uint64_t step) noexcept;
  void realise_hit(const PreparedVariation& variation, const PatternHit& hit) noexcept;
  float synthesize() noexcept;

  SongParams params_;
  std::shared_ptr<const SongPlaylist> playlist_;
  std::size_t layer_index_ = 2;
  std::uint8_t timbre_override_ = 255;

  float pitch_offset_target_ = 0.0f;
  float gain_target_ = 1.0f;
  std::uint32_t hold_length_ = 0;
  std::uint32_t hold_release_ = 1;
  std::uint32_t voiced_minimum_ = 1;

  std::uint32_t sample_rate_ = 48000;
  float rate_ = 48000.0f;
  PitchFollower follower_;

  bool frame_pitch_ = false;
  bool frame_pitch_arrived_ = false;
  std::uint32_t voiced_run_ = 0;
  std::uint32_t hold_counter_ = 0;
  bool hold_active_ = false;

  std::array<GraphContext::Onset, GraphContext::kMaxEvents> onsets_{};
  std::size_t onset_count_ = 0;
  bool frame_voice_active_ = false;
  bool frame_arrived_ = false;

  SyllableDetector syllables_;
  float syllable_rise_ = 0.0f;
  float syllable_fall_ = 0.0f;
  float syllable_decay_ = 0.0f;
  std::uint32_t onset_spacing_ = 0;
  VoiceGate gate_;
  float gate_rise_ = 0.0f;
  float gate_fall_ = 0.0f;
  float gate_decay_ = 0.0f;
  std::uint32_t hangover_length_ = 0;

  std::size_t playing_song_ = 0;
  std::size_t playing_variation_ = 0;
  song::SongCursor cursor_;
  double pattern_clock_ = 0.0;
  double pattern_origin_ = 0.0;
  std::size_t next_hit_ = 0;
  std::uint64_t step_index_ = 0;
  double next_step_boundary_ = 0.0;
  std::uint32_t arp_counter_ = 0;
  bool step_playing_ = false;
  bool reselect_ = true;

  song::SongVoices voices_;
  std::uint64_t serial_ = 0;
  song::TimbreCoefficients timbre_{};
  std::uint8_t loaded_timbre_ = 0;
  float pitch_offset_ = 0.0f;
  float pitch_coefficient_ = 0.0f;
  float gain_ = 1.0f;
  float gain_coefficient_ = 0.0f;
  float vibrato_phase_ = 0.0f;
  Xorshift32 random_{0x00504E47u};
};

}  // namespace kivo::dsp
