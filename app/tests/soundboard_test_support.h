#pragma once
// What the soundboard library tests share: a temporary home with the program's folders, file
// helpers and small documents.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "app/soundboard_library/library_document.h"
#include "app/soundboard_library/library_paths.h"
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
