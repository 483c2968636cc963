// The command table and the dispatcher: which names reach a binding, and that looking one up
// allocates nothing.
#include "app/commands/command_table.h"

#include <set>
#include <string>
#include <unordered_map>

#include <gtest/gtest.h>

#include "app/tests/command_test_support.h"
#include "support/alloc_counter.h"

namespace kivo::app::command_table_test {

using commands::command_table;
using commands::find_command;

TEST(CommandTableTest, HoldsUniqueSnakeCaseNamesOfEightToFortyOneBytes) {
  const auto rows = command_table();
  ASSERT_EQ(rows.size(), 301u);
  std::set<std::string_view> names;
  std::set<std::size_t> lengths;
  for (const auto& row : rows) {
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    lengths.insert(row.name.size());
    EXPECT_EQ(row.name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"), std::string_view::npos) << row.name;
  }
  EXPECT_EQ(*lengths.begin(), 8u);
  EXPECT_EQ(*lengths.rbegin(), 41u);
  EXPECT_FALSE(lengths.contains(38));
  EXPECT_FALSE(lengths.contains(39));
}

TEST(CommandTableTest, MatchesTheWholeNameByteForByte) {
  struct Case {
    const char* name;
    std::string sent;
    bool found;
  };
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
    if (row != nullptr) {
      EXPECT_EQ(row->name, c.sent);
    }
  }
  for (const auto& row : command_table()) {
    SCOPED_TRACE(std::string(row.name));
    EXPECT_EQ(find_command(row.name), &row);
  }
}

TEST(CommandTableTest, LookupAllocatesNothing) {
  const std::string unknown[] = {"Get_Status", "get_stat", std::string(41, 'z'), "sb_stop_alx"};
  const dsp::testing::AllocationCounter counter;
  std::size_t found = 0;
  for (const auto& row : command_table()) found += find_command(row.name) != nullptr ? 1 : 0;
  for (const auto& name : unknown) found += find_command(name) != nullptr ? 1 : 0;
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_EQ(found, 301u);
}

TEST(CommandTableTest, OnlyBoundRowsAreHandled) {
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
      "mark_restart_launch", "get_ui_rendering_status", "set_ui_hardware_acceleration_disabled"};
  for (const auto& row : command_table()) {
    EXPECT_EQ(row.binding != nullptr, bound.contains(row.name)) << row.name;
  }
}

TEST(CommandTableTest, UnknownAndUnboundNamesAreReleasedUnanswered) {
  const commands::CommandContext context;
  for (const char* name : {"Get_Status", "get-status", "get_status ", "get_stat", "init_lab", "set_index_rate"}) {
    SCOPED_TRACE(name);
    testing::AnswerSlot slot;
    platform::shell::Invocation call = testing::invocation(name, base::json::Value::object(), slot);
    // The bridge keeps its own handle on the reply, as the shell does.
    const platform::shell::InvokeReply bridge_side = call.reply;
    EXPECT_FALSE(commands::invoke_handler(context, std::move(call)));
    EXPECT_FALSE(bridge_side.answered());
    EXPECT_FALSE(slot.poll().has_value());
  }
}

}  // namespace kivo::app::command_table_test
