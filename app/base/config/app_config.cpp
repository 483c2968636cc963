/*
 * Turns the settings file into an AppConfig and back. A load goes from a capped read through a
 * UTF-8 check, the parse and the migration, and each failure on that path ends in default
 * settings, not an error. Parsing and writing work section by section: the document table hands
 * each top-level key to its section's own reader, and serialize calls the sections' writers in the
 * same order. load_from and save_to take no lock themselves; read_app_config_locked adds it for
 * callers that only read.
 */
#include "app/base/config/app_config.h"

#include <mutex>
#include <span>
#include <system_error>

#include "kivo-base/files.h"
#include "kivo-base/json_record.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-base/log.h"

namespace kivo::app {
namespace {

namespace fs = std::filesystem;
using base::json::DuplicateAction;
using base::json::Value;

auto log() { return base::logger("app.config"); }

// Looks for the key at any depth of the path, so an object nested several levels inside a matching
// one is still found.
bool is_under(std::span<const std::string> place, std::string_view key) {
  for (const std::string& segment : place) {
    if (segment == key) return true;
  }
  return false;
}

// Repeated keys by place (see AppConfig::parse). Values the readers skip keep their last key.
DuplicateAction config_duplicate_rule(std::span<const std::string> place) {
  // The place is the path of the object that holds the repeated key, so an empty one means the top
  // level. For example, block_size given twice in audio has the place [audio], depth 1, and is
  // refused, while a repeat one object deeper has depth 2 and keeps its last value.
  if (place.empty()) return DuplicateAction::kRefuse;
  const std::string_view section = place[0];
  const std::size_t depth = place.size();
  if (section == "audio" || section == "tts") return depth == 1 ? DuplicateAction::kRefuse : DuplicateAction::kLastWins;
  if (section == "voice") {
    if (depth == 1 || (depth == 2 && place[1] == "gpu_adapter_identity")) return DuplicateAction::kRefuse;
    return DuplicateAction::kLastWins;
  }
  if (section == "ui") {
    if (depth == 1) return DuplicateAction::kRefuse;
    // Depth is at least 2 here, which makes place[1] valid.
    return place[1] == "window_behavior" ? DuplicateAction::kReplaceByNull : DuplicateAction::kLastWins;
  }
  if (section == "lab") {
    // The lab records and the source document refuse repeats; parameter objects keep the last.
    if (is_under(place, "params")) return DuplicateAction::kLastWins;
    return DuplicateAction::kRefuse;
  }
  return DuplicateAction::kLastWins;
}

// Builds the table entry for one section. The first function reads into a temporary and moves it
// over only on success, so a section that fails leaves the member as it was. The second puts a
// default-built section in place.
template <class S>
base::json::Field<AppConfig> section_field(std::string_view key, S AppConfig::*member) {
  return base::json::Field<AppConfig>{
      key, {},
      [member](const Value& value, AppConfig& config) -> std::expected<void, std::string> {
        auto section = S::deserialize(value);
        if (!section) return std::unexpected(std::move(section.error()));
        config.*member = std::move(*section);
        return {};
      },
      [member](AppConfig& config) { config.*member = S{}; },
      {}};
}

// Built on first use and shared afterwards. A missing version reads as 0, not as the current
// version that a fresh AppConfig carries, so a file without one goes through every migration step.
const base::json::FieldTable<AppConfig>& document_fields() {
  static const base::json::FieldTable<AppConfig> table{
      base::json::field("version", &AppConfig::version, std::uint32_t{0}),
      section_field("audio", &AppConfig::audio),
      section_field("voice", &AppConfig::voice),
      section_field("ui", &AppConfig::ui),
      section_field("lab", &AppConfig::lab),
      section_field("tts", &AppConfig::tts),
      section_field("account", &AppConfig::account),
  };
  return table;
}

// Folds only A to Z and compares other bytes exactly, so the result does not depend on the locale.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Shared end of both failure paths in load_from. The copy is preserved before the defaults are
// returned, because the caller's next save may replace the file.
AppConfig unreadable(const fs::path& path) {
  preserve_unreadable_settings_file(path);
  return AppConfig{};
}

}  // namespace

// Repeats are judged while the text is parsed, before the table sees any value. Unlike the
// sections, the document is not accepted as an array.
std::expected<AppConfig, std::string> AppConfig::parse(std::string_view text) {
  auto value = base::json::parse(text, {base::json::DuplicateKeys::kByPlace, config_duplicate_rule});
  if (!value) return std::unexpected(value.error().text());
  return base::json::read_record_with(*value, "AppConfig", document_fields(),
                                      {base::json::UnknownFields::kIgnore, /*accept_array_form=*/false});
}

// The steps add up: a document from version 3 skips the first, then gets the backend change, echo
// cancellation off and the adapter check, while one from version 6 gets only the last.
// from_version is a separate copy, so setting config.version cannot disturb the comparisons.
void migrate_app_config(AppConfig& config, std::uint32_t from_version) {
  if (from_version <= 2 && equals_ignoring_ascii_case(config.voice.pitch_type, "crepe")) {
    config.voice.pitch_type = "rmvpe";
  }
  if (from_version <= 3 && config.audio.noise_suppression_backend == "auto") {
    config.audio.noise_suppression_backend = "rnnoise";
  }
  if (from_version <= 5) config.audio.echo_cancellation_enabled = false;
  if (from_version <= 6) {
    // The stored device number and LUID are kept only when an adapter identity accompanies them.
    if (!config.voice.gpu_adapter_identity) {
      config.voice.gpu_device_id.reset();
      config.voice.gpu_adapter_luid.reset();
    }
    config.version = CURRENT_CONFIG_VERSION;
  }
}

AppConfig AppConfig::load_from(const fs::path& path) {
  // What saves killed mid-write left beside the file; saves still running keep theirs.
  base::remove_stale_temporaries(path);
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  // A failed status query counts as a missing file, so no copy is preserved on this path.
  if (error || !fs::exists(status)) {
    log()->info("No config file found, using defaults");
    return AppConfig{};
  }
  auto bytes = base::read_file_capped(path, CONFIG_READ_LIMIT);
  // Text that is not UTF-8 becomes a read error, so it shares the branch below and never reaches
  // the parser.
  if (bytes && !base::is_valid_utf8(*bytes)) bytes = std::unexpected(base::CappedReadError{base::CappedReadError::NotUtf8{}});
  if (!bytes) {
    log()->warn("Failed to read config file: {}, using defaults", bytes.error().text());
    return unreadable(path);
  }
  auto config = parse(*bytes);
  if (!config) {
    log()->warn("Failed to parse config: {}, using defaults", config.error());
    return unreadable(path);
  }
  // Reached only after a successful parse.
  forget_unreadable_settings_file(path);
  // A version above the current one is kept as read and not migrated.
  if (config->version < CURRENT_CONFIG_VERSION) {
    log()->info("Migrating config from v{} to v{}", config->version, CURRENT_CONFIG_VERSION);
    migrate_app_config(*config, config->version);
  }
  log()->debug("Config loaded from {}", path.string());
  return std::move(*config);
}

void AppConfig::serialize(base::json::TextWriter& out) const {
  out.begin_object();
  out.key("version");
  out.unsigned_integer(version);
  out.key("audio");
  audio.serialize(out);
  out.key("voice");
  voice.serialize(out);
  out.key("ui");
  ui.serialize(out);
  out.key("lab");
  lab.serialize(out);
  out.key("tts");
  tts.serialize(out);
  if (!account.empty()) {
    out.key("account");
    account.serialize(out);
  }
  out.end_object();
}

// The whole text is built in memory before the write starts, and a write error is passed on
// unchanged.
base::Result<void> AppConfig::save_to(const fs::path& path) const {
  base::json::TextWriter out(base::json::Layout::kPretty);
  serialize(out);
  std::string text = out.take();
  text.push_back('\n');
  if (auto written = write_config_atomically(path, text); !written) return written;
  log()->debug("Config saved to {}", path.string());
  return {};
}

// The lock covers the whole load, including the removal of temporaries and any preserved copy.
AppConfig read_app_config_locked(const platform::Paths& paths) {
  const fs::path path = config_path(paths);
  std::lock_guard lock(config_file_lock());
  return AppConfig::load_from(path);
}

// The lock is already released when the pitch shift is replaced. The change touches only this
// in-memory copy, and without a value the stored pitch shift stands.
std::string load_app_config(const platform::Paths& paths, std::optional<std::int32_t> active_voice_pitch_shift) {
  AppConfig config = read_app_config_locked(paths);
  if (active_voice_pitch_shift) config.audio.pitch_shift = *active_voice_pitch_shift;
  base::json::TextWriter out(base::json::Layout::kCompact);
  config.serialize(out);
  return out.take();
}

}  // namespace kivo::app
