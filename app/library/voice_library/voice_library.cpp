/*
 * Loads, saves and queries the voice library kept in voices.json, and holds the small fixed tables
 * of voice avatars and default pitches. One key table drives both reading and writing of entries,
 * so the file form and the compact front-end form share their keys and order. Loading turns text
 * into a library through a strict reader that accepts all or nothing; a lenient variant salvages
 * single entries instead. Code that changes the library takes the lock, loads, edits and saves
 * before letting go, as the pitch default step does.
 */
#include "app/library/voice_library/voice_library.h"
#include "app/library/voice_library/custom_voices.h"
#include "app/library/voice_library/voice_library_commands.h"

#include <array>
#include <cstdlib>
#include <functional>
#include <limits>
#include <utility>
#include <system_error>

#include <fmt/format.h>

#include "app/base/commands/command_binding.h"
#include "app/base/config/settings_file.h"
#include "app/inference/inference_runtime/runtime_selection.h"
#include "kivo-base/files.h"
#include "kivo-base/json.h"
#include "kivo-base/json_record.h"
#include "kivo-base/log.h"
#include "kivo-base/rfc3339.h"

namespace kivo::app {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

// Indexed by the numeric value of VoiceSource in both directions, so the order must follow the
// enumerators. Reordering the texts would change the meaning of files already saved.
constexpr std::array<std::string_view, 5> kSourceTexts{"bundled", "community", "custom", "vocarium_catalog",
                                                       "unknown"};

constexpr std::array<std::string_view, 11> kRaisedPitchVoices{
    "vexa-v1", "ahri-v1", "iron-v1", "jinx-v1", "sage-v1", "neon-v1",
    "yoru-v1", "egirl-v1", "reyna-v1", "gurl-gurl-v1", "anya-forger-v1"};
constexpr std::int32_t kRaisedPitchSemitones = 9;

// The file names do not follow from the ids ("sleeper-v1" has "harbor-statesman.webp"), so each
// pair has to be listed.
constexpr std::array<BuiltInVoiceAvatar, 12> kBuiltInAvatars{{
    {"inferno-v1", "/ios-app/voices/inferno-demon.webp"},
    {"bluster-v1", "/ios-app/voices/bluster-kid.webp"},
    {"orbit-v1", "/ios-app/voices/orbit-founder.webp"},
    {"reefy-v1", "/ios-app/voices/reef-buddy.webp"},
    {"brass-v1", "/ios-app/voices/brass-mogul.webp"},
    {"sleeper-v1", "/ios-app/voices/harbor-statesman.webp"},
    {"vexa-v1", "/ios-app/voices/wind-duelist.webp"},
    {"rift-doc-v1", "/ios-app/voices/rift-doc.webp"},
    {"ninja-v1", "/ios-app/voices/ninja-shadow.webp"},
    {"storyteller-v1", "/ios-app/voices/storyteller-sage.webp"},
    {"villager-v1", "/ios-app/voices/villager-quest.webp"},
    {"egirl-v1", "/ios-app/voices/egirl.webp"},
}};

std::shared_ptr<spdlog::logger> library_log() { return base::logger("app.voice_library"); }

// One overload for each field type, so that the key table can call write without knowing the type.
void write(json::TextWriter& out, const std::string& value) { out.string(value); }
void write(json::TextWriter& out, bool value) { out.boolean(value); }
void write(json::TextWriter& out, std::int32_t value) { out.signed_integer(value); }
void write(json::TextWriter& out, std::uint32_t value) { out.unsigned_integer(value); }
void write(json::TextWriter& out, std::uint64_t value) { out.unsigned_integer(value); }
void write(json::TextWriter& out, VoiceSource value) { out.string(voice_source_text(value)); }
// An empty optional becomes null, so its key stays in the output. Overloads for plain types must
// stand above this template: for a std::string or an integer, a later one in this namespace would
// not be found when the template is instantiated.
template <class T>
void write(json::TextWriter& out, const std::optional<T>& value) {
  if (value) {
    write(out, *value);
  } else {
    out.null();
  }
}

// Tells a value of the wrong type from an unknown text, so the logged error names the real cause.
// The match is exact: "Custom" is refused, "custom" is read.
std::expected<VoiceSource, std::string> read_source(const json::Value& value) {
  if (!value.is_string()) return std::unexpected(json::invalid_type(value, "a string"));
  if (auto source = voice_source_from_text(value.get_ref<const std::string&>())) return *source;
  return std::unexpected(json::unknown_variant(value.get_ref<const std::string&>(), kSourceTexts));
}

// One key of an entry: how it is read and written. The table's order is the file's order.
struct EntryKey {
  std::string_view key;
  bool required;  // absent: the file is unreadable
  // Stores the value in the entry, or returns the error text and leaves the field as it was.
  std::function<std::expected<void, std::string>(const json::Value&, VoiceEntry&)> read;
  std::function<void(const VoiceEntry&, json::TextWriter&)> write;
};

// Ties a key to a field through a member pointer. T is deduced from the field and selects both the
// JSON reader and the write overload; sample_rate, for example, gives an optional 32-bit unsigned
// integer.
template <class T>
EntryKey member(std::string_view key, T VoiceEntry::*field, bool required = false) {
  return EntryKey{key, required,
                  [field](const json::Value& value, VoiceEntry& entry) -> std::expected<void, std::string> {
                    auto read = json::read_value<T>(value);
                    if (!read) return std::unexpected(std::move(read.error()));
                    entry.*field = std::move(*read);
                    return {};
                  },
                  [field](const VoiceEntry& entry, json::TextWriter& out) { write(out, entry.*field); }};
}

// Built once on first use and shared afterwards. A field added to VoiceEntry is neither loaded nor
// saved until it has a row here. "source" has its own functions because its enum value is stored
// as text.
const std::vector<EntryKey>& entry_keys() {
  static const std::vector<EntryKey> keys{
      member("id", &VoiceEntry::id, true),
      member("name", &VoiceEntry::name, true),
      member("modelPath", &VoiceEntry::model_path, true),
      member("indexPath", &VoiceEntry::index_path),
      member("imagePath", &VoiceEntry::image_path),
      member("sampleRate", &VoiceEntry::sample_rate),
      member("createdAt", &VoiceEntry::created_at, true),
      member("pitchShift", &VoiceEntry::pitch_shift),
      EntryKey{"source", false,
               [](const json::Value& value, VoiceEntry& entry) -> std::expected<void, std::string> {
                 auto source = read_source(value);
                 if (!source) return std::unexpected(source.error());
                 entry.source = *source;
                 return {};
               },
               [](const VoiceEntry& entry, json::TextWriter& out) { write(out, entry.source); }},
      member("isHalf", &VoiceEntry::is_half),
      member("embChannels", &VoiceEntry::emb_channels),
      member("requiresF0", &VoiceEntry::requires_f0),
      member("rvcVersion", &VoiceEntry::rvc_version),
      member("inputStyle", &VoiceEntry::input_style),
      member("inputCount", &VoiceEntry::input_count),
      member("outputCount", &VoiceEntry::output_count),
  };
  return keys;
}

// Walks the key table rather than the JSON object, so keys without a row are ignored and are gone
// after the next save. The first failing key in table order gives the error.
std::expected<VoiceEntry, std::string> read_entry(const json::Value& value) {
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "struct VoiceEntry"));
  VoiceEntry entry;
  for (const EntryKey& key : entry_keys()) {
    const auto found = value.find(std::string(key.key));
    if (found == value.end()) {
      if (key.required) return std::unexpected(json::missing_field(key.key));
      // An absent optional key keeps the field's default: pitch 0, source unknown, or an empty
      // optional. An entry with only id, name, modelPath and createdAt is therefore complete
      // enough to load.
      continue;
    }
    if (auto read = key.read(*found, entry); !read) return std::unexpected(read.error());
  }
  return entry;
}

