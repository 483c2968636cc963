#pragma once
// The soundboard's sound records in their two stored forms.
//
// `SoundRecord` (with its `SoundSource`) is one sound the user owns, as the library document
// stores it. `SoundInfo` is the flat form of the built-in catalogue and the older library file,
// the shape of the resolved soundboard, and the form in which commands return one sound;
// `SoundLibrary` is a list of them with board names.
//
//   auto catalogue = SoundLibrary::deserialize(bytes);   // strict JSON, unknown members skipped
//   std::string reply = sound_info_json(info);           // {"poolOnly":false,"id":...}
//
// Plain values; the functions keep no state and may run on any thread.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kivo-base/error.h"

namespace kivo::app {

struct UserImportSource {
  std::optional<std::string> original_filename{};
  std::optional<std::string> checksum_sha256{};  // 64 lower-case hexadecimal digits when computed
  bool legacy_unverified = false;              // made by the legacy migration without its file

  friend bool operator==(const UserImportSource&, const UserImportSource&) = default;
};

struct CommunityDownloadSource {
  std::string provider{};
  std::string canonical_id{};
  std::string revision{};
  std::optional<std::string> checksum_sha256{};

  friend bool operator==(const CommunityDownloadSource&, const CommunityDownloadSource&) = default;
};

// Stored with the member "kind": "user_import" or "community_download".
using SoundSource = std::variant<UserImportSource, CommunityDownloadSource>;

struct SoundRecord {
  bool pool_only = false;
  std::string id{};
  std::string name{};
  std::string relative_path{};  // under the user sounds folder; "/" or "\" separated
  std::string icon{};
  std::string category = "general";
  std::vector<std::string> tags{};
  std::optional<std::string> color{};
  SoundSource source{};

  friend bool operator==(const SoundRecord&, const SoundRecord&) = default;
};

struct SoundInfo {
  bool pool_only = false;  // stored as "poolOnly"
  std::string id{};
  std::string name{};
  std::string path{};
  std::string icon{};
  std::string category = "general";
  std::string board = "default";
  std::vector<std::string> tags{};
  std::optional<std::string> color{};

  friend bool operator==(const SoundInfo&, const SoundInfo&) = default;
};

struct SoundLibrary {
  std::vector<SoundInfo> sounds{};
  std::vector<std::string> boards{};

  // The library of a missing file: no sounds and the one board "default".
  static SoundLibrary empty();

  // Reads a whole file: one JSON object with `sounds` and `boards`, nothing but blanks around it,
  // every repeated member name refused. The error's text is the reader's own; callers replace it.
  static base::Result<SoundLibrary> deserialize(std::string_view bytes);

  friend bool operator==(const SoundLibrary&, const SoundLibrary&) = default;
};

// The compact one-line JSON of a sound, all nine members in their order.
std::string sound_info_json(const SoundInfo& sound);

// "user_import" or "community_download".
std::string_view sound_source_kind(const SoundSource& source);

}  // namespace kivo::app
