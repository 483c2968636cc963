/*
 * Turns a command name from the front end into the binding that answers it. The rows stand in
 * kRows by module, and a constant evaluation sorts them into kIndex by length and then by each
 * name's first and last eight bytes. find_command builds the same two words from the caller's
 * name, searches the slice of that length and confirms the hit byte by byte. invoke_handler moves
 * the call into the binding found, or drops it and returns false. The tables are constant, so a
 * lookup needs no lock and no set-up call.
 */
#include "app/commands/command_table.h"

#include <algorithm>
#include <array>
#include <bit>
#include <compare>
#include <cstdint>
#include <cstring>

#include "app/bridge/url_commands.h"
#include "app/config/config_commands.h"
#include "app/config/settings_commands.h"
#include "app/diagnostics/install_token.h"
#include "app/logging/log_commands.h"
#include "app/startup_recovery/safe_mode_commands.h"
#include "app/startup_recovery/status_commands.h"
#include "app/window_lifecycle/window_commands.h"

namespace kivo::app::commands {
namespace {

// Every command the front end may call, grouped by the module that answers it. A row without a
// binding is not handled yet: the bridge answers it as an unknown command.
constexpr std::array<CommandRow, kCommandCount> kRows{{
    // handled by the dispatcher itself
    {"cancel_community_dsp_preset_install", nullptr},
    {"cancel_optional_runtime_operation", nullptr},
    {"init_lab", nullptr},
    {"mark_install_first_open_observed", nullptr},
    // control connection and pairing
    {"control_connection_status", nullptr},
    {"control_set_connection_enabled", nullptr},
    {"control_begin_pairing", nullptr},
    {"control_approve_pairing", nullptr},
    {"control_revoke_client", nullptr},
    {"control_get_settings", nullptr},
    // control catalogue, state, combinations and bindings
    {"control_execute", nullptr},
    {"control_get_catalog", nullptr},
    {"control_get_state", nullptr},
    {"control_save_combination", nullptr},
    {"control_delete_combination", nullptr},
    {"control_set_binding", nullptr},
    // status and start-up
    {"get_status", &bind_get_status},
    {"record_startup_milestone", &bind_record_startup_milestone},
    {"get_previous_startup_failure", &bind_get_previous_startup_failure},
    {"acknowledge_previous_startup_failure", &bind_acknowledge_previous_startup_failure},
    {"get_startup_status", &bind_get_startup_status},
    // safe mode, native preferences and UI rendering
    {"restart_without_safe_mode", &bind_restart_without_safe_mode},
    {"restart_in_safe_mode", &bind_restart_in_safe_mode},
    {"sync_native_preferences", &bind_sync_native_preferences},
    {"get_native_preferences", &bind_get_native_preferences},
    {"mark_restart_launch", &bind_mark_restart_launch},
    {"get_ui_rendering_status", &bind_get_ui_rendering_status},
    {"set_ui_hardware_acceleration_disabled", &bind_set_ui_hardware_acceleration_disabled},
    // window behaviour, start-up prompt and tray
    {"get_window_lifecycle_status", &bind_get_window_lifecycle_status},
    {"set_startup_mode", &bind_set_startup_mode},
    {"set_window_behavior", &bind_set_window_behavior},
    {"set_startup_prompt_armed", &bind_set_startup_prompt_armed},
    {"resolve_startup_prompt", &bind_resolve_startup_prompt},
    {"finish_window_close", &bind_finish_window_close},
    {"take_pending_window_request", &bind_take_pending_window_request},
    {"open_windows_startup_settings", &bind_open_windows_startup_settings},
    {"set_tray_labels", &bind_set_tray_labels},
    // live settings
    {"get_settings", &bind_get_settings},
    {"update_settings", &bind_update_settings},
    {"set_rvc_response_config", &bind_set_rvc_response_config},
    // audio runtime switches
    {"set_remote_audio_flags", nullptr},
    {"set_dsp_mixed_path", nullptr},
    {"reset_dsp_mixed_path", nullptr},
    {"set_output_channels", nullptr},
    {"reset_output_channels", nullptr},
    {"set_voice_updates", nullptr},
    {"reset_voice_updates", nullptr},
    {"get_audio_runtime_switches", nullptr},
    {"set_rvc_output_jitter_mode", nullptr},
    {"reset_rvc_output_jitter_mode", nullptr},
    {"clear_remote_audio_defaults", nullptr},
    {"set_auto_block_step_up_suggestions", nullptr},
    {"set_auto_block_mode", nullptr},
    {"set_output_volume_mode", nullptr},
    // scenes
    {"get_scenes", nullptr},
    {"set_scene", nullptr},
    // conversion and models
    {"load_models", nullptr},
    {"unload_models", nullptr},
    {"start_conversion", nullptr},
    {"stop_conversion", nullptr},
    {"start_audio_passthrough", nullptr},
    {"convert_audio", nullptr},
    // pitch and formant
    {"set_pitch_shift", nullptr},
    {"save_pitch_shift", nullptr},
    {"set_formant_shift", nullptr},
    {"set_pitch_range", nullptr},
    // audio devices and routes
    {"list_input_devices", nullptr},
    {"list_output_devices", nullptr},
    {"refresh_audio_devices", nullptr},
    {"check_microphone_permission", nullptr},
    {"set_audio_devices", nullptr},
    {"rebuild_audio_route", nullptr},
    // engine switches and GPU information
    {"set_passthrough", nullptr},
    {"set_dsp_enabled", nullptr},
    {"set_rvc_enabled", nullptr},
    {"get_rvc_enabled", nullptr},
    {"get_gpu_info", nullptr},
    {"get_backend_activation", nullptr},
    // AI processing status
    {"get_daze_ai_processing_status", nullptr},
    // GPU preference and devices
    {"set_gpu_preference", nullptr},
    {"get_gpu_preference", nullptr},
    {"list_gpu_adapters", nullptr},
    {"probe_gpu_compatibility", nullptr},
    {"refresh_gpu_compatibility", nullptr},
    {"set_gpu_device", nullptr},
    {"get_system_info", nullptr},
    // optional runtime
    {"get_optional_runtime_distribution_status", nullptr},
    {"install_optional_runtime", nullptr},
    {"prepare_optional_runtime", nullptr},
    {"retry_optional_runtime", nullptr},
    {"remove_optional_runtime", nullptr},
    {"cancel_optional_runtime_installation", nullptr},
    // preprocessing
    {"set_index_rate", nullptr},
    {"get_index_rate", nullptr},
    {"set_neural_denoise", nullptr},
    {"set_noise_suppression_backend", nullptr},
    {"set_silence_threshold", nullptr},
    {"set_highpass_enabled", nullptr},
    {"set_echo_cancellation", nullptr},
    {"set_rvc_tail_cleanup_mode", nullptr},
    {"set_rvc_silence_gate_mode", nullptr},
    {"set_rvc_processing_profile", nullptr},
    {"get_preprocessing_settings", nullptr},
    {"get_noise_suppression_status", nullptr},
    // effect preset library
    {"list_dsp_presets", nullptr},
    {"get_dsp_preset", nullptr},
    {"resolve_dsp_preset_id", nullptr},
    {"export_dsp_preset", nullptr},
    {"share_dsp_preset_to_community", nullptr},
    {"rename_dsp_preset", nullptr},
    {"duplicate_dsp_preset", nullptr},
    // preset migration
    {"preview_dsp_preset_migration", nullptr},
    {"execute_dsp_preset_migration", nullptr},
    // preset import
    {"import_dsp_preset", nullptr},
    {"preview_import_dsp_preset", nullptr},
    {"confirm_import_dsp_preset", nullptr},
    // applying presets and voices
    {"list_voices", nullptr},
    {"apply_dsp_preset", nullptr},
    {"apply_voice", nullptr},
    // deleted presets
    {"delete_dsp_preset", nullptr},
    {"list_deleted_dsp_presets", nullptr},
    {"restore_dsp_preset", nullptr},
    // community preset installs
    {"take_pending_community_effect_open", nullptr},
    {"prepare_community_dsp_preset_install", nullptr},
    {"confirm_community_dsp_preset_install", nullptr},
    // A/B voice slots
    {"set_ab_voice", nullptr},
    {"toggle_ab", nullptr},
    {"get_ab_status", nullptr},
    // key parameters
    {"get_dsp_preset_key_params", nullptr},
    {"get_preset_key_params", nullptr},
    {"update_effect_param", nullptr},
    // account sign-in
    {"peek_pending_auth_token", nullptr},
    {"submit_auth_code", nullptr},
    {"clear_pending_auth_token", nullptr},
    {"start_signin_handoff", nullptr},
    {"poll_signin_handoff", nullptr},
    {"cancel_signin_handoff", nullptr},
    // settings file
    {"load_app_config", &bind_load_app_config},
    {"persist_setting", &bind_persist_setting},
    {"persist_settings", &bind_persist_settings},
    // application shell
    {"check_app_readiness", nullptr},
    // lab, logs, monitor, cable and calibration
    {"acknowledge_blackhole_installer_cancelled", nullptr},
    {"apply_lab_draft", nullptr},
    {"check_blackhole_installed", nullptr},
    {"check_virtual_cable_signal", nullptr},
    {"clear_old_logs", &bind_clear_old_logs},
    {"clear_virtual_cable_selection", nullptr},
    {"get_active_rvc_voice", nullptr},
    {"get_audio_device_generation", nullptr},
    {"get_blackhole_install_status", nullptr},
    {"get_cable_install_support", nullptr},
    {"get_config_path", &bind_get_config_path},
    {"get_control_trace", nullptr},
    {"get_input_level", nullptr},
    {"get_install_correlation_token", &bind_get_install_correlation_token},
    {"get_lab_effects", nullptr},
    {"get_log_directory", &bind_get_log_directory},
    {"get_monitor_route_status", nullptr},
    {"get_monitor_volume", nullptr},
    {"get_output_level", nullptr},
    {"get_output_volume", nullptr},
    {"get_recent_logs", &bind_get_recent_logs},
    {"get_vb_audio_cable_name", nullptr},
    {"get_virtual_cable_inventory", nullptr},
    {"get_voice_macros", nullptr},
    {"graph_lab_close", nullptr},
    {"graph_lab_open", nullptr},
    {"graph_lab_save", nullptr},
    {"graph_lab_set_macro", nullptr},
    {"graph_lab_update", nullptr},
    {"install_blackhole", nullptr},
    {"install_vb_cable", nullptr},
    {"is_vb_audio_cable_installed", nullptr},
    {"load_dsp_calibration", nullptr},
    {"load_dsp_calibration_by_id", nullptr},
    {"open_lab_draft", nullptr},
    {"open_url", &bind_open_url},
    {"play_monitor_test_tone", nullptr},
    {"preview_lab_draft", nullptr},
    {"refresh_virtual_cable_inventory", nullptr},
    {"reset_app_config", &bind_reset_app_config},
    {"reset_dsp_calibration", nullptr},
    {"reset_lab_draft", nullptr},
    {"reset_lab_effect", nullptr},
    {"save_dsp_calibration", nullptr},
    {"save_dsp_calibration_by_id", nullptr},
    {"save_lab_state", nullptr},
    {"save_lab_voice", nullptr},
    {"select_virtual_cable", nullptr},
    {"set_lab_effect_enabled", nullptr},
    {"set_lab_effect_param", nullptr},
    {"set_monitor_route", nullptr},
    {"set_monitor_volume", nullptr},
    {"set_output_volume", nullptr},
    {"set_voice_macro", nullptr},
    {"start_listen", nullptr},
    {"stop_lab_preview", nullptr},
    {"stop_listen", nullptr},
    // voice session
    {"get_hyperlite_speed_sample", nullptr},
    {"get_session_quality_metrics", nullptr},
    // voice activation
    {"activate_rvc_voice", nullptr},
    // voice library and downloads
    {"check_models_status", nullptr},
    {"check_starter_voices", nullptr},
    {"create_rvc_voice", nullptr},
    {"delete_rvc_voice", nullptr},
    {"download_community_voice", nullptr},
    {"download_models", nullptr},
    {"download_starter_voices", nullptr},
    {"ensure_selected_pitch_model", nullptr},
    {"get_voice_image_path", nullptr},
    {"list_rvc_voices", nullptr},
    {"prefetch_voice_models", nullptr},
    {"read_file_as_base64", nullptr},
    {"read_image_as_base64", nullptr},
    {"repair_voice_images", nullptr},
    {"save_cropped_avatar", nullptr},
    {"unload_rvc_voice", nullptr},
    {"write_temp_onnx", nullptr},
    // soundboard library and playback
    {"sb_add_sound_to_board", nullptr},
    {"sb_create_board_v2", nullptr},
    {"sb_delete_board_v2", nullptr},
    {"sb_empty_trash", nullptr},
    {"sb_get_community_pack_status", nullptr},
    {"sb_get_removed_sounds", nullptr},
    {"sb_get_soundboard_view", nullptr},
    {"sb_import_community_pack", nullptr},
    {"sb_import_sound", nullptr},
    {"sb_play_sound", nullptr},
    {"sb_remove_missing_sound", nullptr},
    {"sb_remove_sound", nullptr},
    {"sb_remove_sound_from_board", nullptr},
    {"sb_rename_board", nullptr},
    {"sb_reorder_board", nullptr},
    {"sb_reorder_sound", nullptr},
    {"sb_restore_trashed_sound", nullptr},
    {"sb_stop_all", nullptr},
    {"sb_stop_sound", nullptr},
    {"sb_unhide_bundled_sound", nullptr},
    {"sb_update_sound_v2", nullptr},
    {"sb_warmup_sounds", nullptr},
    // soundboard shortcuts and situations
    {"sb_browse_source_situations", nullptr},
    {"sb_cancel_situation_import", nullptr},
    {"sb_get_bindings", nullptr},
    {"sb_get_shortcut_errors", nullptr},
    {"sb_get_situations", nullptr},
    {"sb_import_legacy_bindings", nullptr},
    {"sb_import_situation_sound", nullptr},
    {"sb_import_source_situation", nullptr},
    {"sb_play_situation", nullptr},
    {"sb_save_basic_situation", nullptr},
    {"sb_save_custom_situation", nullptr},
    {"sb_save_situation_pool", nullptr},
    {"sb_set_binding", nullptr},
    {"sb_set_shortcuts_paused", nullptr},
    {"sb_stop_situation", nullptr},
    // text to speech
    {"tts_add_to_soundboard", nullptr},
    {"tts_cancel_download", nullptr},
    {"tts_delete_history", nullptr},
    {"tts_delete_model", nullptr},
    {"tts_download_model", nullptr},
    {"tts_list_history", nullptr},
    {"tts_list_models", nullptr},
    {"tts_save_file", nullptr},
    {"tts_synthesize", nullptr},
    // studio and songs
    {"create_song", nullptr},
    {"delete_song", nullptr},
    {"get_song_document", nullptr},
    {"graph_document_use_song", nullptr},
    {"import_midi_song", nullptr},
    {"list_songs", nullptr},
    {"song_editor_options", nullptr},
    {"studio_convert_file", nullptr},
    {"studio_discard_media", nullptr},
    {"studio_get_file_info", nullptr},
    {"studio_get_waveform", nullptr},
    {"studio_import_audio", nullptr},
    {"studio_save_file", nullptr},
    {"studio_start_recording", nullptr},
    {"studio_stop_recording", nullptr},
    // fast voices
    {"activate_hyperlite_voice", nullptr},
    {"check_hyperlite_models_status", nullptr},
    {"download_hyperlite_models", nullptr},
    {"download_hyperlite_voice", nullptr},
    {"get_hyperlite_status", nullptr},
    {"prepare_onboarding_voice_models", nullptr},
    {"refresh_beatrice_catalogue", nullptr},
    {"unload_hyperlite_voice", nullptr},
    // outside voice catalogue
    {"cancel_vocarium_voice_import", nullptr},
    {"commit_vocarium_voice_import", nullptr},
    {"prepare_vocarium_voice_import", nullptr},
    {"read_vocarium_import_checkpoint", nullptr},
    {"search_vocarium_catalog", nullptr},
    {"write_vocarium_import_onnx", nullptr},
    // account, telemetry and diagnostics
    {"collect_diagnostics", nullptr},
    {"export_support_bundle", nullptr},
    {"get_auth_token", nullptr},
    {"get_cached_analytics_identity", nullptr},
    {"get_distribution_channel", nullptr},
    {"get_install_launch_receipt", nullptr},
    {"submit_install_telemetry", nullptr},
    {"validate_auth_token", nullptr},
}};

// Eight bytes of a name as one number (little-endian, as a load from memory gives them here).
constexpr std::uint64_t word_at(std::string_view name, std::size_t at) {
  // Reads name[at] to name[at + 7], so at + 8 must not exceed the name's size. For "init_lab" at 0
  // the result is 0x62616c5f74696e69: the first 'i' (0x69) sits in the lowest byte and the final
  // 'b' (0x62) in the highest.
  std::uint64_t word = 0;
  // Each character goes through unsigned char, since a negative char would spread its sign over
  // the higher bytes, and is widened to 64 bits before the shift, since a shift by up to 56 does
  // not fit an int.
  for (std::size_t i = 0; i < 8; ++i) word |= std::uint64_t{static_cast<unsigned char>(name[at + i])} << (8 * i);
  return word;
}

// A name's first and last eight bytes: together they tell almost every two names of one length
// apart, so a lookup compares two words per step and the whole name only once at the end.
struct NameKey {
  // Compared first. Its eighth character weighs most, so the order is not alphabetical:
  // "toggle_ab" (eighth 'a') sorts before "set_scene" (eighth 'n').
  std::uint64_t head = 0;
  // Decides between names with the same start: "download_hyperlite_voice" and
  // "download_community_voice" both have 24 bytes and the head "download", but end in "te_voice"
  // and "ty_voice".
  std::uint64_t tail = 0;
  // Compares head, then tail, in declaration order. The sort in build_index and the binary search
  // in find_command both rely on it; a different comparison in just one of them would make the
  // search miss rows.
  constexpr auto operator<=>(const NameKey&) const = default;
};

// Needs at least 8 bytes: below that name.size() - 8 wraps round and the constant evaluation of
// the table fails to compile. Below 16 bytes the two words overlap, which does no harm:
// "set_scene" gives "set_scen" and "et_scene", and the 8-byte "open_url" gives the same word
// twice.
constexpr NameKey key_of(std::string_view name) { return {word_at(name, 0), word_at(name, name.size() - 8)}; }

// The rows ordered by name length, then key, with where each length starts.
struct LengthIndex {
  std::array<CommandRow, kCommandCount> rows{};
  // keys[i] belongs to rows[i]. Held apart so that the binary search walks over packed 16-byte
  // keys and reads no name until a key matches.
  std::array<NameKey, kCommandCount> keys{};
  // start[n] is the first row whose name has at least n bytes, so names of length n fill start[n]
  // up to, but not including, start[n + 1]. The two extra entries serve length 0 and the end of
  // the longest length: with lengths up to 41 the last index is 42.
  std::array<std::uint16_t, kMaxCommandNameLength + 2> start{};
};

// Runs while compiling, as kIndex is constexpr. The keys and the starts are taken from the sorted
// rows, so the sort has to come first; a new row in kRows needs no other entry, just a matching
// kCommandCount.
constexpr LengthIndex build_index() {
  LengthIndex index;
  index.rows = kRows;
  std::sort(index.rows.begin(), index.rows.end(), [](const CommandRow& a, const CommandRow& b) {
    if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
    if (key_of(a.name) != key_of(b.name)) return key_of(a.name) < key_of(b.name);
    // Reached when two names share their length and both words. It makes the order total, so equal
    // names end up side by side, where names_fit looks for them.
    return a.name < b.name;
  });
  for (std::size_t row = 0; row < index.rows.size(); ++row) index.keys[row] = key_of(index.rows[row].name);
  std::size_t row = 0;
  // One pass: row moves only forward, since the names grow longer with it. The 8-byte names
  // "init_lab" and "open_url" and the 9-byte names "set_scene" and "toggle_ab" give start[8] = 0,
  // start[9] = 2 and start[10] = 4. The loop runs one past the longest length so that 41 has an
  // end as well.
  for (std::size_t length = 0; length <= kMaxCommandNameLength + 1; ++length) {
    while (row < index.rows.size() && index.rows[row].name.size() < length) ++row;
    // A length that no name has gets the same value as the next length, which makes its slice
    // empty.
    index.start[length] = static_cast<std::uint16_t>(row);
  }
  return index;
}

constexpr LengthIndex kIndex = build_index();
// find_command loads its words with memcpy in the machine's own byte order, while word_at fixes
// little-endian. On a machine with another order the two would differ and lookups would miss.
static_assert(std::endian::native == std::endian::little, "keys are built as little-endian loads");

constexpr bool names_fit() {
  for (std::size_t i = 0; i < kIndex.rows.size(); ++i) {
    const std::string_view name = kIndex.rows[i].name;
    // find_command turns away names outside these bounds before it searches, so a row outside them
    // could never be found. A new longest name needs kMaxCommandNameLength raised, which also
    // enlarges the start array.
    if (name.size() < kMinCommandNameLength || name.size() > kMaxCommandNameLength) return false;
    // Equal names are neighbours after the sort, so looking one row back finds every duplicate. Of
    // two equal rows the lookup would return just the first, and the other's binding would never
    // run.
    if (i > 0 && kIndex.rows[i - 1].name == name) return false;
    for (const char c : name) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
  }
  return true;
}
static_assert(names_fit(), "command names are unique lower-case snake case of 8 to 41 bytes");

}  // namespace

std::span<const CommandRow> command_table() noexcept { return kIndex.rows; }

// The length picks a slice, a binary search on the key finds the first candidate in it, and a full
// comparison confirms it. For the 9-byte "set_scene" the slice is rows 2 and 3; "toggle_ab" sorts
// first, so the match is row 3. The result points into the static index and stays valid for the
// whole run.
const CommandRow* find_command(std::string_view name) noexcept {
  // Has to come first: the copies below read 8 bytes from either end of the name, and its size + 1
  // indexes the start array. An empty name, or one of 7 or 42 bytes, ends here.
  if (name.size() < kMinCommandNameLength || name.size() > kMaxCommandNameLength) return nullptr;
  NameKey key;
  // memcpy, because the caller's name need not be aligned for a 64-bit load.
  std::memcpy(&key.head, name.data(), 8);
  std::memcpy(&key.tail, name.data() + name.size() - 8, 8);
  const std::size_t first = kIndex.start[name.size()];
  const std::size_t last = kIndex.start[name.size() + 1];
  const NameKey* keys = kIndex.keys.data();
  // Equals last when each key in the slice is smaller or the slice is empty; the loop below then
  // does not run.
  std::size_t row = static_cast<std::size_t>(std::lower_bound(keys + first, keys + last, key) - keys);
  // Names can share both words and differ in the middle, so the loop goes on through equal keys
  // until a whole name matches.
  for (; row < last && keys[row] == key; ++row) {
    // The sizes need no check, since each row of the slice has exactly name.size() bytes.
    if (std::memcmp(kIndex.rows[row].name.data(), name.data(), name.size()) == 0) return &kIndex.rows[row];
  }
  return nullptr;
}

}  // namespace kivo::app::commands

