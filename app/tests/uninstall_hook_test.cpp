// The uninstaller's hook: the last launch's stage copied into the preference store, and the
// start-up files it refuses without writing anything.

#include <gtest/gtest.h>

#include "app/base/logging/startup_state.h"
#include "app/shell/entry/uninstall_hook.h"
#include "app/tests/startup_recovery_test_support.h"
#include "platform/registry_store.h"

namespace kivo::app::uninstall_hook_test {

class UninstallHook : public testing::TempFolderTest {
 protected:
  std::filesystem::path state_file() const { return folder_ / "logs" / "startup-state.json"; }
  std::filesystem::path registry_file() const { return folder_ / "config" / "registry.json"; }

  // A record the hook accepts. Each refusal below changes one thing in it, so the refusal can be
  // put down to that change.
  static StartupStateRecord record() {
    StartupStateRecord record;
    record.launch_id = "6f1c8a4e-2b7d-4c1a-9e3f-0a1b2c3d4e5f";
    record.app_version = "1.4.0";
    record.stage = "webview_page_load_finished";
    record.started_at_unix_ms = 1'700'000'000'000;
    record.updated_at_unix_ms = 1'700'000'000'500;
    return record;
  }

  // Gives nullopt both for a store without the key and for a store file that does not exist.
  std::optional<platform::RegistryValue> stored() const {
    const auto values = platform::read_registry(registry_file());
    const auto found = values.find("UninstallStartupStage");
    return found == values.end() ? std::nullopt : std::optional(found->second);
  }
};

TEST_F(UninstallHook, CopiesTheLastStageIntoTheStore) {
  // Both schema versions are accepted, while version 1 is among the refusals below.
  for (std::uint32_t schema : {2U, 3U}) {
    auto written = record();
    written.schema_version = schema;
    testing::write_text(state_file(), write_startup_state(written));
    EXPECT_EQ(record_uninstall_startup_context(state_file(), registry_file()), 0);
    EXPECT_EQ(stored(), platform::RegistryValue{std::string("webview_page_load_finished")});
  }
}

TEST_F(UninstallHook, RefusesRecordsItCannotTrustAndWritesNothing) {
  auto old_schema = record();
  old_schema.schema_version = 1;
  auto spaced_version = record();
  spaced_version.app_version = "1.4 .0";
  auto long_version = record();
  long_version.app_version = std::string(33, '1');
  auto unknown_stage = record();
  unknown_stage.stage = "made_up_stage";
  // The spaces go in before the last character, where JSON allows white space, so the text still
  // parses and only its size is wrong. Adding the full limit as padding exceeds it however long
  // the record itself is.
  const std::string oversized = [&] {
    std::string text = write_startup_state(record());
    text.insert(text.size() - 1, std::string(kStartupStateMaxBytes, ' '));
    return text;
  }();
  const std::pair<const char*, std::string> cases[] = {
      {"schema 1", write_startup_state(old_schema)},
      {"space in the version", write_startup_state(spaced_version)},
      {"version of 33 characters", write_startup_state(long_version)},
      {"unknown stage", write_startup_state(unknown_stage)},
      {"over 8192 bytes", oversized},
      {"not JSON", "{"},
  };
  // Each case overwrites the same state file, and the name tells in a failure which one it was.
  for (const auto& [name, text] : cases) {
    testing::write_text(state_file(), text);
    EXPECT_EQ(record_uninstall_startup_context(state_file(), registry_file()), 1) << name;
    EXPECT_EQ(stored(), std::nullopt) << name;
  }
  // A path to no file and no path at all are refused with the same code as a bad record.
  EXPECT_EQ(record_uninstall_startup_context(folder_ / "missing.json", registry_file()), 1);
  EXPECT_EQ(record_uninstall_startup_context(std::nullopt, registry_file()), 1);
  // Stricter than the checks on stored(): a store file created without the key would pass those
  // but not this. Standing last, it covers all the refusals above.
  EXPECT_FALSE(std::filesystem::exists(registry_file()));
}

}  // namespace kivo::app::uninstall_hook_test
