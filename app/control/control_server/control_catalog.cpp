/*
 * Gathers the voices, sounds and situations offered to control clients into one ControlCatalog and
 * writes it as JSON. build_control_catalog adds presets, library voices and fast voices first,
 * because saved combinations are then judged against that list. A failure to find the preset
 * folders or to read the controls, the soundboard or the situations ends the build with an error
 * text. A single item that cannot be used stays listed, a voice with its reason and the others
 * with available false.
 */
#include "app/control/control_server/control_catalog.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <utility>

#include "app/base/config/app_config.h"
#include "app/base/config/marlquist_settings.h"
#include "app/base/config/setting_values.h"
#include "app/inference/core_models/download_sources.h"
#include "app/library/beatrice_catalogue/beatrice_catalogue.h"
#include "app/library/voice_library/voice_library.h"
#include "app/live/hyperlite/hyperlite_activation.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/voice_activation/voice_activation_commands.h"
#include "app/live/voice_controls/controls_document.h"
#include "app/presets/preset_library/dsp_preset_dirs.h"
#include "app/presets/preset_library/dsp_preset_library.h"
#include "app/presets/preset_library/preset_compatibility.h"
#include "app/soundboard/situation_pool/situation_pool.h"
#include "app/soundboard/situation_source/situation_state.h"
#include "app/soundboard/soundboard_library/library_paths.h"
#include "app/soundboard/soundboard_library/soundboard_view.h"
#include "app/voice_setup/app_state/loaded_voice_model.h"
#include "kivo-base/files.h"
#include "kivo-base/json.h"
#include "kivo-base/poison_mutex.h"

