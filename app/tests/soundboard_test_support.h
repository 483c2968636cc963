#pragma once
// What the soundboard library tests share: a temporary home with the program's folders, file
// helpers and small documents.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "app/soundboard/soundboard_library/library_document.h"
#include "app/soundboard/soundboard_library/library_paths.h"
#include "app/tests/config_test_support.h"
#include "platform/paths.h"

namespace kivo::app::soundboard_testing {

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// 220 bytes of FLAC: a stream info that claims 4,294,967,294 frames of 8 channels at 44.1 kHz,
// then padding and no audio at all.
inline std::string flac_claiming_years_of_eight_channels() {
  std::string flac = "fLaC";
  flac += std::string("\x00\x00\x00\x22", 4);  // stream info, 34 bytes, more blocks follow
  flac += std::string("\x10\x00\x10\x00", 4);  // block sizes 4096
  flac += std::string(6, '\0');                   // frame sizes unknown
  const std::uint64_t packed = 44100ull << 44 | 7ull << 41 | 15ull << 36 | 4294967294ull;
  for (int i = 7; i >= 0; --i) flac += static_cast<char>(packed >> (8 * i));
  flac += std::string(16, '\0');  // no MD5
  const std::size_t padding = 220 - flac.size() - 4;
  flac += static_cast<char>(0x81);  // the last block: padding
  flac += static_cast<char>(padding >> 16);
  flac += static_cast<char>(padding >> 8);
  flac += static_cast<char>(padding);
  flac += std::string(padding, '\0');
  return flac;
}

inline SoundRecord user_sound(std::string id, std::string relative_path) {
  SoundRecord sound;
  sound.id = std::move(id);
  sound.name = sound.id;
  sound.relative_path = std::move(relative_path);
  sound.source = UserImportSource{};
  return sound;
}

inline SoundRecord community_sound(std::string id, std::string relative_path) {
  SoundRecord sound = user_sound(std::move(id), std::move(relative_path));
  sound.source = CommunityDownloadSource{.provider = "kivo_community_pack", .canonical_id = sound.id, .revision = "1"};
  return sound;
}

inline SoundboardOverlayV2 empty_document() {
  SoundboardOverlayV2 document;
  document.situation_media_migrated = true;
  document.legacy_migration_completed = true;
  return document;
}

inline SoundInfo catalogue_sound(std::string id, std::string path, std::string board = "default") {
  SoundInfo sound;
  sound.id = std::move(id);
  sound.name = sound.id;
  sound.path = std::move(path);
  sound.board = std::move(board);
  return sound;
}

// A home folder with the program's folders under it (config_test_support.h's layout): user sounds
// in <home>/data/daze.marlquist.app/sounds, the resource folder <home>/share/kivo-daze.
class SoundboardFolderTest : public testing::TempFolderTest {
 protected:
  platform::Paths paths() const { return testing::paths_under(folder_); }
  SoundboardLibraryPaths locations() const { return soundboard_library_paths(paths()).value(); }
  std::filesystem::path user_dir() const { return locations().user_dir; }
  std::filesystem::path bundled_dir() const { return folder_ / "share" / "kivo-daze" / "sounds"; }
  void write_catalogue(std::string_view json) const { write_file(bundled_dir() / "library.json", json); }
};

}  // namespace kivo::app::soundboard_testing