// All or nothing: one bad entry or a wrongly typed member makes the whole text unreadable. Absent
// members are fine, so "{}" reads as an empty library.
std::expected<VoiceLibrary, std::string> read_library(std::string_view text) {
  auto parsed = json::parse(text, json::ReadOptions(json::DuplicateKeys::kRefuse));
  if (!parsed) return std::unexpected(parsed.error().text());
  const json::Value& root = *parsed;
  if (!root.is_object()) return std::unexpected(json::invalid_type(root, "struct VoiceLibrary"));
  VoiceLibrary library;
  if (const auto voices = root.find("voices"); voices != root.end()) {
    if (!voices->is_array()) return std::unexpected(json::invalid_type(*voices, "a sequence"));
    for (const json::Value& element : *voices) {
      auto entry = read_entry(element);
      if (!entry) return std::unexpected(entry.error());
      library.voices.push_back(std::move(*entry));
    }
  }
  // The id is taken as it stands and is not compared with the voices read above.
  if (const auto active = root.find("activeVoiceId"); active != root.end()) {
    auto read = json::read_value<std::optional<std::string>>(*active);
    if (!read) return std::unexpected(read.error());
    library.active_voice_id = std::move(*read);
  }
  // A file without this key keeps revision 0, which is what makes apply_community_pitch_defaults
  // treat it as not yet migrated.
  if (const auto version = root.find("pitchDefaultsVersion"); version != root.end()) {
    auto read = json::read_value<std::uint32_t>(*version);
    if (!read) return std::unexpected(read.error());
    library.pitch_defaults_version = *read;
  }
  return library;
}

