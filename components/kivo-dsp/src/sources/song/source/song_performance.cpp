// The block path of the song source: selection of song, variation and timbre, the groove hold,
// syllable onsets and voice activity, the three advance modes, note and pattern scheduling, and
// the per-sample synthesis and output stage.

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "helpers/v2_math.h"
#include "sources/oscillators.h"
#include "sources/song/source/song_source.h"

namespace kivo::dsp {
namespace {

using song::kAttack;
using song::kDecay;
using song::kFree;
using song::kRelease;

constexpr std::size_t kMaxHitsPerSample = 65;

std::uint32_t saturating_add(std::uint32_t a, std::uint64_t b) noexcept {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(a + b, std::numeric_limits<std::uint32_t>::max()));
}

void saturating_increment(std::uint32_t& value) noexcept {
  if (value != std::numeric_limits<std::uint32_t>::max()) ++value;
}

// Takes power, hence 10 rather than 20; the added 1e-12 turns silence into -120 dB instead of
// minus infinity.
float level_db(float envelope) noexcept { return 10.0f * std::log10(envelope + 1e-12f); }

double step_boundary(const PreparedVariation& variation, std::uint64_t step) noexcept {
  return step + 1 < variation.step_beats.size() ? static_cast<double>(variation.step_beats[step + 1])
                                                : static_cast<double>(variation.loop_beats);
}

// process indexes hits and moves the origin by cycle_beats without further tests, so both must be
// non-zero here.
bool plays_pattern(const LayerEvents* layer) noexcept {
  return layer != nullptr && layer->kind == LayerEvents::Kind::kPattern && !layer->hits.empty() &&
         layer->cycle_beats > 0.0f;
}

}  // namespace

song::LayerContext SongSource::layer_context(const PreparedVariation& variation, std::uint64_t mode) const noexcept {
  return song::LayerContext{&variation.layers[layer_index_], rate_, loaded_timbre_, mode == 2};
}

// Fires on a rise, not on loudness: the detector arms after the level falls 4.5 dB from its
// maximum, then waits for it to climb 6 dB above the lowest level since. pause is written just
// when it returns true.
bool SongSource::detect_syllable(float x, std::uint32_t& pause) noexcept {
  SyllableDetector& d = syllables_;
  const float e = x * x;
  d.envelope = flush_tiny(d.envelope + (e - d.envelope) * (e > d.envelope ? syllable_rise_ : syllable_fall_));
  const float level = level_db(d.envelope);
  d.peak_db = level > d.peak_db ? level : std::max(d.peak_db - syllable_decay_, -60.0f);
  const float threshold = std::max(d.peak_db - 30.0f, -55.0f);
  const bool sound = level > threshold;
  if (sound) {
    // The silent run is saved when sound returns, because the onset may fire some samples later,
    // after silence_run has been reset.
    if (!d.previous_sound) d.pause = d.silence_run;
    d.silence_run = 0;
  } else {
    saturating_increment(d.silence_run);
  }
  d.previous_sound = sound;
  saturating_increment(d.since_onset);
  if (d.armed) {
    d.minimum_db = std::min(d.minimum_db, level);
    // With a peak of -20 and a minimum of -40, the level must pass both -44 and -34, so -34
    // decides. onset_spacing_ sets the least distance in samples between onsets.
    if (level > std::max(d.peak_db - 24.0f, -50.0f) && level > d.minimum_db + 6.0f && d.since_onset >= onset_spacing_) {
      d.armed = false;
      d.maximum_db = level;
      d.since_onset = 0;
      pause = d.pause;
      d.pause = 0;
      return true;
    }
  } else {
    d.maximum_db = std::max(d.maximum_db, level);
    if (level < d.maximum_db - 4.5f) {
      d.armed = true;
      d.minimum_db = level;
    }
  }
  return false;
}

