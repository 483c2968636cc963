// The command table, the registry the modules bind their rows into, and the dispatcher: which
// names reach a binding, that every bound row is bound once, and that looking one up allocates
// nothing.
#include "app/base/commands/command_table.h"

#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/logging/log_commands.h"
#include "app/shell/application/application_commands.h"
#include "app/tests/command_test_support.h"
#include "kivo-base/panic.h"
#include "support/alloc_counter.h"

namespace kivo::app::command_table_test {

using commands::command_table;
using commands::find_command;

// Pins the shape of the table: its row count, the alphabet of its names and the spread of their
// lengths. Adding, removing or renaming a row can change these numbers, and they have to be
// updated together with the table.
TEST(CommandTableTest, HoldsUniqueSnakeCaseNamesOfEightToFortyOneBytes) {
  const auto rows = command_table();
  // A fatal check, because the length checks below dereference the ends of a set that would be
  // empty for an empty table.
  ASSERT_EQ(rows.size(), 304u);
  std::set<std::string_view> names;
  std::set<std::size_t> lengths;
  for (const auto& row : rows) {
    // `insert` reports false in `second` when the name is already in the set, which is how a
    // duplicate row shows up.
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    lengths.insert(row.name.size());
    // The search looks for the first byte outside the alphabet, so `npos` means that there is
    // none. An empty name would pass here too, but the shortest-length check below rules it out.
    EXPECT_EQ(row.name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"), std::string_view::npos) << row.name;
  }
  // The set is sorted, so its first element is the shortest length and its last the longest.
  // `init_lab` has 8 bytes and `acknowledge_blackhole_installer_cancelled` has 41.
  EXPECT_EQ(*lengths.begin(), 8u);
  EXPECT_EQ(*lengths.rbegin(), 41u);
  // The lengths have a gap just below the longest name: no row has 38 or 39 bytes.
  EXPECT_FALSE(lengths.contains(38));
  EXPECT_FALSE(lengths.contains(39));
}

TEST(CommandTableTest, MatchesTheWholeNameByteForByte) {
  struct Case {
    const char* name;
    std::string sent;
    bool found;
  };
  // The refused names sit close to real ones, each differing in one way: letter case, separator, a
  // blank at either end, a missing or changed last letter. The 42-byte name is one byte longer
  // than the longest row. The NUL case passes its length of 11 explicitly; without it the string
  // would stop at `get_status` and be found.
  const Case cases[] = {
      {"exact", "get_status", true},
      {"longest name", "acknowledge_blackhole_installer_cancelled", true},
      {"short name", "sb_stop_all", true},
      {"capitals", "Get_Status", false},
      {"hyphen", "get-status", false},
      {"trailing blank", "get_status ", false},
      {"leading blank", " get_status", false},
      {"cut short", "get_stat", false},
      {"empty", "", false},
      {"longer than any", std::string(42, 'a'), false},
      {"embedded NUL", std::string("get_status\0", 11), false},
      {"same length, other bytes", "get_statuz", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* row = find_command(c.sent);
    EXPECT_EQ(row != nullptr, c.found);
    // A refused name leaves `row` null, so the name is compared only after a hit.
    if (row != nullptr) {
      EXPECT_EQ(row->name, c.sent);
    }
  }
  // Beyond the picked cases, each row must be found under its own name. Comparing addresses shows
  // that the lookup returns the table's own row and not a copy or a neighbour, and the loop
  // variable must be a reference for that address to be the table's.
  for (const auto& row : command_table()) {
    SCOPED_TRACE(std::string(row.name));
    EXPECT_EQ(find_command(row.name), &row);
  }
}

TEST(CommandTableTest, LookupAllocatesNothing) {
  // The strings and the registry are built before the counter, because building them may allocate:
  // 41 letters do not fit the small-string buffer of the common standard libraries. The unknown
  // names cover lengths that real rows have, such as 8, 11 and 41 bytes, so length alone does not
  // settle these lookups.
  const std::string unknown[] = {"Get_Status", "get_stat", std::string(41, 'z'), "sb_stop_alx"};
  const commands::CommandRegistry registry = application_commands();
  // Allocations count from here on. Setup that may allocate belongs above this line, and the loops
  // below do nothing but look names up and add numbers.
  const dsp::testing::AllocationCounter counter;
  std::size_t found = 0;
  std::size_t bound = 0;
  for (const auto& row : command_table()) {
    // The result goes into a sum that is checked at the end, so no assertion runs inside the
    // measured stretch and each lookup's result is used.
    found += find_command(row.name) != nullptr ? 1 : 0;
    bound += registry.find(row.name) != nullptr ? 1 : 0;
  }
  for (const auto& name : unknown) {
    found += find_command(name) != nullptr ? 1 : 0;
    bound += registry.find(name) != nullptr ? 1 : 0;
  }
  // Hits and misses are measured together, in the table and in the registry, so a single
  // allocation on either path makes this nonzero.
  EXPECT_EQ(counter.count(), 0u);
  // The table's 304 rows contribute one hit each and the four unknown names none; a wrongly
  // matched name would push the sum above 304.
  EXPECT_EQ(found, 304u);
  // At least one hit shows that the registry was measured on bound rows too, and not just on
  // misses. `OnlyBoundRowsAreHandled` checks which rows those are.
  EXPECT_GT(bound, 0u);
}

TEST(CommandTableTest, OnlyBoundRowsAreHandled) {
  // The expected names are written out by hand instead of being read from the modules, so a
  // binding that appears or disappears has to be matched by an edit here. The groups are for the
  // reader; the set ignores order.
  const std::set<std::string_view> bound = {
      "get_status",           "record_startup_milestone", "get_previous_startup_failure",
      "acknowledge_previous_startup_failure", "get_startup_status", "get_settings",
      "update_settings",      "set_rvc_response_config",  "load_app_config",
      "persist_setting",      "persist_settings",
      "get_recent_logs",      "get_log_directory",        "clear_old_logs",
      "get_config_path",      "reset_app_config",         "open_url",
      "get_install_correlation_token",
      "get_window_lifecycle_status", "set_startup_mode", "set_window_behavior", "set_startup_prompt_armed",
      "resolve_startup_prompt", "finish_window_close", "take_pending_window_request",
      "open_windows_startup_settings", "set_tray_labels",
      // safe mode, native preferences and UI rendering
      "restart_without_safe_mode", "restart_in_safe_mode", "sync_native_preferences", "get_native_preferences",
      "mark_restart_launch", "get_ui_rendering_status", "set_ui_hardware_acceleration_disabled",
      // live voice session and devices
      "start_audio_passthrough", "start_conversion", "stop_conversion", "list_input_devices", "list_output_devices",
      // listen mode, Hear Yourself, volumes and levels
      "start_listen", "stop_listen", "set_monitor_route", "get_monitor_route_status", "set_output_volume",
      "get_output_volume", "get_output_level", "set_monitor_volume", "get_monitor_volume", "play_monitor_test_tone",
      "get_input_level",
      // devices, the output route and background scenes
      "refresh_audio_devices", "check_microphone_permission", "set_audio_devices", "rebuild_audio_route",
      "get_scenes", "set_scene",
      // runtime switches, preprocessing and session metrics
      "get_audio_runtime_switches", "set_output_channels", "reset_output_channels", "set_output_volume_mode",
      "set_rvc_output_jitter_mode", "reset_rvc_output_jitter_mode", "set_voice_updates", "reset_voice_updates",
      "set_dsp_mixed_path", "reset_dsp_mixed_path", "set_auto_block_mode", "set_auto_block_step_up_suggestions",
      "clear_remote_audio_defaults", "get_preprocessing_settings", "get_index_rate", "set_index_rate",
      "set_neural_denoise", "set_noise_suppression_backend", "set_echo_cancellation", "set_highpass_enabled",
      "set_silence_threshold", "set_rvc_processing_profile", "set_rvc_silence_gate_mode", "set_rvc_tail_cleanup_mode",
      "get_noise_suppression_status", "get_session_quality_metrics", "get_hyperlite_speed_sample",
      // virtual cable
      "refresh_virtual_cable_inventory", "check_virtual_cable_signal", "install_vb_cable", "get_cable_install_support",
      "install_blackhole", "acknowledge_blackhole_installer_cancelled", "get_blackhole_install_status",
      "select_virtual_cable", "clear_virtual_cable_selection", "get_virtual_cable_inventory",
      "is_vb_audio_cable_installed", "get_vb_audio_cable_name", "get_audio_device_generation", "check_blackhole_installed",
      // voice library, model downloads and readiness
      "get_active_rvc_voice", "check_models_status", "download_models", "ensure_selected_pitch_model",
      "download_community_voice", "repair_voice_images", "check_starter_voices", "download_starter_voices",
      "check_app_readiness",
      // effect preset library
      "list_dsp_presets", "list_voices", "get_dsp_preset", "resolve_dsp_preset_id", "export_dsp_preset",
      "rename_dsp_preset", "duplicate_dsp_preset", "delete_dsp_preset", "list_deleted_dsp_presets",
      "restore_dsp_preset", "preview_dsp_preset_migration", "execute_dsp_preset_migration",
      // soundboard library
      "sb_get_soundboard_view", "sb_create_board_v2", "sb_rename_board", "sb_reorder_board", "sb_delete_board_v2",
      "sb_add_sound_to_board", "sb_remove_sound_from_board", "sb_reorder_sound", "sb_update_sound_v2", "sb_import_sound",
      "sb_get_removed_sounds", "sb_empty_trash", "sb_restore_trashed_sound",
      "sb_remove_sound", "sb_remove_missing_sound", "sb_unhide_bundled_sound",
      "sb_get_community_pack_status", "sb_import_community_pack",
      // soundboard playback and shortcuts
      "sb_play_sound", "sb_stop_all", "sb_stop_sound", "sb_warmup_sounds", "sb_get_shortcut_errors",
      "sb_set_shortcuts_paused", "sb_set_binding", "sb_import_legacy_bindings", "sb_get_bindings",
      "set_remote_audio_flags",
      // voice activation and the library's files
      "activate_rvc_voice", "list_rvc_voices", "unload_rvc_voice", "get_voice_image_path", "save_cropped_avatar",
      "read_image_as_base64", "read_file_as_base64", "write_temp_onnx", "create_rvc_voice", "delete_rvc_voice",
      "prefetch_voice_models",
      // studio files and songs
      "studio_import_audio", "studio_get_waveform", "studio_read_media", "studio_get_file_info", "studio_save_file",
      "studio_discard_media",
      "list_songs", "get_song_document", "create_song", "delete_song", "song_editor_options", "import_midi_song",
      "graph_document_use_song",
      // fast voices
      "get_hyperlite_status", "check_hyperlite_models_status", "activate_hyperlite_voice", "unload_hyperlite_voice",
      "refresh_beatrice_catalogue", "download_hyperlite_voice", "prepare_onboarding_voice_models",
      "download_hyperlite_models",
      // the optional GPU runtime package
      "install_optional_runtime", "remove_optional_runtime", "retry_optional_runtime",
      "cancel_optional_runtime_installation", "get_optional_runtime_distribution_status", "prepare_optional_runtime",
      // the local control connection
      "control_connection_status", "control_set_connection_enabled", "control_begin_pairing",
      "control_approve_pairing", "control_revoke_client", "control_get_settings",
      // control actions, the control state and catalogue, combinations and bindings
      "control_execute", "control_get_catalog", "control_get_state", "control_save_combination",
      "control_delete_combination", "control_set_binding",
      // engine switches, GPU choice and compatibility, system information
      "set_passthrough", "set_dsp_enabled", "set_rvc_enabled", "get_rvc_enabled", "get_gpu_info",
      "get_backend_activation", "get_daze_ai_processing_status", "set_gpu_preference", "get_gpu_preference",
      "list_gpu_adapters", "set_gpu_device", "probe_gpu_compatibility", "refresh_gpu_compatibility",
      "get_system_info",
      // presets on the running voice
      "apply_voice", "apply_dsp_preset", "set_ab_voice", "toggle_ab", "get_ab_status",
      "graph_lab_open", "graph_lab_update", "graph_lab_set_macro", "graph_lab_save", "graph_lab_close",
      "get_voice_macros", "set_voice_macro", "get_control_trace", "save_dsp_calibration_by_id",
      "reset_dsp_calibration", "load_dsp_calibration_by_id", "save_dsp_calibration", "load_dsp_calibration",
      // preset import
      "import_dsp_preset", "preview_import_dsp_preset", "confirm_import_dsp_preset",
      // community presets
      "take_pending_community_effect_open", "prepare_community_dsp_preset_install",
      "confirm_community_dsp_preset_install", "share_dsp_preset_to_community",
      // effect lab and key parameters
      "init_lab", "open_lab_draft", "get_lab_effects", "set_lab_effect_enabled", "set_lab_effect_param",
      "reset_lab_effect", "reset_lab_draft", "preview_lab_draft", "stop_lab_preview", "apply_lab_draft",
      "save_lab_state", "save_lab_voice", "get_dsp_preset_key_params", "get_preset_key_params",
      "update_effect_param",
      // handled by the dispatcher itself
      "cancel_community_dsp_preset_install", "cancel_optional_runtime_operation", "mark_install_first_open_observed",
      // text to speech
      "tts_list_models", "tts_cancel_download", "tts_delete_model", "tts_download_model", "tts_synthesize",
      "tts_list_history", "tts_delete_history", "tts_save_file", "tts_add_to_soundboard",
      // studio conversion
      "studio_convert_file", "studio_start_recording", "studio_stop_recording",
      // the loaded voice model, pitch and formant
      "load_models", "unload_models", "convert_audio", "set_pitch_shift", "save_pitch_shift", "set_pitch_range", "set_formant_shift",
      // situations
      "sb_get_situations", "sb_save_situation_pool", "sb_save_basic_situation", "sb_save_custom_situation",
      "sb_play_situation", "sb_stop_situation", "sb_import_situation_sound", "sb_browse_source_situations",
      "sb_import_source_situation", "sb_cancel_situation_import",
      // account sign-in
      "peek_pending_auth_token", "submit_auth_code", "clear_pending_auth_token", "start_signin_handoff",
      "poll_signin_handoff", "cancel_signin_handoff", "validate_auth_token", "get_auth_token",
      "get_cached_analytics_identity", "account_status_query", "account_sign_out",
      // install receipt, support bundle and diagnostics
      "get_distribution_channel", "get_install_launch_receipt", "submit_install_telemetry", "collect_diagnostics",
      "export_support_bundle",
      // the outside voice catalogue
      "search_vocarium_catalog",
      // imports from the outside voice catalogue
      "prepare_vocarium_voice_import", "commit_vocarium_voice_import", "cancel_vocarium_voice_import",
      "read_vocarium_import_checkpoint", "write_vocarium_import_onnx"};
  const commands::CommandRegistry registry = application_commands();
  for (const auto& row : command_table()) {
    // Comparing the two booleans checks both directions at once: a listed row without a binding
    // fails, and so does a bound row that is not listed. The row's name is printed because the
    // loop itself gives no other hint.
    EXPECT_EQ(registry.find(row.name) != nullptr, bound.contains(row.name)) << row.name;
  }
}

TEST(CommandTableTest, UnknownAndUnboundNamesAreReleasedUnanswered) {
  const commands::CommandRegistry registry = application_commands();
  const commands::CommandContext context;
  // Besides the near misses of `get_status`, the list has `init_lab_`, a real name with one byte
  // too many, and `set_sceen`, which swaps two letters of `set_scene`.
  for (const char* name : {"Get_Status", "get-status", "get_status ", "get_stat", "init_lab_", "set_sceen"}) {
    SCOPED_TRACE(name);
    testing::AnswerSlot slot;
    // The reply of this call is tied to `slot`, so an answer from the dispatcher would show up
    // there. Slot and call are new for each name, which keeps one name's answer from being taken
    // for another's.
    platform::shell::Invocation call = testing::invocation(name, base::json::Value::object(), slot);
    // The bridge keeps its own handle on the reply, as the shell does.
    const platform::shell::InvokeReply bridge_side = call.reply;
    // The call is moved into the dispatcher, so `call.reply` must not be read afterwards; that is
    // why the reply was copied above.
    EXPECT_FALSE(commands::invoke_handler(registry, context, std::move(call)));
    EXPECT_FALSE(bridge_side.answered());
    // `poll` looks without waiting, which suits a call that is expected to get no answer.
    EXPECT_FALSE(slot.poll().has_value());
  }
}

// The text of the panic `body` raises; empty when it raises none.
template <class Body>
std::string panic_text(Body&& body) {
  // Only `base::Panic` is turned into text. Any other exception passes through and fails the test
  // that called this.
  try {
    body();
  } catch (const base::Panic& panic) {
    return panic.message();
  }
  // Reached only when `body` raised nothing, so callers compare with an empty string to say that
  // no panic is expected.
  return {};
}

// Its answer, the string `lab`, and its address both identify this binding: the refusal test
// compares the address, and the dispatcher test reads the answer.
void answer_lab(const commands::CommandContext&, commands::Invocation&& call) {
  call.reply.resolve(base::json::Value("lab"));
}

// A second function with the same signature, so that a replaced binding can be told from the
// original by its address.
void answer_other(const commands::CommandContext&, commands::Invocation&& call) {
  call.reply.resolve(base::json::Value("other"));
}

TEST(CommandRegistryTest, RefusesAnUnknownNameASecondBindingAndNoBinding) {
  struct Case {
    const char* name;
    std::string bound;
    commands::Binding binding;
    std::string panic;
  };
  // Each case is tried on a registry where `init_lab` is already bound. Binding the same function
  // again is refused just like a different one, so repeating a registration is not harmless.
  // `get_status` has a row and is still free, so the null binding is the one reason for its
  // refusal.
  const Case cases[] = {
      {"second binding, same function", "init_lab", &answer_lab, "command bound twice: init_lab"},
      {"second binding, other function", "init_lab", &answer_other, "command bound twice: init_lab"},
      {"not in the table", "init_lab_", &answer_other, "command bound without a row in the command table: init_lab_"},
      {"other case", "Init_Lab", &answer_other, "command bound without a row in the command table: Init_Lab"},
      {"empty", "", &answer_other, "command bound without a row in the command table: "},
      {"no binding", "get_status", nullptr, "command bound to nothing: get_status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    commands::CommandRegistry registry;
    registry.bind("init_lab", &answer_lab);
    // The whole message is compared, including the offending name at its end; for the empty name
    // it stops after the colon and the blank.
    EXPECT_EQ(panic_text([&] { registry.bind(c.bound, c.binding); }), c.panic);
    // A refused binding changes nothing.
    std::size_t bound = 0;
    // Counting over the whole table also catches a binding that landed on some other row. The
    // single hit is the `init_lab` bound at the start of the case.
    for (const auto& row : command_table()) bound += registry.find(row.name) != nullptr ? 1 : 0;
    EXPECT_EQ(bound, 1u);
    // In the second case a registry that let the last binding win would return `answer_other`
    // here.
    EXPECT_EQ(registry.find("init_lab"), &answer_lab);
  }
}

TEST(CommandRegistryTest, EveryBoundRowIsBoundByExactlyOneModule) {
  std::map<std::string_view, std::string_view> owner;  // command -> the module that bound it
  std::set<std::string_view> modules;
  for (const CommandModule& module : command_modules()) {
    SCOPED_TRACE(std::string(module.name));
    // Module names have to be unique as well, since they tell the modules apart in the failure
    // messages below.
    EXPECT_TRUE(modules.insert(module.name).second);
    // Registering into an empty registry of its own shows exactly which rows this module binds,
    // with no other module's bindings mixed in.
    commands::CommandRegistry alone;
    module.register_commands(alone);
    std::size_t rows = 0;
    for (const auto& row : command_table()) {
      // Rows this module does not bind are passed over; `rows` counts the rest.
      if (alone.find(row.name) == nullptr) continue;
      ++rows;
      // `emplace` leaves an existing entry alone, so if two modules bind the same row, `first` is
      // false for the later one and `at` still points to the earlier owner, which the message
      // names.
      const auto [at, first] = owner.emplace(row.name, module.name);
      EXPECT_TRUE(first) << row.name << " is bound by " << at->second << " too";
    }
    // A module that binds nothing is treated as a mistake.
    EXPECT_GT(rows, 0u);
    // A module's rows are its own: registering them again is refused at the first.
    EXPECT_NE(panic_text([&] { module.register_commands(alone); }), "");
  }
  // The application registers every module once, and its bound rows are exactly theirs.
  commands::CommandRegistry registry;
  // Building the full registry inside `panic_text` turns a double binding into a failed check that
  // shows the message. The registry would then stay empty, and the comparison at the end would
  // fail as well.
  EXPECT_EQ(panic_text([&] { registry = application_commands(); }), "");
  std::set<std::string_view> bound;
  for (const auto& row : command_table()) {
    if (registry.find(row.name) != nullptr) bound.insert(row.name);
  }
  std::set<std::string_view> registered;
  // The keys of `owner` are the union of what the modules bound one by one; the module names are
  // not needed for the comparison.
  for (const auto& [name, module] : owner) registered.insert(name);
  // Equal sets mean that the application leaves out no module's row and binds none that the
  // modules did not bring.
  EXPECT_EQ(bound, registered);
}

TEST(CommandRegistryTest, ADispatcherAnswersOnlyWhatItsOwnRegistryBinds) {
  // Two small registries stand side by side: one with a single hand-made binding, the other filled
  // by the real logging module. Neither may see what the other binds.
  commands::CommandRegistry lab_only;
  lab_only.bind("init_lab", &answer_lab);
  commands::CommandRegistry logs_only;
  register_logging_commands(logs_only);
  const commands::CommandContext context;
  struct Case {
    const char* name;
    const commands::CommandRegistry* registry;
    std::string command;
    bool handled;
  };
  // `get_recent_logs` and `init_lab` each appear twice, once with the registry that binds them and
  // once with the other, so the same name is handled in one case and released in the other. The
  // registries are held by pointer and must outlive this array.
  const Case cases[] = {
      {"its own row", &lab_only, "init_lab", true},
      {"a row another module binds", &lab_only, "get_recent_logs", false},
      {"a row the application binds", &lab_only, "get_status", false},
      {"a module's row", &logs_only, "get_recent_logs", true},
      {"a row of no module", &logs_only, "init_lab", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::AnswerSlot slot;
    platform::shell::Invocation call = testing::invocation(c.command, base::json::Value::object(), slot);
    const platform::shell::InvokeReply bridge_side = call.reply;
    EXPECT_EQ(commands::invoke_handler(*c.registry, context, std::move(call)), c.handled);
    // The reply is checked only for a refused call. For a handled one the return value says that a
    // binding took the call, and the answer itself is read separately below.
    if (!c.handled) {
      EXPECT_FALSE(bridge_side.answered());
    }
  }
  // A new slot for one more `init_lab` call, this time to follow the answer all the way out
  // instead of just the return value.
  testing::AnswerSlot slot;
  ASSERT_TRUE(
      commands::invoke_handler(lab_only, context, testing::invocation("init_lab", base::json::Value::object(), slot)));
  const auto answer = slot.wait();
  // Fatal, because the lines below dereference `answer`.
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->ok);
  // The slot holds the answer as JSON text, so the string `lab` comes with its quotes, five
  // characters in all.
  EXPECT_EQ(answer->json, "\"lab\"");
}

}  // namespace kivo::app::command_table_test
