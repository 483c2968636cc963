/*
 * Creates the sound source that belongs to a type id and lists the ids on offer.
 */
#include "kivo-dsp/source_factory.h"

#include <array>

#include "sources/loop_player/loop_player.h"
#include "sources/song/source/song_source.h"
#include "sources/synth/synth.h"

namespace kivo::dsp {
namespace {

// Kept by hand next to the switch in create_source: a new source needs an entry in both.
constexpr std::array<std::string_view, 3> kSourceIds{"synth", "loop_player", "song"};

}  // namespace

// Ids match exactly, case included; an unknown one gives null, which callers must handle.
std::unique_ptr<Effect> create_source(std::string_view type_id) {
  // The lengths (5, 11, 4) tell the ids apart before any bytes are compared.
  switch (type_id.size()) {
    case 4:
      if (type_id == "song") return std::make_unique<SongSource>();
      break;
    case 5:
      if (type_id == "synth") return std::make_unique<SynthSource>();
      break;
    case 11:
      if (type_id == "loop_player") return std::make_unique<LoopPlayer>();
      break;
    default:
      break;
  }
  return nullptr;
}

std::span<const std::string_view> source_type_ids() noexcept { return kSourceIds; }

}  // namespace kivo::dsp