namespace kivo::app {
namespace control_catalog_detail {

constexpr std::string_view kCatalogAppVersion = "1.4.0";

// Compares kind and id together, so a preset and a library voice with the same id are not
// confused. A voice that is listed but unavailable counts as missing.
bool has_available(const std::vector<ControlCatalogVoice>& voices, VoiceTarget::Kind kind, const std::string& id) {
  return std::ranges::any_of(voices, [&](const ControlCatalogVoice& voice) {
    return voice.target.kind == kind && voice.target.id == id && voice.available();
  });
}

// A regular file by its own metadata: a link, a folder or a missing file is not.
bool is_plain_file(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return false;
  return S_ISREG(info.st_mode);
}

// Any failure gives an empty set, not an error: the catalog is still built, and its sounds are
// then marked as not portable.
std::set<std::string> built_in_sound_ids(const platform::Paths& paths) {
  std::set<std::string> ids;
  const std::optional<std::filesystem::path> folder = resolve_bundled_sounds_dir(paths);
  if (!folder) return ids;
  auto bytes = base::read_file_capped(*folder / "library.json", kBuiltInSoundLibraryCapBytes);
  if (!bytes) return ids;
  auto library = SoundLibrary::deserialize(*bytes);
  if (!library) return ids;
  for (const SoundInfo& sound : library->sounds) ids.insert(sound.id);
  return ids;
}

std::optional<std::string> combination_reason(const SavedCombination& combination,
                                              const std::vector<ControlCatalogVoice>& built,
                                              const platform::Paths& paths) {
  const std::optional<std::string> unavailable{std::string(kCombinationUnavailableText)};
  if (combination.tuning) {
    const AppConfig config = read_app_config_locked(paths);
    const std::int32_t range = effective_pitch_range(config.voice.pitch_range_max);
    // Widened to 64 bits before std::abs because the lowest 32-bit value has no positive
    // counterpart in 32 bits. With a range of 12, a shift of -12 passes and one of 13 makes the
    // combination unavailable.
    if (std::abs(static_cast<std::int64_t>(combination.tuning->pitch_shift)) > range) return unavailable;
  }
  const VoiceCombination& selection = combination.selection;
  // Only a layer in kSelect mode names a voice that has to be there. With neither layer in that
  // mode, the pitch check above alone decides.
  if (selection.dsp.mode == LayerMode::kSelect) {
    if (!selection.dsp.target || !has_available(built, VoiceTarget::Kind::kDsp, *selection.dsp.target)) {
      return unavailable;
    }
  }
  if (selection.ai.mode == LayerMode::kSelect) {
    if (!selection.ai.target) return unavailable;
    // Every engine other than kRvc is looked up among the Hyperlite voices, so a further engine
    // needs its own case here.
    const VoiceTarget::Kind kind =
        selection.ai.target->engine == AiVoice::Engine::kRvc ? VoiceTarget::Kind::kRvc : VoiceTarget::Kind::kHyperlite;
    if (!has_available(built, kind, selection.ai.target->id)) return unavailable;
  }
  return std::nullopt;
}

// Shared by sounds and situations. Unlike voices they carry no reason, so a reader learns that an
// item is unavailable but not why.
void write_item(base::json::TextWriter& out, const ControlCatalogItem& item) {
  out.begin_object();
  out.key("id");
  out.string(item.id);
  out.key("name");
  out.string(item.name);
  out.key("available");
  out.boolean(item.available);
  out.key("portable");
  out.boolean(item.portable);
  out.end_object();
}

}  // namespace control_catalog_detail

// Writes one complete object into the caller's writer, so the catalog can stand alone, as in
// to_json, or be a value inside a larger document.
void ControlCatalog::serialize(base::json::TextWriter& out) const {
  out.begin_object();
  out.key("voices");
  out.begin_array();
  for (const ControlCatalogVoice& voice : voices) {
    out.begin_object();
    out.key("target");
    write_voice_target(out, voice.target);
    out.key("name");
    out.string(voice.name);
    out.key("available");
    out.boolean(voice.available());
    // Written for each voice, with null when nothing is wrong, so voice objects have the same
    // members whether available or not.
    out.key("reason");
    if (voice.reason) {
      out.string(*voice.reason);
    } else {
      out.null();
    }
    out.key("portable");
    out.boolean(voice.portable);
    out.end_object();
  }
  out.end_array();
  out.key("sounds");
  out.begin_array();
  for (const ControlCatalogItem& sound : sounds) control_catalog_detail::write_item(out, sound);
  out.end_array();
  out.key("situations");
  out.begin_array();
  for (const ControlCatalogItem& situation : situations) control_catalog_detail::write_item(out, situation);
  out.end_array();
  out.end_object();
}

std::string ControlCatalog::to_json() const {
  base::json::TextWriter out(base::json::Layout::kCompact);
  serialize(out);
  return out.take();
}

std::expected<ControlCatalog, std::string> build_control_catalog(LiveVoice& live, SituationState& situations,
                                                                 const platform::Paths& paths) {
  using control_catalog_detail::is_plain_file;
  ControlCatalog catalog;

  auto dirs = resolve_dsp_preset_dirs(paths);
  if (!dirs) return std::unexpected(dirs.error().text());
  const DspPresetLibrary presets = collect_dsp_presets(*dirs);
  for (const DspPresetEntry& preset : presets.presets) {
    auto compatible = check_preset_app_compatibility(preset.document.compatibility,
                                                     control_catalog_detail::kCatalogAppVersion);
    // The last value is portable: true for factory presets and, further down, for bundled library
    // voices, Hyperlite voices and built-in sounds, but false for combinations and situations.
    ControlCatalogVoice voice{VoiceTarget{VoiceTarget::Kind::kDsp, preset.id}, preset.name, std::nullopt,
                              preset.source == DspPresetSource::factory};
    // An incompatible preset stays in the list with the check's own message as its reason, which
    // also makes combinations that select it unavailable.
    if (!compatible) voice.reason = compatible.error();
    catalog.voices.push_back(std::move(voice));
  }

  const VoiceLibrary library = load_voice_library_locked(paths);
  // Copies the settings in one statement, so the temporary from hold is gone before the loop
  // starts its file work.
  const MarlquistSettings settings = *hold(live.pipeline_settings().voice_pipeline_settings);
  for (const VoiceEntry& entry : library.voices) {
    ControlCatalogVoice voice{VoiceTarget{VoiceTarget::Kind::kRvc, entry.id}, entry.name, std::nullopt,
                              entry.source == VoiceSource::kBundled};
    auto resolved = resolve_library_voice(paths, settings, entry.id);
    std::error_code error;
    // The error_code overload does not throw on a file system error; a model file that cannot be
    // examined counts as missing and the voice gets the prepare reason.
    if (!resolved || !std::filesystem::is_regular_file(resolved->model_path, error)) {
      voice.reason = std::string(kVoicePrepareReasonText);
    }
    catalog.voices.push_back(std::move(voice));
  }

  const HyperliteContext fast_context{paths, catalogue_download_origin(download_sources_from_build().cdn_host)};
  const base::json::Value fast_status = hyperlite_status_json(live, fast_context);
  // The status is loose JSON, so each member's presence and type are tested before it is read. An
  // entry without a text id is skipped, one without a text name gets an empty name, and one
  // without a true "installed" is listed as not installed.
  if (fast_status.is_object() && fast_status.contains("voices") && fast_status.at("voices").is_array()) {
    for (const base::json::Value& fast : fast_status.at("voices")) {
      if (!fast.is_object() || !fast.contains("id") || !fast.at("id").is_string()) continue;
      const bool named = fast.contains("name") && fast.at("name").is_string();
      const bool installed =
          fast.contains("installed") && fast.at("installed").is_boolean() && fast.at("installed").get<bool>();
      ControlCatalogVoice voice{VoiceTarget{VoiceTarget::Kind::kHyperlite, fast.at("id").get<std::string>()},
                                named ? fast.at("name").get<std::string>() : std::string(), std::nullopt, true};
      if (!installed) voice.reason = std::string(kFastVoiceInstallReasonText);
      catalog.voices.push_back(std::move(voice));
    }
  }

  auto controls = with_voice_controls(paths);
  if (!controls) return std::unexpected(std::move(controls.error()));
  // Collected apart from catalog.voices so that each combination is judged against the same
  // finished list of single voices, which does not grow during the loop.
  std::vector<ControlCatalogVoice> combinations;
  for (const auto& [id, combination] : controls->combinations) {
    combinations.push_back(ControlCatalogVoice{VoiceTarget{VoiceTarget::Kind::kCombination, id}, combination.name,
                                               control_catalog_detail::combination_reason(combination, catalog.voices,
                                                                                          paths),
                                               false});
  }
  for (ControlCatalogVoice& combination : combinations) catalog.voices.push_back(std::move(combination));

  const std::set<std::string> built_in = control_catalog_detail::built_in_sound_ids(paths);
  auto soundboard = load_soundboard_view(paths);
  if (!soundboard) return std::unexpected(soundboard.error().text());
  const auto locations = soundboard_library_paths(paths);
  for (const SoundInfo& sound : soundboard->sounds) {
    if (sound.pool_only) continue;
    // The resolved file is canonical (links followed), so its own metadata is read at the place
    // the sound names: the first library root that holds an entry there.
    bool available = false;
    // A sound whose file cannot be resolved, or any sound when the library folders are unknown,
    // skips the search and is listed as unavailable.
    if (locations && resolve_sound_file(paths, sound.path)) {
      for (const std::filesystem::path* root : {&locations->user_dir, &locations->bundled_dir}) {
        const std::filesystem::path named = *root / sound.path;
        std::error_code error;
        // symlink_status does not follow links, so even a link without a target counts as an entry
        // and ends the search. With a link in user_dir and a plain file of the same name in
        // bundled_dir, the user's entry decides and the sound is unavailable.
        if (!std::filesystem::exists(std::filesystem::symlink_status(named, error))) continue;
        available = is_plain_file(named);
        break;
      }
    }
    catalog.sounds.push_back(ControlCatalogItem{sound.id, sound.name, available, built_in.contains(sound.id)});
  }

  {
    // The block keeps boards_lock for this last step alone: it covers building the view and
    // copying from it, and is not held during the slower reads above.
    const std::lock_guard boards(situations.boards_lock);
    auto view = build_situations_view(paths, situations.site);
    if (!view) return std::unexpected(view.error().text());
    for (const SituationView& situation : view->situations) {
      catalog.situations.push_back(
          ControlCatalogItem{situation.id, situation.name, !situation.local_sound_ids.empty(), false});
    }
  }
  return catalog;
}

}  // namespace kivo::app