// Opening takes 22 dB under the peak, closing 28, so a level between the two keeps the present
// state: with a peak of -20 the gate opens above -42 and closes below -48. hangover then counts
// down from the last open sample.
void SongSource::run_gate(float x) noexcept {
  VoiceGate& g = gate_;
  const float e = x * x;
  g.envelope = flush_tiny(g.envelope + (e - g.envelope) * (e > g.envelope ? gate_rise_ : gate_fall_));
  const float level = level_db(g.envelope);
  g.peak_db = level > g.peak_db ? level : std::max(g.peak_db - gate_decay_, -60.0f);
  if (g.open) {
    if (level < std::max(g.peak_db - 28.0f, -56.0f)) {
      g.open = false;
      g.closed_run = 0;
      if (g.hangover > 0) --g.hangover;
    } else {
      g.hangover = hangover_length_;
    }
  } else if (level > std::max(g.peak_db - 22.0f, -50.0f)) {
    g.open = true;
    g.hangover = hangover_length_;
  } else {
    saturating_increment(g.closed_run);
    if (g.hangover > 0) --g.hangover;
  }
}

// The groove hold's verdict for a block of `block_length` samples, from the frame's pitch flag when
// one arrived, else from the own tracker's last output.
bool SongSource::groove_hold(std::uint64_t block_length) noexcept {
  if (hold_length_ == 0) return false;
  bool voiced = false;
  if (frame_pitch_arrived_) {
    frame_pitch_arrived_ = false;
    voiced = frame_pitch_;
  } else if (const F0Tracker* tracker = follower_.tracker()) {
    // Called before process feeds the block's samples to the tracker, so this is the state left by
    // earlier blocks.
    voiced = tracker->voiced();
  } else {
    voiced_run_ = 0;
  }
  // One unvoiced block drops the whole run. At voiced_minimum_ 1000 and blocks of 256, the fourth
  // voiced block (1024) starts the hold.
  voiced_run_ = voiced ? saturating_add(voiced_run_, block_length) : 0;
  if (voiced_run_ >= voiced_minimum_) {
    hold_active_ = true;
    hold_counter_ = 0;
    return true;
  }
  if (hold_active_) {
    hold_counter_ = saturating_add(hold_counter_, block_length);
    // The hold outlasts the voice by hold_release_ plus hold_length_ samples, added in 64 bits so
    // the sum can't wrap.
    if (static_cast<std::uint64_t>(hold_counter_) < static_cast<std::uint64_t>(hold_release_) + hold_length_) return true;
    hold_active_ = false;
  }
  return false;
}

void SongSource::select(const PreparedVariation& variation, std::uint8_t timbre) noexcept {
  // A normal song change fades every busy voice at the fast rate; a reselect leaves voices alone
  // and jumps pitch and gain to their targets instead of gliding.
  if (!reselect_) {
    for (song::SongVoice& voice : voices_) {
      if (voice.state != kFree) {
        voice.state = kRelease;
        voice.fast_release = true;
      }
    }
  }
  if (timbre != loaded_timbre_ || reselect_) {
    load_timbre(timbre);
    if (reselect_) {
      pitch_offset_ = pitch_offset_target_;
      gain_ = gain_target_;
    }
  }
  // In mode 2 the next onset therefore begins at step 0 rather than advancing to step 1.
  step_playing_ = false;
  pattern_origin_ = pattern_clock_;
  next_hit_ = 0;
  arp_counter_ = 0;
  step_index_ = 0;
  next_step_boundary_ = step_boundary(variation, 0);
  const std::uint64_t mode = std::min<std::uint64_t>(rounded_count(params_.advance), 255);
  song::seek_note_layer(layer_context(variation, mode), cursor_, pool(), variation.step_beats.front());
  reselect_ = false;
}

