#pragma once
// Single settings changed by the front end by dotted path ("audio.block_size"), applied as one
// load-change-save of config.json under config_file_lock.
//
//   std::vector<ConfigSettingUpdate> batch{{"audio.block_size", 8192}};
//   if (auto applied = apply_config_updates(config_path(paths), batch); !applied) reply(applied.error());
//
// Only the 36 paths of the key table are accepted. Each value is normalised to what its member
// may hold; a value of another kind stores the key's fallback rather than failing. A batch is all
// or nothing. Blocks on the disk; any thread that does not hold config_file_lock.

#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "kivo-base/error.h"
#include "kivo-base/json.h"

namespace kivo::app {

inline constexpr std::size_t kMaxConfigUpdateBatch = 16;

struct ConfigSettingUpdate {
  std::string key;
  base::json::Value value;

  // An object with "key" (a string) and "value" (any value, null included; other members ignored)
  // or the array [key, value]. Messages name "struct ConfigSettingUpdate".
  static std::expected<ConfigSettingUpdate, std::string> deserialize(const base::json::Value& value);

  friend bool operator==(const ConfigSettingUpdate&, const ConfigSettingUpdate&) = default;
};

// Fails, leaving the file as it was, with "Config update batch must contain 1-16 fields",
// "Duplicate config key: {key}" (checked before the file is read), "Unknown config key: {key}"
// (after the load, so an unreadable file is still preserved) or the writer's message.
base::Result<void> apply_config_updates(const std::filesystem::path& path,
                                        std::span<const ConfigSettingUpdate> updates);

}  // namespace kivo::app
