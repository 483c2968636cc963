/*
 * Handles the control side of a song source: parameters are read, checked and stored, then turned
 * into the targets, sample counts and smoothing coefficients held as members. A full parameter set
 * passes through validation before it touches any state, while a live change alters one number and
 * reruns the same derivation. Whatever depends on the sample rate is computed from the stored
 * rate, so a rate change or a reset goes through one common preparation step. Graph data is copied
 * into fixed arrays and flags, and the sounding pitches are read back from the voices.
 */
#include "sources/song/source/song_source.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "helpers/live_edit.h"
#include "helpers/param_record.h"
#include "helpers/v2_math.h"
#include "kivo-base/json_record.h"
#include "kivo-dsp/param_descriptors.h"
#include "kivo-dsp/param_range.h"
#include "kivo-dsp/song_library.h"
#include "sources/source_id.h"

// This specialization has to stand above the first use of read_params or write_params with
// SongParams, since those need it when they are instantiated.
template <>
struct kivo::base::json::RecordTraits<kivo::dsp::SongParams> {
  using P = kivo::dsp::SongParams;
  static constexpr std::string_view kName = "SongParams";
  static constexpr RecordOptions kOptions{UnknownFields::kIgnore, false};
  static const FieldTable<P>& fields() {
    // The defaults come from a default-constructed SongParams, so the member initializers in the
    // struct are the one place to change them.
    static const P d{};
    static const FieldTable<P> table{
        field("songs", &P::songs, d.songs),
        field("song", &P::song, d.song),
        field("variation", &P::variation, d.variation),
        field("layer", &P::layer, d.layer),
        field("timbre", &P::timbre, d.timbre),
        field("advance", &P::advance, d.advance),
        field("restart_ms", &P::restart_ms, d.restart_ms),
        field("transpose", &P::transpose, d.transpose),
        field("octave", &P::octave, d.octave),
        field("tempo_scale", &P::tempo_scale, d.tempo_scale),
        field("gain_db", &P::gain_db, d.gain_db),
        field("hold_ms", &P::hold_ms, d.hold_ms),
    };
    return table;
  }
};