// Changes the material while keeping the place: the cursor wraps into the new loop, sounding notes
// get their normal release, and pattern voices ring to their own end.
void SongSource::change_variation(const PreparedVariation& variation, std::uint8_t timbre, std::uint64_t mode) noexcept {
  if (timbre != loaded_timbre_) load_timbre(timbre);
  for (song::SongVoice& voice : voices_) {
    if (!voice.pattern && voice.sounding()) voice.state = kRelease;
  }
  const auto loop = static_cast<double>(variation.loop_beats);
  // 10 beats in an 8-beat loop become 2. A zero loop is tested first because fmod would return
  // NaN.
  double x = loop > 0.0 ? std::fmod(cursor_.position, loop) : 0.0;
  if (x < 0.0) x += loop;
  if (mode == 2) {
    const auto& steps = variation.step_beats;
    // Finds the last step starting at or before x; the small addition lets a cursor a rounding
    // error short of a start still match it. Steps 0, 2, 4 with x = 2 give index 1.
    const auto after = std::upper_bound(steps.begin(), steps.end(), x + 0.000001,
                                        [](double value, float step) { return value < static_cast<double>(step); });
    step_index_ = after == steps.begin() ? 0 : static_cast<std::uint64_t>(after - steps.begin()) - 1;
    step_index_ = std::min<std::uint64_t>(step_index_, steps.size() - 1);
    next_step_boundary_ = step_boundary(variation, step_index_);
    x = steps[step_index_];
  }
  song::seek_note_layer(layer_context(variation, mode), cursor_, pool(), x);
  const LayerEvents& layer = variation.layers[layer_index_];
  if (plays_pattern(&layer)) {
    const auto cycle = static_cast<double>(layer.cycle_beats);
    // The origin can lie ahead of the clock, since process moves it on after the last hit. Cycle
    // 2, last hit at 1.5: the origin is 2 and the phase -0.5, corrected to 1.5.
    double phase = std::fmod(pattern_clock_ - pattern_origin_, cycle);
    if (phase < 0.0) phase += cycle;
    pattern_origin_ = pattern_clock_ - phase;
    next_hit_ = static_cast<std::size_t>(std::count_if(layer.hits.begin(), layer.hits.end(), [&](const PatternHit& h) {
      return static_cast<double>(h.start) < phase;
    }));
    // All hits of this cycle have passed, so the state waits for the first hit of the next one,
    // just as process leaves it.
    if (next_hit_ == layer.hits.size()) {
      next_hit_ = 0;
      pattern_origin_ += cycle;
    }
  } else {
    next_hit_ = 0;
  }
}

void SongSource::start_step(const PreparedVariation& variation, std::uint64_t mode, std::uint64_t step) noexcept {
  step_playing_ = true;
  step_index_ = std::min<std::uint64_t>(step, variation.step_beats.size() - 1);
  next_step_boundary_ = step_boundary(variation, step_index_);
  song::seek_note_layer(layer_context(variation, mode), cursor_, pool(), variation.step_beats[step_index_]);
}

