#include "app/soundboard/soundboard_library/library_document.h"

#include <utility>

#include "app/soundboard/soundboard_library/library_paths.h"
#include "app/soundboard/soundboard_library/library_validation.h"
#include "kivo-base/files.h"

namespace kivo::app {

base::Result<std::optional<SoundboardOverlayV2>> read_library_document(const std::filesystem::path& path) {
  auto bytes = read_soundboard_file_capped(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return std::optional<SoundboardOverlayV2>();
  // The reader's own description names nothing the user can act on.
  auto document = parse_library_document(**bytes);
  if (!document) return base::fail("The soundboard library metadata is invalid");
  if (auto checked = validate_soundboard_library(*document); !checked) return std::unexpected(std::move(checked.error()));
  return std::optional<SoundboardOverlayV2>(std::move(*document));
}

base::Result<std::string> serialize_library_document(const SoundboardOverlayV2& document) {
  if (auto checked = validate_soundboard_library(document); !checked) return std::unexpected(std::move(checked.error()));
  std::string bytes = write_library_document(document);
  // A text that is not UTF-8 would be written as it stands, and the strict reader refuses it.
  if (!base::is_valid_utf8(bytes)) return base::fail("Failed to serialize soundboard metadata");
  // Every load refuses a larger file: writing one would leave a library that only its backup opens.
  if (bytes.size() > kSoundboardFileCapBytes) return base::fail("Soundboard metadata exceeds the supported size");
  return bytes;
}

}  // namespace kivo::app
