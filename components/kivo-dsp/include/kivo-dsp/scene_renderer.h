#pragma once
// The stereo background of the chosen scene, rendered block by block on the audio thread.
//
//   SceneRenderer scenes;                                        // buffers for 1024-frame blocks
//   auto dropped = scenes.start_scene(make_bed_player(bed, scene_spec, bed_lufs));   // control side, between blocks
//   scenes.frame_clock = frames_so_far;  scenes.master_target = volume;
//   if (scenes.render_block(frames, changes, 48000)) mix(scenes.left, scenes.right, frames);
//   if (auto faded = scenes.take_faded_previous()) retire(std::move(faded));   // freed elsewhere
//
// Up to two beds play at once: the current scene and the one fading out after a switch (0.6 s
// equal-step fades). Each loops with an equal-power crossfade, is narrowed to the scene's width,
// lowered while the speaker talks (attack, release, hold of the scene's DuckSpec), cut by a
// presence dip (a peaking filter at min(2500 Hz, 0.45 x rate), Q 0.8) and scaled by a smoothed
// master gain (50 ms).
//
// Threads: one audio thread calls render_block and the scene methods; none of them allocates,
// locks or frees. Players leave the renderer only through the unique_ptr the methods hand back,
// so the owner frees them off the audio thread. make_bed_player allocates and belongs elsewhere.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kivo-dsp/scene_catalogue.h"

namespace kivo::dsp {

// A prepared bed, immutable while it plays. Whoever prepares it keeps 0 < frame_count <= each
// channel's length, loop_start < frame_count and crossfade <= frame_count.
struct SceneBed {
  std::vector<float> left;
  std::vector<float> right;
  std::size_t frame_count = 0;  // frames played; at most each channel's length
  std::size_t loop_start = 0;   // where playback resumes after the end; below frame_count
  std::size_t crossfade = 0;    // loop crossfade in frames, 0 = plain jump; at most frame_count
  std::uint32_t rate = 0;       // Hz
};

// One playing bed.
struct BedPlayer {
  bool crossfading = false;
  std::size_t tail = 0;  // read position of the fading-out end during a crossfade
  std::shared_ptr<const SceneBed> bed;
  std::vector<float> window;  // max(crossfade, 1) weights sin(pi/2 (k + 0.5) / W)
  std::size_t position = 0;   // next frame (the fading-in side during a crossfade)
  std::size_t fade_index = 0;
  SceneSpec scene_spec;
  float level = 1.0f;         // linear gain for the scene's level_lu
  float fade_gain = 0.0f;     // switch fade, 0..1
  float fade_target = 1.0f;
};

// A player for `bed` with its crossfade window, at the gain that brings a bed measured at
// `bed_loudness_lufs` to the scene's level_lu (gain 1 when the loudness is -69 or lower: nothing to
// measure). Allocates.
std::unique_ptr<BedPlayer> make_bed_player(std::shared_ptr<const SceneBed> bed, const SceneSpec& scene_spec,
                                           double bed_loudness_lufs);

// Where the speaker's voice starts or stops, as an absolute frame position.
struct VoiceActivityChange {
  std::uint64_t position = 0;
  bool active = false;
};

struct SceneRenderer {
  static constexpr std::size_t kMaxBlockFrames = 1024;

  SceneRenderer();

  // Renders `frames` (at most kMaxBlockFrames) frames into the start of left and right. True when
  // at least one player was mixed; false leaves the buffers holding nothing useful. `changes` are
  // the block's voice changes in increasing position (at most 33); every chunk of a block gets the
  // whole list. The ducking envelope and frame_clock advance even without players. A longer block is
  // a caller error and is cut to kMaxBlockFrames.
  bool render_block(std::size_t frames, std::span<const VoiceActivityChange> changes, std::uint32_t rate) noexcept;

  // Starts a scene: drops the fading-out player at once (returned), makes the current one fade out,
  // takes the scene's DuckSpec and installs `player` fading in.
  std::unique_ptr<BedPlayer> start_scene(std::unique_ptr<BedPlayer> player) noexcept;
  // Fades the current scene out; returns the player that was still fading out, if any.
  std::unique_ptr<BedPlayer> stop_scene() noexcept;
  // The fading-out player once its fade reached 0, else none.
  std::unique_ptr<BedPlayer> take_faded_previous() noexcept;

  // Set by the owner before each block.
  std::uint64_t frame_clock = 0;   // absolute position of the next frame
  float master_target = 1.0f;      // scene volume, 0..2
  bool paused = false;             // the master gain moves to 0

  std::vector<float> left;
  std::vector<float> right;
  std::vector<float> duck_gain;  // per-frame linear ducking gain of the last block
  std::unique_ptr<BedPlayer> current;
  std::unique_ptr<BedPlayer> previous;

  struct Biquad {
    float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
    float x1 = 0.0f, x2 = 0.0f, y1 = 0.0f, y2 = 0.0f;
  };
  Biquad presence_left;
  Biquad presence_right;
  std::uint64_t skipped_frames = 0;  // frames of players whose bed rate differs from the block's
  DuckSpec duck;
  std::uint64_t hold_counter = 0;
  std::uint64_t hold_frames = 0;
  std::uint32_t duck_rate = 0;  // 0 = not derived yet
  float duck_db = 0.0f;
  float attack_coef = 0.0f;
  float release_coef = 0.0f;
  bool ducking = false;
  bool voice_active = false;
  float filter_dip = 0.0f;
  std::uint32_t filter_rate = 0;
  float master_gain = 0.0f;
  float fade_step = 0.0f;
  float master_coef = 0.0f;

 private:
  void derive_duck(std::uint32_t rate) noexcept;
  bool mix_player(BedPlayer& player, std::size_t frames, std::uint32_t rate) noexcept;
};

}  // namespace kivo::dsp