namespace kivo::app::commands {

// Empties the call on either path, so the caller must not use it afterwards, whatever the result.
// "get_status" reaches bind_get_status and gives true; "set_scene" has a row but no binding and
// gives false, just like a name that is not in the table.
bool invoke_handler(const CommandContext& context, Invocation&& call) {
  const CommandRow* row = find_command(call.name);
  if (row == nullptr || row->binding == nullptr) {
    // Released here, unanswered: the bridge answers unknown names itself.
    Invocation released = std::move(call);
    return false;
  }
  // The true below says that the binding has taken over the call, not that the command succeeded.
  row->binding(context, std::move(call));
  return true;
}

platform::shell::CommandHandler make_invoke_handler(const CommandContext& context) {
  return [&context](Invocation&& call) { return invoke_handler(context, std::move(call)); };
}

platform::shell::CommandHandler make_invoke_handler(std::shared_ptr<base::AsyncRuntime> runtime) {
  // The shared_ptr moves into the handler, so the runtime lives at least as long as the handler
  // does.
  return [runtime = std::move(runtime)](Invocation&& call) {
    // Built anew on the stack for each call and gone when the handler returns, so a binding that
    // replies later must not keep a reference to it. Only the runtime is filled in here; the other
    // fields keep their defaults.
    const CommandContext context{.runtime = runtime.get()};
    return invoke_handler(context, std::move(call));
  };
}

}  // namespace kivo::app::commands
