// The runtime selection state: invariants, transitions, quarantine, reset and retry, the JSON form
// and loading and saving runtime-state.json.
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/inference/runtime_package/runtime_selection_state.h"
#include "config_test_support.h"

namespace kivo::app::runtime_selection_state_test {
namespace {

namespace fs = std::filesystem;
using S = RuntimePackageState;
using K = RuntimePackageErrorKind;

// A device that passes validation: the LUID is two groups of eight upper-case hex digits joined by
// a colon. The DirectML index is 1 and the CUDA index 0, different on purpose of the check:
// swapping the two fields would show in the saved text.
const RuntimeDeviceSelection kDevice{"0000ABCD:00001234", 1, 0};

// Fills the fields without validating them, so a test can also build states the checks refuse,
// such as `make(S::active)` with no device. A version is set unless the caller passes
// `std::nullopt`. The failure code comes before the last good version, the reverse of their order
// in the JSON; both are optional strings, so swapped arguments would still compile.
RuntimeSelectionState make(S state, std::optional<std::string> selected = "1.20.0",
                           std::optional<RuntimeDeviceSelection> device = std::nullopt,
                           std::optional<std::string> failure = std::nullopt,
                           std::optional<std::string> last_good = std::nullopt) {
  RuntimeSelectionState s;
  s.state = state;
  s.selected_package_version = std::move(selected);
  s.device_selection = std::move(device);
  s.failure_code = std::move(failure);
  s.last_known_good_package_version = std::move(last_good);
  return s;
}

// An empty string stands for success, which lets the tables below expect "" for a row that passes.
// It gives `detail`, which lacks the "invalid manifest: " prefix that `text()` puts in front.
std::string error_of(const RuntimePackageResult<void>& result) { return result ? "" : result.error().detail; }
std::string error_of(const RuntimePackageResult<RuntimeSelectionState>& result) {
  return result ? "" : result.error().detail;
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and a load
// that follows sees all the bytes. Opening truncates, so writing to the same path again replaces
// the earlier contents.
void write_file(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

TEST(RuntimeSelectionStateTest, Invariants) {
  struct Case {
    const char* name;
    RuntimeSelectionState state;
    std::string error;
  };
  // `make` takes no schema version, so the field is changed afterwards; the rest of the state is
  // valid and the version alone causes the refusal.
  auto schema2 = make(S::installed_unverified);
  schema2.schema_version = 2;
  // Limits are pinned from both sides: a failure code of 64 characters passes and one of 65 does
  // not, and a device index of 63 passes while 64 does not. The row "cuda 64 before luid" breaks
  // two rules at once, and its expected text fixes that the index is checked before the LUID.
  const std::vector<Case> cases{
      {"default", RuntimeSelectionState{}, ""},
      {"schema 2", schema2, "unsupported runtime selection state schema version"},
      {"empty version", make(S::installed_unverified, ""), "runtime package version is not a safe path segment"},
      {"dot version", make(S::installed_unverified, "."), "runtime package version is not a safe path segment"},
      {"dots version", make(S::installed_unverified, ".."), "runtime package version is not a safe path segment"},
      {"slash version", make(S::installed_unverified, "1/2"), "runtime package version is not a safe path segment"},
      {"bad last good", make(S::installed_unverified, "1", {}, {}, "a b"), "runtime package version is not a safe path segment"},
      {"safe version", make(S::installed_unverified, "1.20.0-cuda_12"), ""},
      {"no version", make(S::verifying, std::nullopt), "runtime package state requires a package version"},
      {"crashed code", make(S::quarantined, "1", {}, "OPTIONAL_RUNTIME_ACTIVATION_CRASHED"), ""},
      {"lower-case code", make(S::quarantined, "1", {}, "Optional"), "runtime failure code must be an uppercase machine code"},
      {"64-char code", make(S::quarantined, "1", {}, std::string(64, 'A')), ""},
      {"65-char code", make(S::quarantined, "1", {}, std::string(65, 'A')),
       "runtime failure code must be an uppercase machine code"},
      {"quarantined without code", make(S::quarantined), "quarantined runtime state requires a failure code"},
      {"code outside quarantine", make(S::installed_unverified, "1", {}, "X"),
       "runtime failure code is only valid for quarantined state"},
      {"absent with version", make(S::absent, "1"), "absent runtime state cannot reference a package or failure"},
      {"active without device", make(S::active), "verified runtime state requires provider device evidence"},
      {"active with device", make(S::active, "1", kDevice), ""},
      {"unverified with device", make(S::installed_unverified, "1", kDevice),
       "unverified runtime state cannot contain provider device evidence"},
      {"quarantined with device", make(S::quarantined, "1", kDevice, "X"), ""},
      {"removal keeps last good", make(S::pending_removal, "1", {}, {}, "1"),
       "pending removal cannot retain last-known-good identity"},
      {"lower-case luid", make(S::active, "1", RuntimeDeviceSelection{"0000abcd:00001234", 0, 0}),
       "runtime adapter LUID is invalid"},
      {"other separator", make(S::active, "1", RuntimeDeviceSelection{"0000ABCD-00001234", 0, 0}),
       "runtime adapter LUID is invalid"},
      {"short luid", make(S::active, "1", RuntimeDeviceSelection{"0000ABCD:0000123", 0, 0}), "runtime adapter LUID is invalid"},
      {"cuda 63", make(S::active, "1", RuntimeDeviceSelection{"0000ABCD:00001234", 0, 63}), ""},
      {"cuda 64 before luid", make(S::active, "1", RuntimeDeviceSelection{"bad", 0, 64}),
       "runtime provider device index is out of range"},
      {"directml 64", make(S::active, "1", RuntimeDeviceSelection{"0000ABCD:00001234", 64, 0}),
       "runtime provider device index is out of range"},
  };
  // EXPECT rather than ASSERT, so one failing row does not hide the rows after it.
  for (const auto& c : cases) EXPECT_EQ(error_of(RuntimeSelectionState::validate(c.state)), c.error) << c.name;
}

TEST(RuntimeSelectionStateTest, Transitions) {
  // Entering `active` is what records the last good version: the input has none, and the result
  // carries its selected version, 1.2.
  auto active = RuntimeSelectionState::transition(make(S::pending_activation, "1.2", kDevice), S::active);
  ASSERT_TRUE(active);
  EXPECT_EQ(active->last_known_good_package_version, "1.2");
  EXPECT_EQ(active->device_selection, kDevice);

  // Entering `absent` has to drop version 1.2, since an absent state that still names a package is
  // refused by `validate`.
  auto absent = RuntimeSelectionState::transition(make(S::pending_removal, "1.2"), S::absent);
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, RuntimeSelectionState{});

  struct Case {
    RuntimeSelectionState from;
    S to;
    std::string error;
  };
  // A step can be refused for the step itself or for the state it involves. Downloading to
  // quarantined fails for want of a failure code, which `transition` has no argument for, and not
  // as a forbidden step. Likewise, the last row's error is about the missing device, not about
  // going from active to active.
  const std::vector<Case> cases{
      {RuntimeSelectionState{}, S::downloading, "package downloads must begin with an explicit package version"},
      {make(S::active, "1", kDevice), S::absent, "runtime package state transition is not allowed"},
      {RuntimeSelectionState{}, S::verifying, "runtime package state transition is not allowed"},
      {make(S::downloading), S::verifying, ""},
      {make(S::downloading), S::quarantined, "quarantined runtime state requires a failure code"},
      {make(S::installed_unverified), S::provider_ready, "verified runtime state requires provider device evidence"},
      {make(S::verifying), S::installed_unverified, ""},
      {make(S::provider_ready, "1", kDevice), S::model_ready, ""},
      {make(S::model_ready, "1", kDevice), S::pending_activation, ""},
      {make(S::quarantined, "1", {}, "X"), S::installed_unverified, "runtime package state transition is not allowed"},
      {make(S::active), S::active, "verified runtime state requires provider device evidence"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(RuntimeSelectionState::transition(c.from, c.to)), c.error)
        << runtime_package_state_name(c.from.state) << " -> " << runtime_package_state_name(c.to);
  }
}

TEST(RuntimeSelectionStateTest, QuarantineResetRetry) {
  for (S from : {S::pending_removal, S::downloading}) {
    EXPECT_EQ(error_of(RuntimeSelectionState::quarantine(make(from), "X")),
              "current runtime state cannot transition to quarantined");
  }
  // The default state is used here because `make(S::absent)` would carry version 1.20.0, and that
  // is an invalid state in its own right.
  EXPECT_EQ(error_of(RuntimeSelectionState::quarantine(RuntimeSelectionState{}, "X")),
            "current runtime state cannot transition to quarantined");
  // The code passed in must meet the same upper-case rule that `validate` applies to a stored one.
  EXPECT_EQ(error_of(RuntimeSelectionState::quarantine(make(S::verifying), "bad")),
            "runtime failure code must be an uppercase machine code");
  // Only the state and the failure code change: version 2, the device and last good version 1 are
  // all kept.
  auto quarantined = RuntimeSelectionState::quarantine(make(S::active, "2", kDevice, {}, "1"), "OPTIONAL_RUNTIME_INTEGRITY_FAILED");
  ASSERT_TRUE(quarantined);
  EXPECT_EQ(*quarantined, make(S::quarantined, "2", kDevice, "OPTIONAL_RUNTIME_INTEGRITY_FAILED", "1"));
  // Quarantining a state already in quarantine is allowed, and the newer code replaces the older
  // one.
  auto again = RuntimeSelectionState::quarantine(*quarantined, "SECOND");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->failure_code, "SECOND");

  // Going back to unverified must drop the device along with the state, because an unverified
  // state holding device evidence is invalid. The selected version stays.
  auto reset = RuntimeSelectionState::reset_device_evidence(make(S::model_ready, "2", kDevice));
  ASSERT_TRUE(reset);
  EXPECT_EQ(*reset, make(S::installed_unverified, "2"));
  EXPECT_EQ(error_of(RuntimeSelectionState::reset_device_evidence(make(S::installed_unverified))),
            "runtime device evidence cannot be reset from this state");

  // Retry clears more than the failure code: the input held a device and last good version 1, and
  // the expected state has neither.
  auto retried = RuntimeSelectionState::retry(*quarantined);
  ASSERT_TRUE(retried);
  EXPECT_EQ(*retried, make(S::installed_unverified, "2"));
  EXPECT_EQ(error_of(RuntimeSelectionState::retry(make(S::active, "2", kDevice))),
            "only a quarantined runtime can be retried");
  // An invalid input state is refused before anything else.
  EXPECT_EQ(error_of(RuntimeSelectionState::retry(make(S::quarantined))), "quarantined runtime state requires a failure code");
}

class RuntimeStateFileTest : public testing::TempFolderTest {
 protected:
  // The name matters to `save`, which refuses any other file name, even one that differs only in
  // case.
  fs::path state_path() const { return folder_ / "runtime-state.json"; }
};

TEST_F(RuntimeStateFileTest, SavedTextAndRoundTrip) {
  const auto state = make(S::active, "1.20.0", kDevice, {}, "1.20.0");
  ASSERT_TRUE(RuntimeSelectionState::save(state_path(), state));
  // Read in binary so the comparison covers the exact bytes, including the line ends and the final
  // newline.
  std::ifstream in(state_path(), std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text,
            "{\n"
            "  \"schemaVersion\": 1,\n"
            "  \"state\": \"active\",\n"
            "  \"selectedPackageVersion\": \"1.20.0\",\n"
            "  \"lastKnownGoodPackageVersion\": \"1.20.0\",\n"
            "  \"failureCode\": null,\n"
            "  \"deviceSelection\": {\n"
            "    \"adapterLuid\": \"0000ABCD:00001234\",\n"
            "    \"directmlDeviceId\": 1,\n"
            "    \"cudaDeviceId\": 0\n"
            "  }\n"
            "}\n");
  auto loaded = RuntimeSelectionState::load(state_path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, state);
  EXPECT_EQ(RuntimeSelectionState::to_json(RuntimeSelectionState{}),
            "{\n  \"schemaVersion\": 1,\n  \"state\": \"absent\",\n  \"selectedPackageVersion\": null,\n"
            "  \"lastKnownGoodPackageVersion\": null,\n  \"failureCode\": null,\n  \"deviceSelection\": null\n}\n");
  // Nothing but the state file is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
}

TEST_F(RuntimeStateFileTest, LoadRefusals) {
  // A file that does not exist is not an error: it loads as the default, absent state, and loading
  // does not create it.
  auto missing = RuntimeSelectionState::load(state_path());
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, RuntimeSelectionState{});
  EXPECT_FALSE(fs::exists(state_path()));

