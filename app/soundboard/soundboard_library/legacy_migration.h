#pragma once
// The one-time migration of the older flat library file into the library document.
//
//   auto document = migrate_legacy_sound_library(locations.user_dir, catalogue, legacy, locations.community_pack_sources);
//
// Builds user boards from the older board names, placements from each sound's board, overrides for
// entries that stand for built-in sounds, community records for pack sounds, user records for the
// rest, and warnings for entries it leaves out; sound files lying loose in the user sounds folder
// are taken in too. Stored texts are kept as written (board names, "\" separators). It reads the
// folder but writes nothing. Pure apart from those reads; any thread.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/soundboard/soundboard_library/community_pack_table.h"
#include "app/soundboard/soundboard_library/library_document.h"
#include "app/soundboard/soundboard_library/sound_records.h"
#include "kivo-base/error.h"

namespace kivo::app {

// Errors: "Failed to inspect legacy sound files", the sound path check's texts, the document
// check's texts.
base::Result<SoundboardOverlayV2> migrate_legacy_sound_library(const std::filesystem::path& user_dir,
                                                               const SoundLibrary& catalogue,
                                                               const SoundLibrary& legacy_library,
                                                               std::span<const CommunityPackSource> community_pack_sources);

// None for an unsafe path; otherwise the text, untrimmed, with every "\" replaced by "/".
std::optional<std::string> normalize_library_relative_path(std::string_view text);

// The first source whose canonical id is the sound's id and whose normalised path is the sound's.
std::optional<CommunityPackSource> find_community_pack_source(std::span<const CommunityPackSource> sources,
                                                              const SoundInfo& sound);

SoundRecord sound_record_from_sound_info(const SoundInfo& sound, SoundSource source);

}  // namespace kivo::app