namespace kivo::dsp {
namespace {

constexpr std::size_t kMaxPlaylist = 16;

// Returns the first violation found and changes nothing, so a caller can reject the whole set
// while its old parameters stay in force.
base::Result<void> check(const SongParams& p) {
  if (p.songs.size() > kMaxPlaylist) return base::fail(fmt::format("a playlist has at most {} songs", kMaxPlaylist));
  for (const std::string& id : p.songs) {
    if (!is_source_asset_id(id)) return base::fail(fmt::format("song id '{}' must be a-z, 0-9, '-'", id));
  }
  if (auto ok = ensure_param_in_range("song", p.song, 0, 15); !ok) return ok;
  if (auto ok = ensure_param_in_range("variation", p.variation, 0, 5); !ok) return ok;
  if (!parse_song_layer(p.layer)) {
    return base::fail(fmt::format("layer must be one of {}", fmt::join(kSongLayerNames, ", ")));
  }
  // An empty timbre is valid and means no override; only a non-empty name has to parse.
  if (!p.timbre.empty() && !parse_timbre_name(p.timbre)) return base::fail(fmt::format("unknown timbre '{}'", p.timbre));
  const struct {
    std::string_view key;
    float value, min, max;
  } fields[] = {
      {"advance", p.advance, 0, 2},          {"restart_ms", p.restart_ms, 0, 20000},
      {"transpose", p.transpose, -12, 12},   {"octave", p.octave, -2, 2},
      {"tempo_scale", p.tempo_scale, 0.25f, 4}, {"gain_db", p.gain_db, -48, 12},
      {"hold_ms", p.hold_ms, 0, 4000},
  };
  for (const auto& f : fields) {
    if (auto ok = ensure_param_in_range(f.key, f.value, f.min, f.max); !ok) return ok;
  }
  return {};
}

// Keeps one entry per id, in order, so playlist indices match the id list: of two ids with the
// second unknown, entry 1 is the fallback song. An empty list still yields one entry, so the
// result always has an element 0.
std::shared_ptr<const SongPlaylist> resolve_playlist(const std::vector<std::string>& ids) {
  auto playlist = std::make_shared<SongPlaylist>();
  SongLibrary& library = SongLibrary::instance();
  for (const std::string& id : ids) {
    auto prepared = library.prepared(id);
    playlist->push_back(prepared ? std::move(prepared) : fallback_song());
  }
  if (playlist->empty()) playlist->push_back(fallback_song());
  return playlist;
}

// Drops the fraction and caps at the largest 32-bit value, because converting an oversized number
// straight to uint32_t would not keep its size.
std::uint32_t truncated_u32(float value) noexcept {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(count_from_float(std::trunc(value)), std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

SongSource::SongSource() : playlist_(resolve_playlist({})) {
  voices_.fill(song::free_song_voice());
  prepare_for_rate(48000);
}

// Must run after any change to params_ or rate_. Octave and transpose are rounded to whole
// semitones, so octave 1 with transpose -3 gives 12 - 3 = 9. At 48000 Hz a hold_ms of 250 becomes
// 12000 samples. The two lower limits of 1 keep those counts above zero at very low rates.
void SongSource::derive() noexcept {
  pitch_offset_target_ = std::round(params_.octave) * 12.0f + std::round(params_.transpose);
  gain_target_ = gain_from_db(params_.gain_db);
  hold_length_ = truncated_u32(std::clamp(params_.hold_ms, 0.0f, 4000.0f) * 0.001f * rate_);
  hold_release_ = std::max(truncated_u32(0.7f * rate_), 1u);
  voiced_minimum_ = std::max(truncated_u32(0.06f * rate_), 1u);
  // Setting the hold to zero also ends a hold that is already running.
  if (hold_length_ == 0) hold_active_ = false;
}

// Remembers the index as well as the coefficients, so that prepare_for_rate can rebuild the same
// timbre for a new rate.
void SongSource::load_timbre(std::uint8_t timbre) noexcept {
  loaded_timbre_ = timbre;
  timbre_ = song::timbre_coefficients(timbre, rate_);
}

// rate_ is set first because the coefficients below, derive and load_timbre all read it. At 48000
// Hz the onset spacing comes to 4320 samples.
void SongSource::prepare_for_rate(std::uint32_t sample_rate) noexcept {
  sample_rate_ = sample_rate;
  rate_ = static_cast<float>(sample_rate);
  syllable_rise_ = one_pole_coefficient(4.0f, rate_);
  syllable_fall_ = one_pole_coefficient(25.0f, rate_);
  syllable_decay_ = 3.0f / rate_;
  onset_spacing_ = truncated_u32(0.09f * rate_);
  gate_rise_ = one_pole_coefficient(5.0f, rate_);
  gate_fall_ = one_pole_coefficient(10.0f, rate_);
  gate_decay_ = 3.0f / rate_;
  hangover_length_ = truncated_u32(0.15f * rate_);
  pitch_coefficient_ = one_pole_coefficient(25.0f, rate_);
  gain_coefficient_ = one_pole_coefficient(20.0f, rate_);
  follower_.set_sample_rate(rate_);
  derive();
  load_timbre(loaded_timbre_);
}

base::json::Value SongSource::params() const { return write_params(params_); }

// Nothing is stored until both reading and checking succeed, so a failed call leaves the source as
// it was.
base::Result<void> SongSource::set_params(base::json::Value value) {
  auto read = read_params<SongParams>(value);
  if (!read) return std::unexpected(std::move(read.error()));
  if (auto ok = check(*read); !ok) return ok;
  // The comparison needs the old values, so it comes before the move into params_.
  const bool changed = read->songs != params_.songs || read->layer != params_.layer || read->timbre != params_.timbre;
  params_ = std::move(*read);
  // The check above has established that the layer parses, so the result holds a value here.
  layer_index_ = *parse_song_layer(params_.layer);
  const auto timbre = parse_timbre_name(params_.timbre);
  // 255 marks that no timbre override is set, which is the case for an empty name.
  timbre_override_ = timbre ? static_cast<std::uint8_t>(*timbre) : 255;
  follower_.set_enabled(params_.hold_ms > 0.0f);
  follower_.set_sample_rate(rate_);
  // An empty song list is resolved again on each call, so it raises reselect_ even when no
  // parameter differs.
  if (changed || params_.songs.empty()) {
    playlist_ = resolve_playlist(params_.songs);
    reselect_ = true;
  }
  derive();
  return {};
}

// Clears playback, detector, gate and hold state but keeps the parameters and the playlist.
// Raising reselect_ goes with zeroing the song and variation indices.
void SongSource::reset() noexcept {
  syllables_ = SyllableDetector{};
  gate_ = VoiceGate{};
  prepare_for_rate(sample_rate_);
  playing_song_ = 0;
  playing_variation_ = 0;
  cursor_ = song::SongCursor{};
  pattern_clock_ = 0.0;
  pattern_origin_ = 0.0;
  next_hit_ = 0;
  step_index_ = 0;
  next_step_boundary_ = 0.0;
  arp_counter_ = 0;
  step_playing_ = false;
  voices_.fill(song::free_song_voice());
  frame_pitch_ = false;
  frame_pitch_arrived_ = false;
  voiced_run_ = 0;
  hold_counter_ = 0;
  hold_active_ = false;
  reselect_ = true;
}

std::span<const ParamDescriptor> SongSource::param_descriptors() const noexcept {
  return effect_param_descriptors("song");
}

// Keys outside this table, such as restart_ms or layer, return false and leave the parameters
// untouched. An accepted value is stored first, because derive reads it from params_.
bool SongSource::set_param(std::string_view key, float value) noexcept {
  if (!std::isfinite(value)) return false;
  const struct {
    std::string_view key;
    float SongParams::*member;
    float min, max;
  } live[] = {
      {"song", &SongParams::song, 0, 15},          {"variation", &SongParams::variation, 0, 5},
      {"transpose", &SongParams::transpose, -12, 12}, {"octave", &SongParams::octave, -2, 2},
      {"tempo_scale", &SongParams::tempo_scale, 0.5f, 2}, {"advance", &SongParams::advance, 0, 2},
      {"gain_db", &SongParams::gain_db, -48, 12},  {"hold_ms", &SongParams::hold_ms, 0, 4000},
  };
  for (const auto& f : live) {
    if (f.key != key) continue;
    if (!is_accepted_live_value(value, f.min, f.max)) return false;
    params_.*f.member = value;
    derive();
    return true;
  }
  return false;
}

// The count is capped before the copy so that onsets_ cannot overflow. Only a pitch state of
// exactly 1 counts as a pitch.
void SongSource::set_graph_context(const GraphContext& context) noexcept {
  onset_count_ = std::min<std::size_t>(context.onset_count, GraphContext::kMaxEvents);
  std::copy_n(context.onsets.begin(), onset_count_, onsets_.begin());
  frame_voice_active_ = context.analysis.voiced;
  frame_arrived_ = true;
  frame_pitch_ = context.analysis.pitch_state == 1;
  frame_pitch_arrived_ = true;
}

// Writes in voice slot order, not by pitch, and stops when the output is full; the return value
// tells how many entries are valid.
std::size_t SongSource::sounding_notes(std::span<float> out) noexcept {
  if (out.empty() || loaded_timbre_ == static_cast<std::uint8_t>(Timbre::kNoise)) return 0;
  std::size_t written = 0;
  for (const song::SongVoice& voice : voices_) {
    if (written == out.size()) break;
    if (voice.sounding()) out[written++] = voice.pitch + pitch_offset_;
  }
  return written;
}

}  // namespace kivo::dsp