// Shared by the file text and serialize(); only the writer's layout differs between them.
void write_entry(const VoiceEntry& entry, json::TextWriter& out) {
  out.begin_object();
  for (const EntryKey& key : entry_keys()) {
    out.key(key.key);
    key.write(entry, out);
  }
  out.end_object();
}

}  // namespace

std::mutex VOICE_LIBRARY_LOCK;

// Indexes without a range check, so source must be one of the declared enumerators.
std::string_view voice_source_text(VoiceSource source) { return kSourceTexts[static_cast<std::size_t>(source)]; }

std::optional<VoiceSource> voice_source_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kSourceTexts.size(); ++i) {
    if (kSourceTexts[i] == text) return static_cast<VoiceSource>(i);
  }
  return std::nullopt;
}

// Each optional is tested before it is read, and any gap or unlisted value ends in "unclassified".
// For example v1, not half, 48000, 256, no f0 and "okada" give "rvc-v1-f32-48k-256-no-f0-okada".
// The starter voice check compares against the literal "unclassified", so that text must stay the
// same in both places.
std::string VoiceEntry::model_class() const {
  if (!rvc_version || (*rvc_version != "v1" && *rvc_version != "v2")) return "unclassified";
  // Tests presence, not truth: is_half or requires_f0 holding false is a known fact and passes.
  if (!is_half || !sample_rate || !emb_channels || !requires_f0) return "unclassified";
  if (!input_style || (*input_style != "okada" && *input_style != "web")) return "unclassified";
  std::string_view rate;
  switch (*sample_rate) {
    case 16000: rate = "16k"; break;
    case 32000: rate = "32k"; break;
    case 40000: rate = "40k"; break;
    case 48000: rate = "48k"; break;
    // A rate outside the four listed, such as 44100, has no class even when all other facts are
    // known.
    default: return "unclassified";
  }
  if (*emb_channels != 256 && *emb_channels != 768) return "unclassified";
  return fmt::format("rvc-{}-{}-{}-{}-{}-{}", *rvc_version, *is_half ? "f16" : "f32", rate, *emb_channels,
                     *requires_f0 ? "f0" : "no-f0", *input_style);
}

// Overwrites all eight facts together, so none from an earlier probe stays behind. Identity,
// paths, pitch and source are left alone.
void VoiceEntry::set_model_facts(const core::WorkerModelInfo& info) {
  sample_rate = info.sample_rate;
  is_half = info.is_half;
  emb_channels = info.emb_channels;
  requires_f0 = info.requires_f0;
  rvc_version = info.rvc_version;
  input_style = info.input_style;
  input_count = info.input_count;
  output_count = info.output_count;
}

std::string VoiceEntry::serialize() const {
  json::TextWriter out(json::Layout::kCompact);
  write_entry(*this, out);
  return out.take();
}

fs::path voice_library_path(const platform::Paths& paths) {
  return paths.roaming_data_dir().value_or(fs::path(".")) / "voices.json";
}