void SongSource::realise_hit(const PreparedVariation& variation, const PatternHit& hit) noexcept {
  song::NoteRequest note;
  note.velocity = hit.velocity;
  // Measured on pattern_clock_, which doesn't wrap at the loop, so a hit may ring across the
  // loop's end.
  note.end = pattern_clock_ + static_cast<double>(hit.length);
  note.pattern = true;
  if (hit.kind == HitKind::kDrum) {
    note.pitch = 60.0f;
    note.drum_kind = hit.code;
    song::start_song_voice(pool(), rate_, loaded_timbre_, note);
    return;
  }
  const auto& chords = variation.chords;
  if (chords.empty()) return;
  const double position = cursor_.position;
  // Picks the last chord starting at or before the cursor; a cursor ahead of the first chord gets
  // the first.
  auto after = std::upper_bound(chords.begin(), chords.end(), position,
                                [](double p, const PreparedChord& c) { return p < static_cast<double>(c.start); });
  const PreparedChord& chord = after == chords.begin() ? chords.front() : *(after - 1);
  const bool last = &chord == &chords.back();
  // A gap between chords silences the hit, whereas the last chord carries on to the loop end.
  if (!last && !(position < static_cast<double>(chord.end))) return;
  const std::uint64_t n = chord.tone_count;
  const std::uint64_t tones = std::max<std::uint64_t>(n, 1);
  const auto role_base = static_cast<float>(12 * (hit.octave + 1));
  const float base = static_cast<float>(chord.root_pc) + role_base;
  const float t0 = chord.tones[0];
  switch (hit.kind) {
    case HitKind::kChord:
      for (std::uint64_t k = 0; k < n; ++k) {
        // The pattern's octave replaces the chord's register while the spacing stays: tones 64,
        // 67, 71 with root class 4 and octave 2 become 40, 43, 47.
        note.pitch = base + (chord.tones[k] - t0);
        song::start_song_voice(pool(), rate_, loaded_timbre_, note);
      }
      return;
    case HitKind::kArpeggio: {
      const std::uint64_t m = tones * std::max<std::uint64_t>(hit.span, 1);
      const std::uint64_t step = arp_counter_++;
      std::uint64_t j = 0;
      switch (static_cast<ArpDirection>(hit.code)) {
        case ArpDirection::kUp:
          j = step % m;
          break;
        case ArpDirection::kDown:
          j = m - 1 - step % m;
          break;
        case ArpDirection::kUpDown:
          if (m >= 2) {
            // Leaves out repeated end tones: m = 4 gives period 6 and the order 0, 1, 2, 3, 2, 1.
            // For m = 1 the period would be 0, so j stays 0.
            const std::uint64_t period = 2 * m - 2;
            const std::uint64_t r = step % period;
            j = r < m ? r : period - r;
          }
          break;
        case ArpDirection::kRandom:
          j = random_.next() % m;
          break;
      }
      // Past the chord's own tones j climbs an octave: with three tones, j = 4 is the second tone
      // 12 semitones up.
      note.pitch = base + (chord.tones[j % tones] - t0) + 12.0f * static_cast<float>(j / tones);
      song::start_song_voice(pool(), rate_, loaded_timbre_, note);
      return;
    }
    case HitKind::kChordTone: {
      // Tones are sorted, so the second one stands for the third; its size also picks the sixth in
      // the default case, 8 semitones over a minor third and 9 otherwise.
      const float third = n >= 2 ? chord.tones[1] - t0 : 4.0f;
      switch (hit.code) {
        case 0:
          note.pitch = static_cast<float>(chord.bass_pc) + role_base;
          break;
        case 1:
          note.pitch = base + 7.0f;
          break;
        case 2:
          note.pitch = static_cast<float>(chord.bass_pc) + role_base + 12.0f;
          break;
        case 3:
          note.pitch = base + third;
          break;
        default:
          note.pitch = base + (third < 3.5f ? 8.0f : 9.0f);
          break;
      }
      song::start_song_voice(pool(), rate_, loaded_timbre_, note);
      return;
    }
    case HitKind::kDrum:
      return;
  }
}

float SongSource::synthesize() noexcept {
  pitch_offset_ = glide_toward(pitch_offset_, pitch_offset_target_, pitch_coefficient_);
  vibrato_phase_ += 5.2f / rate_;
  if (vibrato_phase_ >= 1.0f) vibrato_phase_ -= 1.0f;
  song::VoiceFrame frame;
  frame.sample_rate = rate_;
  frame.timbre = loaded_timbre_;
  frame.lowpass = timbre_.lowpass;
  if (loaded_timbre_ == static_cast<std::uint8_t>(Timbre::kChoir)) {
    const float v = 14.0f * std::sin(2.0f * std::numbers::pi_v<float> * vibrato_phase_);
    constexpr std::array<float, 4> kCents{-11.0f, -3.5f, 4.0f, 10.5f};
    for (std::size_t j = 0; j < 4; ++j) frame.choir_detune[j] = 1.0f + (v + kCents[j]) * 0.0005778f;
  }
  float sum = 0.0f;
  for (song::SongVoice& voice : voices_) {
    switch (voice.state) {
      case kFree:
        continue;
      case kAttack:
        voice.envelope += timbre_.attack_step;
        if (voice.envelope >= 1.0f) {
          voice.envelope = 1.0f;
          voice.state = kDecay;
        }
        break;
      case kDecay:
        voice.envelope += (timbre_.sustain - voice.envelope) * timbre_.decay;
        break;
      default:
        voice.envelope -= voice.envelope * (voice.fast_release ? timbre_.fast_release : timbre_.release);
        // Release shrinks by a fraction of what is left and would approach zero without end, so
        // below 0.0001 the voice is set free.
        if (voice.envelope < 0.0001f) {
          voice.state = kFree;
          voice.envelope = 0.0f;
          continue;
        }
        break;
    }
    const float pitch = voice.pitch + pitch_offset_;
    // The exponential is computed just when the pitch changed; a NaN in cached_pitch fails the
    // comparison and forces it as well.
    if (!(pitch == voice.cached_pitch)) {
      voice.cached_pitch = pitch;
      voice.increment = std::clamp(440.0f * std::exp2((pitch - 69.0f) / 12.0f) / rate_, 0.000001f, 0.45f);
    }
    sum += song::render_voice(voice, frame, random_) * voice.envelope * voice.velocity;
  }
  gain_ = glide_toward(gain_, gain_target_, gain_coefficient_);
  return gain_ * (timbre_.gain * sum);
}

