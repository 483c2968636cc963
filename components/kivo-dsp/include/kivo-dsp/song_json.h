#pragma once
// Reading song documents from an already parsed JSON value (the `songs` array of a graph preset).
// The same rules as parse_song_document: unknown keys refused at every level, records only as
// objects, null only where a key is optional. Messages carry no position.
//
// Any thread.

#include <expected>
#include <string>
#include <vector>

#include "kivo-base/json.h"
#include "kivo-dsp/song.h"

namespace kivo::dsp {

std::expected<SongDocument, std::string> read_song_document(const base::json::Value& value);

// The value must be an array; its songs in order, the first failing element failing the list.
std::expected<std::vector<SongDocument>, std::string> read_song_documents(const base::json::Value& value);

}  // namespace kivo::dsp