// Relative model and image paths in entries, such as "<id>/model.onnx", start from this folder,
// which lies beside voices.json.
fs::path voices_dir(const platform::Paths& paths) {
  return paths.roaming_data_dir().value_or(fs::path(".")) / "voices";
}

std::expected<fs::path, std::string> process_models_dir(const platform::Paths& paths) {
  return resolve_models_dir(process_models_dir_search(paths));
}

// The caller must hold VOICE_LIBRARY_LOCK even if it only reads, because a load can also set a
// copy of the file aside.
VoiceLibrary load_voice_library(const fs::path& path) {
  (void)base::remove_stale_temporaries(path);
  std::error_code error;
  (void)fs::status(path, error);
  // A missing file is the normal first start: it returns before the code that sets a copy aside,
  // and logs at debug level only.
  if (error || !fs::exists(path, error)) {
    library_log()->debug("No voices.json found, using empty library");
    return {};
  }
  auto bytes = base::read_file_capped(path, VOICE_LIBRARY_READ_LIMIT);
  std::string read_error;
  if (!bytes) {
    read_error = bytes.error().text();
  } else if (!base::is_valid_utf8(*bytes)) {
    // Bad UTF-8 is given the same kind of error text as a failed read, so both go through the one
    // branch below.
    read_error = base::CappedReadError{base::CappedReadError::NotUtf8{}}.text();
  }
  // The copy is requested before the empty library is returned, since a caller may add a voice to
  // that empty library and save it over the same path.
  if (!read_error.empty()) {
    library_log()->warn("Failed to read voices.json: {}, using empty", read_error);
    (void)preserve_unreadable_settings_file(path);
    return {};
  }
  auto library = read_library(*bytes);
  if (!library) {
    library_log()->warn("Failed to parse voices.json: {}, using empty", library.error());
    (void)preserve_unreadable_settings_file(path);
    return {};
  }
  // Reached only after the whole file has been read and parsed, so a damaged file does not clear
  // its own record.
  forget_unreadable_settings_file(path);
  library_log()->debug("Loaded {} voices from {}", library->voices.size(), path.string());
  // The move is explicit because the library sits inside the expected; returning *library alone
  // would copy all entries.
  return std::move(*library);
}

// Lets a caller tell an empty library from an unreadable one: a file holding "{}" gives a library
// with no voices, while a damaged file gives nullopt.
std::optional<VoiceLibrary> read_intact_voice_library(const fs::path& path) {
  auto bytes = base::read_file_capped(path, VOICE_LIBRARY_READ_LIMIT);
  if (!bytes || !base::is_valid_utf8(*bytes)) return std::nullopt;
  auto library = read_library(*bytes);
  if (!library) return std::nullopt;
  return std::move(*library);
}

std::vector<VoiceEntry> read_voice_entries_leniently(const fs::path& path) {
  auto bytes = base::read_file_capped(path, VOICE_LIBRARY_READ_LIMIT);
  if (!bytes || !base::is_valid_utf8(*bytes)) return {};
  // Uses the parser's default options instead of the duplicate-key refusal that read_library asks
  // for.
  auto parsed = json::parse(*bytes);
  if (!parsed || !parsed->is_object()) return {};
  const auto voices = parsed->find("voices");
  if (voices == parsed->end() || !voices->is_array()) return {};
  std::vector<VoiceEntry> entries;
  for (const json::Value& element : *voices) {
    // Each element is still read by the strict entry reader, but a failure drops only that
    // element: of three entries whose second lacks createdAt, the first and third are returned.
    if (auto entry = read_entry(element)) entries.push_back(std::move(*entry));
  }
  return entries;
}

// The lock covers the load alone, so the result is a snapshot. Saving it back could undo a change
// made in between; code that edits must hold the lock itself from load to save. It must not be
// called with the lock already held.
VoiceLibrary load_voice_library_locked(const platform::Paths& paths) {
  const fs::path path = voice_library_path(paths);
  std::lock_guard lock(VOICE_LIBRARY_LOCK);
  return load_voice_library(path);
}