void SongSource::process(std::span<float> samples, std::uint32_t sample_rate) noexcept {
  if (!is_enabled()) return;
  if (silence_unsupported_rate(samples, sample_rate)) return;
  if (sample_rate != sample_rate_) prepare_for_rate(sample_rate);
  const bool frame = frame_arrived_;
  frame_arrived_ = false;
  const std::uint64_t mode = std::min<std::uint64_t>(rounded_count(params_.advance), 255);
  // A restart_ms of zero or less sets the largest count, so restarts are practically off; 500 ms
  // at 48000 Hz gives 24000 samples.
  const std::uint32_t restart_threshold =
      params_.restart_ms > 0.0f ? static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                      count_from_float(std::trunc(params_.restart_ms * 0.001f * rate_)),
                                      std::numeric_limits<std::uint32_t>::max()))
                                : std::numeric_limits<std::uint32_t>::max();

  const SongPlaylist& playlist = *playlist_;
  // An index past the end picks the last song. Playlist and variations must hold an entry, since
  // size() - 1 would wrap.
  const std::size_t song_index = std::min<std::size_t>(rounded_count(params_.song), playlist.size() - 1);
  const PreparedSong& song = *playlist[song_index];
  const std::size_t variation_index = std::min<std::size_t>(rounded_count(params_.variation), song.variations.size() - 1);
  const PreparedVariation& variation = song.variations[variation_index];

  // Must be read before groove_hold, which clears frame_pitch_arrived_.
  const bool own_tracker = hold_length_ != 0 && !frame_pitch_arrived_ && follower_.tracker() != nullptr;
  const bool holding = groove_hold(samples.size());
  // Settled for the whole block: without a frame, the gate's state is the one earlier blocks left.
  const bool voice_active = frame ? frame_voice_active_ : gate_.open || gate_.hangover > 0;

  const std::uint8_t timbre =
      timbre_override_ != 255 ? timbre_override_ : static_cast<std::uint8_t>(variation.timbres[layer_index_]);
  // Recording both indices here keeps a song change from also triggering change_variation.
  if (song_index != playing_song_ || reselect_) {
    playing_song_ = song_index;
    playing_variation_ = variation_index;
    select(variation, timbre);
  } else if (variation_index != playing_variation_) {
    playing_variation_ = variation_index;
    change_variation(variation, timbre, mode);
  }

  const LayerEvents& layer = variation.layers[layer_index_];
  const bool notes = layer.kind == LayerEvents::Kind::kNotes;
  const bool pattern = plays_pattern(&layer);
  const double beats_per_sample =
      static_cast<double>(variation.tempo_bpm) * static_cast<double>(params_.tempo_scale) / 60.0 / static_cast<double>(rate_);
  const auto loop = static_cast<double>(variation.loop_beats);
  const std::size_t step_count = variation.step_beats.size();
  F0Tracker* tracker = own_tracker ? follower_.tracker() : nullptr;
  std::size_t next_onset = 0;

  for (float& sample : samples) {
    const std::size_t i = static_cast<std::size_t>(&sample - samples.data());
    const float x = finite_or_zero(sample);
    if (tracker != nullptr) tracker->push_sample(x);

    bool onset = false;
    std::uint32_t pause = 0;
    if (frame) {
      // Offsets must ascend without repeats, since just the entry at next_onset is compared.
      if (next_onset < onset_count_ && onsets_[next_onset].offset == i) {
        onset = true;
        pause = onsets_[next_onset].gap_before;
        ++next_onset;
      }
    } else {
      onset = detect_syllable(x, pause);
      run_gate(x);
    }

    if (onset) {
      const bool long_pause = pause >= restart_threshold;
      if (mode == 2) {
        // In mode 2 an onset moves one step on, from the last back to 0; a long pause starts over
        // with step 0 and a fresh pattern unless the hold is active.
        if (step_playing_ && (!long_pause || holding)) {
          start_step(variation, mode, step_index_ + 1 >= step_count ? 0 : step_index_ + 1);
        } else {
          pattern_origin_ = pattern_clock_;
          next_hit_ = 0;
          arp_counter_ = 0;
          start_step(variation, mode, 0);
        }
      } else if (long_pause && !holding) {
        song::seek_note_layer(layer_context(variation, mode), cursor_, pool(), 0.0);
        pattern_origin_ = pattern_clock_;
        next_hit_ = 0;
        arp_counter_ = 0;
      }
    }

    if (mode == 0) {
      cursor_.position += beats_per_sample;
      pattern_clock_ += beats_per_sample;
    } else if (mode == 1) {
      // With both clocks stopped, no voice reaches its end, so notes sounding at a pause are
      // sustained.
      if (voice_active || holding) {
        cursor_.position += beats_per_sample;
        pattern_clock_ += beats_per_sample;
      }
    } else {
      // Stops just short of the next step, so its notes wait for the next onset and the loop wrap
      // below is not reached.
      if (step_playing_) cursor_.position = std::min(cursor_.position + beats_per_sample, next_step_boundary_ - 0.0001);
      if (voice_active || holding) pattern_clock_ += beats_per_sample;
    }

    if (cursor_.position >= loop) {
      cursor_.position -= loop;
      cursor_.next_note = 0;
      for (song::SongVoice& voice : voices_) {
        // Note ends are cursor positions and must wrap with it: an end at 8 in an 8-beat loop
        // becomes 0 and is due at once. Pattern ends use the other clock.
        if (voice.state != kFree && !voice.pattern) voice.end -= loop;
      }
    }

    if (notes) {
      const auto& events = layer.notes;
      while (cursor_.next_note < events.size() &&
             static_cast<double>(events[cursor_.next_note].start) <= cursor_.position) {
        const NoteEvent& event = events[cursor_.next_note];
        // Mode 2 lets a note last until the next onset in its layer, as the cursor may wait there.
        // Notes whose end has already passed are stepped over without a voice.
        const auto end = static_cast<double>(mode == 2 ? event.hold_end : event.end);
        if (cursor_.position < end) {
          song::start_song_voice(pool(), rate_, loaded_timbre_,
                                 song::NoteRequest{event.pitch, event.velocity, end, false,
                                                   static_cast<std::uint32_t>(cursor_.next_note), song::kNoDrum});
        }
        ++cursor_.next_note;
      }
    } else if (pattern) {
      std::size_t handled = 0;
      while (pattern_clock_ >= pattern_origin_ + static_cast<double>(layer.hits[next_hit_].start)) {
        realise_hit(variation, layer.hits[next_hit_]);
        if (++next_hit_ == layer.hits.size()) {
          next_hit_ = 0;
          pattern_origin_ += static_cast<double>(layer.cycle_beats);
        }
        // A compiled cycle has at most 64 hits, so 65 in one sample means more than a full cycle
        // was due; the pattern then restarts at the present clock.
        if (++handled == kMaxHitsPerSample) {
          pattern_origin_ = pattern_clock_;
          next_hit_ = 0;
          break;
        }
      }
    }

    for (song::SongVoice& voice : voices_) {
      if (!voice.sounding()) continue;
      const double clock = voice.pattern ? pattern_clock_ : cursor_.position;
      if (clock >= voice.end) voice.state = kRelease;
    }

    sample = synthesize();
  }
}

}  // namespace kivo::dsp
