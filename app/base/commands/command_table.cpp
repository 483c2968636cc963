/*
 * Turns a hand-grouped list of command names into a search index while the program is compiled,
 * and routes each incoming call through it. build_index sorts the names by length and key, and
 * static checks refuse a list that the lookup could not handle. At run time find_command yields a
 * pointer into that index, and the pointer's offset is the slot under which CommandRegistry stores
 * and reads a binding. invoke_handler joins the two, passing the call on or dropping it. Bindings
 * must be in place before calls arrive, since nothing here locks the registry.
 */
#include "app/base/commands/command_table.h"

#include <algorithm>
#include <array>
#include <bit>
#include <compare>
#include <cstdint>
#include <cstring>
#include <string>

#include "kivo-base/panic.h"

namespace kivo::app::commands {
namespace {

// Every command the front end may call, grouped by the module that answers it; the modules bind
// their rows into a CommandRegistry.
constexpr std::array<CommandRow, kCommandCount> kRows{{
    // handled by the dispatcher itself
    {"cancel_community_dsp_preset_install"},
    {"cancel_optional_runtime_operation"},
    {"init_lab"},
    {"mark_install_first_open_observed"},
    // control connection and pairing
    {"control_connection_status"},
    {"control_set_connection_enabled"},
    {"control_begin_pairing"},
    {"control_approve_pairing"},
    {"control_revoke_client"},
    {"control_get_settings"},
    // control catalogue, state, combinations and bindings
    {"control_execute"},
    {"control_get_catalog"},
    {"control_get_state"},
    {"control_save_combination"},
    {"control_delete_combination"},
    {"control_set_binding"},
    // status and start-up
    {"get_status"},
    {"record_startup_milestone"},
    {"get_previous_startup_failure"},
    {"acknowledge_previous_startup_failure"},
    {"get_startup_status"},
    // safe mode, native preferences and UI rendering
    {"restart_without_safe_mode"},
    {"restart_in_safe_mode"},
    {"sync_native_preferences"},
    {"get_native_preferences"},
    {"mark_restart_launch"},
    {"get_ui_rendering_status"},
    {"set_ui_hardware_acceleration_disabled"},
    // window behaviour, start-up prompt and tray
    {"get_window_lifecycle_status"},
    {"set_startup_mode"},
    {"set_window_behavior"},
    {"set_startup_prompt_armed"},
    {"resolve_startup_prompt"},
    {"finish_window_close"},
    {"take_pending_window_request"},
    {"open_windows_startup_settings"},
    {"set_tray_labels"},
    // live settings
    {"get_settings"},
    {"update_settings"},
    {"set_rvc_response_config"},
    // audio runtime switches
    {"set_remote_audio_flags"},
    {"set_dsp_mixed_path"},
    {"reset_dsp_mixed_path"},
    {"set_output_channels"},
    {"reset_output_channels"},
    {"set_voice_updates"},
    {"reset_voice_updates"},
    {"get_audio_runtime_switches"},
    {"set_rvc_output_jitter_mode"},
    {"reset_rvc_output_jitter_mode"},
    {"clear_remote_audio_defaults"},
    {"set_auto_block_step_up_suggestions"},
    {"set_auto_block_mode"},
    {"set_output_volume_mode"},
    // scenes
    {"get_scenes"},
    {"set_scene"},
    // conversion and models
    {"load_models"},
    {"unload_models"},
    {"start_conversion"},
    {"stop_conversion"},
    {"start_audio_passthrough"},
    {"convert_audio"},
    // pitch and formant
    {"set_pitch_shift"},
    {"save_pitch_shift"},
    {"set_formant_shift"},
    {"set_pitch_range"},
    // audio devices and routes
    {"list_input_devices"},
    {"list_output_devices"},
    {"refresh_audio_devices"},
    {"check_microphone_permission"},
    {"set_audio_devices"},
    {"rebuild_audio_route"},
    // engine switches and GPU information
    {"set_passthrough"},
    {"set_dsp_enabled"},
    {"set_rvc_enabled"},
    {"get_rvc_enabled"},
    {"get_gpu_info"},
    {"get_backend_activation"},
    // AI processing status
    {"get_daze_ai_processing_status"},
    // GPU preference and devices
    {"set_gpu_preference"},
    {"get_gpu_preference"},
    {"list_gpu_adapters"},
    {"probe_gpu_compatibility"},
    {"refresh_gpu_compatibility"},
    {"set_gpu_device"},
    {"get_system_info"},
    // optional runtime
    {"get_optional_runtime_distribution_status"},
    {"install_optional_runtime"},
    {"prepare_optional_runtime"},
    {"retry_optional_runtime"},
    {"remove_optional_runtime"},
    {"cancel_optional_runtime_installation"},
    // preprocessing
    {"set_index_rate"},
    {"get_index_rate"},
    {"set_neural_denoise"},
    {"set_noise_suppression_backend"},
    {"set_silence_threshold"},
    {"set_highpass_enabled"},
    {"set_echo_cancellation"},
    {"set_rvc_tail_cleanup_mode"},
    {"set_rvc_silence_gate_mode"},
    {"set_rvc_processing_profile"},
    {"get_preprocessing_settings"},
    {"get_noise_suppression_status"},
    // effect preset library
    {"list_dsp_presets"},
    {"get_dsp_preset"},
    {"resolve_dsp_preset_id"},
    {"export_dsp_preset"},
    {"share_dsp_preset_to_community"},
    {"rename_dsp_preset"},
    {"duplicate_dsp_preset"},
    // preset migration
    {"preview_dsp_preset_migration"},
    {"execute_dsp_preset_migration"},
    // preset import
    {"import_dsp_preset"},
    {"preview_import_dsp_preset"},
    {"confirm_import_dsp_preset"},
    // applying presets and voices
    {"list_voices"},
    {"apply_dsp_preset"},
    {"apply_voice"},
    // deleted presets
    {"delete_dsp_preset"},
    {"list_deleted_dsp_presets"},
    {"restore_dsp_preset"},
    // community preset installs
    {"take_pending_community_effect_open"},
    {"prepare_community_dsp_preset_install"},
    {"confirm_community_dsp_preset_install"},
    // A/B voice slots
    {"set_ab_voice"},
    {"toggle_ab"},
    {"get_ab_status"},
    // key parameters
    {"get_dsp_preset_key_params"},
    {"get_preset_key_params"},
    {"update_effect_param"},
    // account sign-in
    {"peek_pending_auth_token"},
    {"submit_auth_code"},
    {"clear_pending_auth_token"},
    {"start_signin_handoff"},
    {"poll_signin_handoff"},
    {"cancel_signin_handoff"},
    // settings file
    {"load_app_config"},
    {"persist_setting"},
    {"persist_settings"},
    // application shell
    {"check_app_readiness"},
    // lab, logs, monitor, cable and calibration
    {"acknowledge_blackhole_installer_cancelled"},
    {"apply_lab_draft"},
    {"check_blackhole_installed"},
    {"check_virtual_cable_signal"},
    {"clear_old_logs"},
    {"clear_virtual_cable_selection"},
    {"get_active_rvc_voice"},
    {"get_audio_device_generation"},
    {"get_blackhole_install_status"},
    {"get_cable_install_support"},
    {"get_config_path"},
    {"get_control_trace"},
    {"get_input_level"},
    {"get_install_correlation_token"},
    {"get_lab_effects"},
    {"get_log_directory"},
    {"get_monitor_route_status"},
    {"get_monitor_volume"},
    {"get_output_level"},
    {"get_output_volume"},
    {"get_recent_logs"},
    {"get_vb_audio_cable_name"},
    {"get_virtual_cable_inventory"},
    {"get_voice_macros"},
    {"graph_lab_close"},
    {"graph_lab_open"},
    {"graph_lab_save"},
    {"graph_lab_set_macro"},
    {"graph_lab_update"},
    {"install_blackhole"},
    {"install_vb_cable"},
    {"is_vb_audio_cable_installed"},
    {"load_dsp_calibration"},
    {"load_dsp_calibration_by_id"},
    {"open_lab_draft"},
    {"open_url"},
    {"play_monitor_test_tone"},
    {"preview_lab_draft"},
    {"refresh_virtual_cable_inventory"},
    {"reset_app_config"},
    {"reset_dsp_calibration"},
    {"reset_lab_draft"},
    {"reset_lab_effect"},
    {"save_dsp_calibration"},
    {"save_dsp_calibration_by_id"},
    {"save_lab_state"},
    {"save_lab_voice"},
    {"select_virtual_cable"},
    {"set_lab_effect_enabled"},
    {"set_lab_effect_param"},
    {"set_monitor_route"},
    {"set_monitor_volume"},
    {"set_output_volume"},
    {"set_voice_macro"},
    {"start_listen"},
    {"stop_lab_preview"},
    {"stop_listen"},
    // voice session
    {"get_hyperlite_speed_sample"},
    {"get_session_quality_metrics"},
    // voice activation
    {"activate_rvc_voice"},
    // voice library and downloads
    {"check_models_status"},
    {"check_starter_voices"},
    {"create_rvc_voice"},
    {"delete_rvc_voice"},
    {"download_community_voice"},
    {"download_models"},
    {"download_starter_voices"},
    {"ensure_selected_pitch_model"},
    {"get_voice_image_path"},
    {"list_rvc_voices"},
    {"prefetch_voice_models"},
    {"read_file_as_base64"},
    {"read_image_as_base64"},
    {"repair_voice_images"},
    {"save_cropped_avatar"},
    {"unload_rvc_voice"},
    {"write_temp_onnx"},
    // soundboard library and playback
    {"sb_add_sound_to_board"},
    {"sb_create_board_v2"},
    {"sb_delete_board_v2"},
    {"sb_empty_trash"},
    {"sb_get_community_pack_status"},
    {"sb_get_removed_sounds"},
    {"sb_get_soundboard_view"},
    {"sb_import_community_pack"},
    {"sb_import_sound"},
    {"sb_play_sound"},
    {"sb_remove_missing_sound"},
    {"sb_remove_sound"},
    {"sb_remove_sound_from_board"},
    {"sb_rename_board"},
    {"sb_reorder_board"},
    {"sb_reorder_sound"},
    {"sb_restore_trashed_sound"},
    {"sb_stop_all"},
    {"sb_stop_sound"},
    {"sb_unhide_bundled_sound"},
    {"sb_update_sound_v2"},
    {"sb_warmup_sounds"},
    // soundboard shortcuts and situations
    {"sb_browse_source_situations"},
    {"sb_cancel_situation_import"},
    {"sb_get_bindings"},
    {"sb_get_shortcut_errors"},
    {"sb_get_situations"},
    {"sb_import_legacy_bindings"},
    {"sb_import_situation_sound"},
    {"sb_import_source_situation"},
    {"sb_play_situation"},
    {"sb_save_basic_situation"},
    {"sb_save_custom_situation"},
    {"sb_save_situation_pool"},
    {"sb_set_binding"},
    {"sb_set_shortcuts_paused"},
    {"sb_stop_situation"},
    // text to speech
    {"tts_add_to_soundboard"},
    {"tts_cancel_download"},
    {"tts_delete_history"},
    {"tts_delete_model"},
    {"tts_download_model"},
    {"tts_list_history"},
    {"tts_list_models"},
    {"tts_save_file"},
    {"tts_synthesize"},
    // studio and songs
    {"create_song"},
    {"delete_song"},
    {"get_song_document"},
    {"graph_document_use_song"},
    {"import_midi_song"},
    {"list_songs"},
    {"song_editor_options"},
    {"studio_convert_file"},
    {"studio_discard_media"},
    {"studio_get_file_info"},
    {"studio_get_waveform"},
    {"studio_read_media"},
    {"studio_import_audio"},
    {"studio_save_file"},
    {"studio_start_recording"},
    {"studio_stop_recording"},
    // fast voices
    {"activate_hyperlite_voice"},
    {"check_hyperlite_models_status"},
    {"download_hyperlite_models"},
    {"download_hyperlite_voice"},
    {"get_hyperlite_status"},
    {"prepare_onboarding_voice_models"},
    {"refresh_beatrice_catalogue"},
    {"unload_hyperlite_voice"},
    // outside voice catalogue
    {"cancel_vocarium_voice_import"},
    {"commit_vocarium_voice_import"},
    {"prepare_vocarium_voice_import"},
    {"read_vocarium_import_checkpoint"},
    {"search_vocarium_catalog"},
    {"write_vocarium_import_onnx"},
    // account, telemetry and diagnostics
    {"account_sign_out"},
    {"account_status_query"},
    {"collect_diagnostics"},
    {"export_support_bundle"},
    {"get_auth_token"},
    {"get_cached_analytics_identity"},
    {"get_distribution_channel"},
    {"get_install_launch_receipt"},
    {"submit_install_telemetry"},
    {"validate_auth_token"},
}};

// Eight bytes of a name as one number (little-endian, as a load from memory gives them here).
constexpr std::uint64_t word_at(std::string_view name, std::size_t at) {
  std::uint64_t word = 0;
  // Byte i lands in bits 8i to 8i + 7, so the last of the eight bytes weighs most. Numeric order
  // is therefore not alphabetical: open_url sorts after init_lab because its final l is greater
  // than b.
  for (std::size_t i = 0; i < 8; ++i) word |= std::uint64_t{static_cast<unsigned char>(name[at + i])} << (8 * i);
  return word;
}

// A name's first and last eight bytes: together they tell almost every two names of one length
// apart, so a lookup compares two words per step and the whole name only once at the end.
struct NameKey {
  std::uint64_t head = 0;
  std::uint64_t tail = 0;
  // Compares head first and tail only on a tie, and supplies the equality too. control_set_binding
  // and control_get_catalog, both 19 bytes, share the head control_ and are told apart by the
  // tails _binding and _catalog.
  constexpr auto operator<=>(const NameKey&) const = default;
};

// Needs at least eight bytes, as size() - 8 would wrap below that. Under 16 bytes the two words
// overlap: set_scene gives set_scen and et_scene. Up to 16 bytes the key covers the whole name;
// beyond that the middle bytes are missing from it.
constexpr NameKey key_of(std::string_view name) { return {word_at(name, 0), word_at(name, name.size() - 8)}; }

// The rows ordered by name length, then key, with where each length starts.
struct LengthIndex {
  // A row's position here is also its slot number in CommandRegistry, so both must use this order
  // and not that of kRows.
  std::array<CommandRow, kCommandCount> rows{};
  // keys[i] belongs to rows[i]. Keeping the keys in an array of their own lets the binary search
  // run over plain numbers without following each name's pointer.
  std::array<NameKey, kCommandCount> keys{};
  // start[n] is the first row whose name has at least n bytes, so names of length n fill the rows
  // from start[n] up to, but not including, start[n + 1]. The two extra entries cover length 0 and
  // the end of the longest length.
  std::array<std::uint16_t, kMaxCommandNameLength + 2> start{};
};

// Runs in three steps that depend on each other: sort the rows, derive the keys from the sorted
// rows, then record where each length begins.
constexpr LengthIndex build_index() {
  LengthIndex index;
  index.rows = kRows;
  std::sort(index.rows.begin(), index.rows.end(), [](const CommandRow& a, const CommandRow& b) {
    if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
    if (key_of(a.name) != key_of(b.name)) return key_of(a.name) < key_of(b.name);
    // Reached only when length and key are equal. The full comparison gives such names a fixed
    // order and puts identical names side by side, which names_fit relies on to spot duplicates.
    return a.name < b.name;
  });
  for (std::size_t row = 0; row < index.rows.size(); ++row) index.keys[row] = key_of(index.rows[row].name);
  std::size_t row = 0;
  // One pass suffices because row only moves forward through rows already sorted by length.
  // init_lab and open_url are the only 8-byte names, so start[8] is 0 and start[9] is 2. The last
  // round, for length 42, stores the row count, 304; a length that no name has gets the same start
  // as the next one.
  for (std::size_t length = 0; length <= kMaxCommandNameLength + 1; ++length) {
    while (row < index.rows.size() && index.rows[row].name.size() < length) ++row;
    index.start[length] = static_cast<std::uint16_t>(row);
  }
  return index;
}

// Being a compile-time constant, the index exists before any code runs, and pointers to its rows
// stay valid for the whole run.
constexpr LengthIndex kIndex = build_index();
// find_command loads its words with memcpy in the machine's own byte order, while word_at fixes
// the order itself. On a big-endian target the two would disagree and lookups would miss.
static_assert(std::endian::native == std::endian::little, "keys are built as little-endian loads");

// Checks at build time what the lookup takes for granted. When a command is added, kCommandCount
// must change with it: too many rows do not fit the array, and too few leave empty names that
// cannot pass the build.
constexpr bool names_fit() {
  for (std::size_t i = 0; i < kIndex.rows.size(); ++i) {
    const std::string_view name = kIndex.rows[i].name;
    // The lower bound keeps the eight-byte words inside the name; the upper bound keeps every
    // length within the start array.
    if (name.size() < kMinCommandNameLength || name.size() > kMaxCommandNameLength) return false;
    // Looking at the neighbour is enough because sorting has made equal names adjacent. With a
    // duplicate, find_command would return the first of the two and the second could not be
    // reached.
    if (i > 0 && kIndex.rows[i - 1].name == name) return false;
    for (const char c : name) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
  }
  return true;
}
static_assert(names_fit(), "command names are unique lower-case snake case of 8 to 41 bytes");

}  // namespace

// The span views the index itself, so it stays valid for the whole run and its order matches the
// registry's slots.
std::span<const CommandRow> command_table() noexcept { return kIndex.rows; }

// Traced for open_url: length 8 selects rows 0 and 1, the binary search stops at row 1, the bytes
// match, and the address of row 1 is returned.
const CommandRow* find_command(std::string_view name) noexcept {
  // Must come before the loads and the start lookups: a shorter name would be read out of bounds,
  // and a longer one would index past the end of start.
  if (name.size() < kMinCommandNameLength || name.size() > kMaxCommandNameLength) return nullptr;
  NameKey key;
  // memcpy reads from any alignment and needs no terminating zero, so the name may be a slice of a
  // larger buffer.
  std::memcpy(&key.head, name.data(), 8);
  std::memcpy(&key.tail, name.data() + name.size() - 8, 8);
  // If no command has this length, first equals last, the search range is empty and the result is
  // null.
  const std::size_t first = kIndex.start[name.size()];
  const std::size_t last = kIndex.start[name.size() + 1];
  const NameKey* keys = kIndex.keys.data();
  // The search must order keys exactly as build_index sorted them; both use the comparison in
  // NameKey. Subtracting keys turns the result into an index into the whole table, not into this
  // length's part.
  std::size_t row = static_cast<std::size_t>(std::lower_bound(keys + first, keys + last, key) - keys);
  for (; row < last && keys[row] == key; ++row) {
    // An equal key does not prove an equal name once a name exceeds 16 bytes, so the whole name
    // decides. Rows in this range share the name's length, so one size serves both sides.
    if (std::memcmp(kIndex.rows[row].name.data(), name.data(), name.size()) == 0) return &kIndex.rows[row];
  }
  return nullptr;
}

}  // namespace kivo::app::commands