// The three top-level keys must match those in read_library, where an unknown key is skipped
// without an error. An empty library is written as an empty array, null and its revision number.
std::string voice_library_text(const VoiceLibrary& library) {
  json::TextWriter out(json::Layout::kPretty);
  out.begin_object();
  out.key("voices");
  out.begin_array();
  for (const VoiceEntry& entry : library.voices) write_entry(entry, out);
  out.end_array();
  out.key("activeVoiceId");
  write(out, library.active_voice_id);
  out.key("pitchDefaultsVersion");
  out.unsigned_integer(library.pitch_defaults_version);
  out.end_object();
  std::string text = out.take();
  text.push_back('\n');
  return text;
}

// Logs success only; a failure goes back to the caller, which decides whether to log it. The
// caller holds VOICE_LIBRARY_LOCK.
base::Result<void> save_voice_library(const VoiceLibrary& library, const fs::path& path) {
  if (auto saved = write_config_atomically(path, voice_library_text(library), VOICE_LIBRARY_READ_LIMIT); !saved) {
    return saved;
  }
  library_log()->debug("Saved {} voices to {}", library.voices.size(), path.string());
  return {};
}

std::string voice_created_at_now(const base::Clock* clock) {
  const auto now = clock != nullptr ? clock->now_wall() : std::chrono::system_clock::now();
  return base::format_rfc3339(now, base::Rfc3339Fraction::kFewestExact, base::Rfc3339Zone::kPlusZero);
}

// 0 means that there is no special default, so callers can treat it as nothing to apply.
std::int32_t community_voice_pitch_default(std::string_view voice_id) {
  for (const std::string_view id : kRaisedPitchVoices) {
    if (id == voice_id) return kRaisedPitchSemitones;
  }
  return 0;
}

// Holds the lock from load to save so that no other change falls in between. A missing file loads
// as an empty library at revision 0, so this step then creates voices.json.
base::Result<void> apply_community_pitch_defaults(const platform::Paths& paths) {
  const fs::path path = voice_library_path(paths);
  std::lock_guard lock(VOICE_LIBRARY_LOCK);
  VoiceLibrary library = load_voice_library(path);
  if (library.pitch_defaults_version != 0) return {};
  std::size_t changed = 0;
  for (VoiceEntry& entry : library.voices) {
    const std::int32_t pitch = community_voice_pitch_default(entry.id);
    // A pitch other than 0 is taken as already chosen: "ahri-v1" at 0 becomes 9, but at -3 it
    // stays -3.
    if (entry.pitch_shift != 0 || pitch == 0) continue;
    entry.pitch_shift = pitch;
    ++changed;
  }
  // Set even when no entry changed, so later starts stop at the revision test. A user who
  // afterwards sets a raised voice back to 0 keeps that 0.
  library.pitch_defaults_version = CURRENT_PITCH_DEFAULTS_VERSION;
  // If the save fails, the revision on disk is not advanced by this step, so the next start tries
  // again.
  if (auto saved = save_voice_library(library, path); !saved) {
    library_log()->warn("Failed to persist community pitch default migration: {}", saved.error().text());
    return saved;
  }
  library_log()->info("Applied community pitch defaults to {} legacy voice(s)", changed);
  return {};
}

std::span<const BuiltInVoiceAvatar> built_in_voice_avatars() { return kBuiltInAvatars; }

// The returned view points into the constant table and stays valid for the life of the process.
std::optional<std::string_view> built_in_voice_avatar(std::string_view voice_id) {
  for (const BuiltInVoiceAvatar& avatar : kBuiltInAvatars) {
    if (avatar.voice_id == voice_id) return avatar.path;
  }
  return std::nullopt;
}

// Also registers the library file and custom voice commands, so one call binds all three groups.
void register_voice_library_commands(commands::CommandRegistry& registry) {
  registry.bind("get_active_rvc_voice", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "get_active_rvc_voice", context, std::move(call),
        [](platform::Paths& paths) -> commands::Outcome {
          const auto active = load_voice_library_locked(paths).active_voice_id;
          return commands::Reply(active ? json::Value(*active) : json::Value(nullptr));
        },
        commands::State<platform::Paths>{"app"});
  });
  register_voice_library_file_commands(registry);
  register_custom_voice_commands(registry);
}

}  // namespace kivo::app