  const std::string valid = RuntimeSelectionState::to_json(make(S::installed_unverified));
  struct Case {
    const char* name;
    std::string text;
    // Compared only for rows that are refused; in a row that loads, the value is a filler.
    K kind;
    std::string error;  // a prefix of the text; empty: loads
  };
  // Trailing spaces are legal JSON whitespace, so padding changes the size and nothing else. The
  // limit is inclusive: 65536 bytes load, and one more space is refused.
  std::string padded = valid;
  padded.resize(65'536, ' ');
  // Text that cannot be read into the fields gives `ManifestJson`, while fields that read well but
  // break a state rule give `InvalidManifest`, as schema 2 does. The number 4294967296 is one past
  // the largest u32, so it fails while being read and never gets to the schema check.
  const std::vector<Case> cases{
      {"65536 bytes", padded, K::InvalidManifest, ""},
      {"65537 bytes", padded + " ", K::InvalidManifest, "invalid manifest: runtime selection state exceeds its bounded size"},
      {"not JSON", "{", K::ManifestJson, "runtime manifest JSON is invalid: "},
      {"extra key", R"({"schemaVersion":1,"state":"absent","extra":1})", K::ManifestJson,
       "runtime manifest JSON is invalid: unknown field `extra`"},
      {"repeated key", R"({"schemaVersion":1,"state":"absent","state":"absent"})", K::ManifestJson,
       "runtime manifest JSON is invalid: duplicate field `state`"},
      {"capital state", R"({"schemaVersion":1,"state":"Absent"})", K::ManifestJson,
       "runtime manifest JSON is invalid: unknown variant `Absent`"},
      {"trailing text", R"({"schemaVersion":1,"state":"absent"} x)", K::ManifestJson,
       "runtime manifest JSON is invalid: trailing characters"},
      {"missing state", R"({"schemaVersion":1})", K::ManifestJson, "runtime manifest JSON is invalid: missing field `state`"},
      {"schema wider than u32", R"({"schemaVersion":4294967296,"state":"absent"})", K::ManifestJson,
       "runtime manifest JSON is invalid: invalid value"},
      {"array", R"([1,"absent"])", K::ManifestJson, "runtime manifest JSON is invalid: invalid type"},
      {"unknown device key",
       R"({"schemaVersion":1,"state":"quarantined","selectedPackageVersion":"1","failureCode":"X",)"
       R"("deviceSelection":{"adapterLuid":"0000ABCD:00001234","directmlDeviceId":0,"cudaDeviceId":0,"x":1}})",
       K::ManifestJson, "runtime manifest JSON is invalid: unknown field `x`"},
      {"schema 2", R"({"schemaVersion":2,"state":"absent"})", K::InvalidManifest,
       "invalid manifest: unsupported runtime selection state schema version"},
      {"nulls and missing", R"({"schemaVersion":1,"state":"absent","failureCode":null})", K::InvalidManifest, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(state_path(), c.text);
    auto loaded = RuntimeSelectionState::load(state_path());
    // Has to come before the prefix check, as every text starts with an empty string.
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so `error()` is not called
      // on a result that loaded.
      EXPECT_TRUE(loaded) << loaded.error().text();
      continue;
    }
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, c.kind);
    EXPECT_TRUE(loaded.error().text().starts_with(c.error)) << loaded.error().text();
  }