namespace kivo::app::commands {

// The missing-row check has to come first, because the slot is computed from the row. The slot is
// written only after all three checks, so an earlier binding is not overwritten.
void CommandRegistry::bind(std::string_view name, Binding binding) {
  const CommandRow* row = find_command(name);
  if (row == nullptr) base::panic("command bound without a row in the command table: " + std::string(name));
  if (binding == nullptr) base::panic("command bound to nothing: " + std::string(name));
  // The row points into kIndex.rows, so the subtraction gives its place, 0 to 303; for open_url
  // that is 1.
  Binding& slot = slots_[static_cast<std::size_t>(row - kIndex.rows.data())];
  if (slot != nullptr) base::panic("command bound twice: " + std::string(name));
  slot = binding;
}

// An unknown name and a known but unbound one both give null, so callers cannot tell the two apart
// here.
Binding CommandRegistry::find(std::string_view name) const noexcept {
  const CommandRow* row = find_command(name);
  return row == nullptr ? nullptr : slots_[static_cast<std::size_t>(row - kIndex.rows.data())];
}

bool invoke_handler(const CommandRegistry& registry, const CommandContext& context, Invocation&& call) {
  // The name is read before the call is moved away; after the move below, call.name must not be
  // relied on.
  const Binding binding = registry.find(call.name);
  if (binding == nullptr) {
    // Released here, unanswered: the bridge answers unknown names itself.
    Invocation released = std::move(call);
    return false;
  }
  // Ownership of the call passes to the binding. The true returned next means only that the call
  // was handed over, not that a reply has been sent.
  binding(context, std::move(call));
  return true;
}

platform::shell::CommandHandler make_invoke_handler(const CommandRegistry& registry, const CommandContext& context) {
  // Captures references only, so copying or moving the handler does not extend the life of the
  // registry or the context.
  return [&registry, &context](Invocation&& call) { return invoke_handler(registry, context, std::move(call)); };
}

platform::shell::CommandHandler make_invoke_handler(CommandRegistry registry,
                                                    std::shared_ptr<base::AsyncRuntime> runtime) {
  // The registry is moved into shared, constant storage, so copies of the handler share one table
  // of slots and cannot add bindings to it. The captured shared_ptr keeps the runtime alive for as
  // long as a handler exists.
  return [registry = std::make_shared<const CommandRegistry>(std::move(registry)),
          runtime = std::move(runtime)](Invocation&& call) {
    // This context lives on the stack and ends when the handler returns. A binding that replies
    // later must copy what it needs from it instead of keeping the reference.
    const CommandContext context{.runtime = runtime.get()};
    return invoke_handler(*registry, context, std::move(call));
  };
}

}  // namespace kivo::app::commands
