/*
 * Edits the name and tags of one sound inside a single change_library transaction: the first
 * callback validates and changes the loaded document, the second builds the view that is returned.
 * User records are searched first, then community ones, and both are edited in place. A built-in
 * sound is compared with the catalogue, and an override holds just the fields that differ.
 */
#include "app/soundboard/soundboard_library/sound_metadata.h"

#include <algorithm>
#include <utility>

#include "app/soundboard/soundboard_library/library_loading.h"
#include "kivo-base/unicode.h"

namespace kivo::app {
namespace {

// Blank tags are skipped before they count towards kSoundTagsMax, so 3 blank and 20 real tags keep
// all 20. Further tags are dropped without an error, and duplicates stay.
std::vector<std::string> kept_tags(const std::vector<std::string>& tags) {
  std::vector<std::string> kept;
  for (const std::string& tag : tags) {
    if (kept.size() == kSoundTagsMax) break;
    const std::string_view trimmed = base::unicode::trim_white_space(tag);
    if (!trimmed.empty()) kept.emplace_back(trimmed);
  }
  return kept;
}

// The pointer refers into the vector, so it holds only until records are added or removed.
SoundRecord* find_record(std::vector<SoundRecord>& records, std::string_view id) {
  const auto found = std::find_if(records.begin(), records.end(), [&](const SoundRecord& record) { return record.id == id; });
  return found == records.end() ? nullptr : &*found;
}

}  // namespace

base::Result<LibraryView> update_sound_metadata(const platform::Paths& paths, std::string_view sound_id,
                                                std::string_view name, const std::vector<std::string>& tags) {
  return change_library(
      paths, "editing sounds",
      [&](LibraryTransaction& transaction) -> base::Result<void> {
        const std::string_view trimmed = base::unicode::trim_white_space(name);
        // Counted in Unicode scalars after trimming: "  é " encoded as one code point has length
        // 1, whatever its bytes.
        const std::size_t length = base::unicode::scalar_count(trimmed);
        if (length == 0 || length > kSoundNameMaxScalars) return base::fail("Sound name must be between 1 and 100 characters");
        std::vector<std::string> new_tags = kept_tags(tags);
        SoundboardOverlayV2& document = transaction.loaded.document;
        SoundRecord* record = find_record(document.user_sounds, sound_id);
        if (record == nullptr) record = find_record(document.community_sounds, sound_id);
        if (record != nullptr) {
          record->name = std::string(trimmed);
          record->tags = std::move(new_tags);
          return {};
        }
        const auto& builtins = transaction.catalogue.sounds;
        const auto builtin = std::find_if(builtins.begin(), builtins.end(), [&](const SoundInfo& s) { return s.id == sound_id; });
        if (builtin == builtins.end()) return base::fail("The selected sound no longer exists");
        // operator[] creates an empty override when there is none, which is why the is_empty check
        // below must erase it again.
        SoundOverride& entry = document.bundled_overrides[builtin->id];
        if (trimmed == builtin->name) {
          entry.name.reset();
        } else {
          entry.name = std::string(trimmed);
        }
        if (new_tags == builtin->tags) {
          entry.tags.reset();
        } else {
          entry.tags = std::move(new_tags);
        }
        if (entry.is_empty()) document.bundled_overrides.erase(builtin->id);
        return {};
      },
      [](LibraryTransaction& transaction) {
        return build_library_view(transaction.locations, transaction.catalogue, transaction.loaded.document);
      });
}

}  // namespace kivo::app