  fs::remove(state_path());
  fs::create_directories(state_path());
  EXPECT_EQ(RuntimeSelectionState::load(state_path()).error().text(),
            "invalid manifest: runtime selection state must be a real file");
  fs::remove(state_path());
  write_file(folder_ / "real.json", valid);
  // The link leads to text that would load, so the refusal can only come from the path being a
  // link.
  fs::create_symlink(folder_ / "real.json", state_path());
  EXPECT_EQ(RuntimeSelectionState::load(state_path()).error().text(),
            "invalid manifest: runtime selection state must be a real file");
}

TEST_F(RuntimeStateFileTest, SaveRefusals) {
  const auto state = make(S::installed_unverified);
  EXPECT_EQ(error_of(RuntimeSelectionState::save(folder_ / "Runtime-State.json", state)),
            "runtime selection state filename must be runtime-state.json");
  EXPECT_EQ(error_of(RuntimeSelectionState::save(state_path(), make(S::active))),
            "verified runtime state requires provider device evidence");
  // A bare file name has an empty parent path, so this is refused even though the name itself is
  // right.
  EXPECT_EQ(error_of(RuntimeSelectionState::save("runtime-state.json", state)),
            "runtime selection state has no parent directory");

  write_file(folder_ / "real.json", "x");
  fs::create_symlink(folder_ / "real.json", state_path());
  EXPECT_EQ(error_of(RuntimeSelectionState::save(state_path(), state)), "runtime selection state must be a real file");
  // Removes the link and leaves `real.json` in place.
  fs::remove(state_path());

  fs::create_directories(folder_ / "linked");
  // Here the state file's parent is the link; the file name and the state are both valid.
  fs::create_directory_symlink(folder_ / "linked", folder_ / "runtime-packs");
  EXPECT_EQ(error_of(RuntimeSelectionState::save(folder_ / "runtime-packs" / "runtime-state.json", state)),
            "runtime package root must be a real directory");

  // A directory in the target's place is refused before anything is written.
  fs::create_directories(folder_ / "root" / "runtime-state.json" / "inside");
  auto failed = RuntimeSelectionState::save(folder_ / "root" / "runtime-state.json", state);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "invalid manifest: runtime selection state must be a real file");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_ / "root"), fs::directory_iterator()), 1);
}

TEST_F(RuntimeStateFileTest, FailedWriteKeepsOldFile) {
  // A read-only folder after the first save: the temporary cannot be created, the old file stays.
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  const auto first = make(S::installed_unverified);
  ASSERT_TRUE(RuntimeSelectionState::save(state_path(), first));
  // Read and execute still allow listing the folder and opening its files; without write, no entry
  // can be created in it.
  fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec);
  auto failed = RuntimeSelectionState::save(state_path(), make(S::verifying));
  // Restored before the assertions: a failing ASSERT returns at once and would leave the folder
  // read-only for the cleanup.
  fs::permissions(folder_, fs::perms::owner_all);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, K::Io);
  // The file still holds the first state, not the `verifying` one whose save failed.
  EXPECT_EQ(*RuntimeSelectionState::load(state_path()), first);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace kivo::app::runtime_selection_state_test
