#pragma once
// config.json as a whole: its six members, loading (capped read, UTF-8, strict parse, migration
// to version 7, recovery of an unreadable file), and saving (pretty JSON with a final line feed,
// written atomically).
//
//   std::lock_guard lock(config_file_lock());
//   AppConfig config = AppConfig::load_from(path);   // never fails
//   config.audio.block_size = 8192;
//   if (auto saved = config.save_to(path); !saved) report(saved.error().text());
//
// Loading never writes config.json (it may write a preserved copy beside it) and takes no lock;
// the caller holds config_file_lock around every load-change-save. Any thread; blocks on the disk.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/base/config/account_config.h"
#include "app/base/config/audio_config.h"
#include "app/base/config/lab_config.h"
#include "app/base/config/settings_file.h"
#include "app/base/config/ui_config.h"
#include "app/base/config/voice_config.h"
#include "kivo-base/error.h"
#include "platform/paths.h"

namespace kivo::app {

struct AppConfig {
  std::uint32_t version = CURRENT_CONFIG_VERSION;
  AudioConfig audio;
  VoiceConfig voice;
  UiConfig ui;
  LabState lab;
  TtsConfig tts;
  AccountConfig account;  // written only when it holds something

  // The document in `text` as stored (no migration): one JSON object; `version` a u32 (0 when
  // missing); each present section read by its reader; other keys skipped. A repeated key fails
  // at the top and in records, keeps its last value inside dsp_calibration and params, and turns
  // a lenient interface record into its defaults. The error is the reader's text.
  static std::expected<AppConfig, std::string> parse(std::string_view text);
  // Loads, migrates and returns the settings at `path`; the defaults when there is no file or it
  // cannot be read or parsed (then a copy of it is preserved beside it). First removes the
  // temporaries that saves killed mid-write left beside it (base::remove_stale_temporaries).
  static AppConfig load_from(const std::filesystem::path& path);
  // Writes the document in the pretty layout with a final line feed through write_config_atomically.
  base::Result<void> save_to(const std::filesystem::path& path) const;
  // The document as one value: `version`, `audio`, `voice`, `ui`, `lab`, `tts`.
  void serialize(base::json::TextWriter& out) const;

  friend bool operator==(const AppConfig&, const AppConfig&) = default;
};

// The migration steps for a document read as `from_version` (below 7), then version 7.
void migrate_app_config(AppConfig& config, std::uint32_t from_version);

// config_path, then config_file_lock held around AppConfig::load_from.
AppConfig read_app_config_locked(const platform::Paths& paths);

// The settings for the front end: the document as read_app_config_locked gives it, written
// compactly without a final line feed, with `audio.pitch_shift` replaced by the active voice's
// pitch shift when the caller found one (the first voice of the library whose id is the active
// id). Reads only; never fails.
std::string load_app_config(const platform::Paths& paths, std::optional<std::int32_t> active_voice_pitch_shift);

}  // namespace kivo::app
