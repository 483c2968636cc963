#pragma once
// Builds the sound sources of voice graphs by type id: nodes that generate audio in place of the
// block they are handed, which they may read first (pitch following, onsets, syllables).
//
//   std::unique_ptr<kivo::dsp::Effect> synth = kivo::dsp::create_source("synth");
//   if (!synth) return fail(fmt::format("unknown source '{}'", type_id));
//   if (auto ok = synth->set_params(node.params); !ok) return fail(ok.error().message);
//   synth->set_enabled(!node.bypass);
//
// Three types exist: "synth" (a band-limited chord that can follow the speaker's pitch),
// "loop_player" (carrier recordings played section by section, steered by phrasing) and "song"
// (one layer of a song on a twelve-voice synthesizer, steered by syllables and pauses). Each comes
// enabled with its default parameters, prepared for 48000 Hz; `is_source` is true, the latency 0
// and the chain order 40. A source runs at any rate from 8000 to 192000 Hz and silences blocks at
// other rates; a disabled source leaves its block untouched. The loop player loads no carrier
// until parameters naming one are applied.
//
// Callers that look an id up in every factory try `create_effect`, then `create_v2_effect`, then
// this one. Threads: any; construction allocates, so sources are built off the audio thread.

#include <memory>
#include <span>
#include <string_view>

#include "kivo-dsp/effect.h"

namespace kivo::dsp {

// A new source for "synth", "loop_player" or "song"; nullptr for any other text (compared byte
// for byte: "SONG", "synth " and "" give none).
std::unique_ptr<Effect> create_source(std::string_view type_id);

// The three source type ids, static data.
std::span<const std::string_view> source_type_ids() noexcept;

}  // namespace kivo::dsp
