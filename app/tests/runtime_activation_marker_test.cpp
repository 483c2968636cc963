// The activation attempt marker: its record, the three file operations, and the begin and
// complete protocol of a first activation with its guard.
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/inference/runtime_package/runtime_activation_marker.h"
#include "app/inference/runtime_package/runtime_paths.h"
#include "config_test_support.h"
#include "runtime_package_test_support.h"

namespace kivo::app::runtime_activation_marker_test {
namespace {

namespace fs = std::filesystem;
using S = RuntimePackageState;

// Exercises the marker file that guards a first activation, from single file operations up to the
// full protocol. Beginning an attempt reads the runtime state, writes a marker only for a pending
// package and hands back a guard. Completing it consumes the guard, compares the marker and the
// state on disk with what the attempt began with, and only then saves the package as active. The
// marker goes when the attempt completes, is refused or is dropped, so the tests look at the
// returned value and at the files.
const RuntimeActivationAttemptRecord kRecord{1, "3f2b8c1e-9d4a-4e6f-b1c2-0a9e8d7c6b5a", "1.24.4-cu12", "1.4.0", 4242};
const RuntimeDeviceSelection kDevice{"00000000:0000ABCD", 0, 0};

// Reads in binary and keeps each byte, so the comparison below covers the closing line break too.
// A file that cannot be opened reads as empty.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class ActivationMarkerTest : public testing::TempFolderTest {
 protected:
  // The file name is part of the contract: the operations refuse a path that ends in another name.
  fs::path marker() const { return folder_ / "runtime-activation-attempt.json"; }
};

TEST_F(ActivationMarkerTest, WritesOneCompactLineAndReadsItBack) {
  ASSERT_TRUE(write_runtime_activation_marker(marker(), kRecord));
  EXPECT_EQ(read_text(marker()),
            "{\"schemaVersion\":1,\"nonce\":\"3f2b8c1e-9d4a-4e6f-b1c2-0a9e8d7c6b5a\",\"packageVersion\":\"1.24.4-cu12\","
            "\"appVersion\":\"1.4.0\",\"processId\":4242}\n");
  EXPECT_EQ(*read_runtime_activation_marker(marker()), kRecord);

  // A second write is refused even though its record is valid, and the first record stays. An
  // existing marker is never overwritten, which is what lets it stand for an attempt in progress.
  auto again = kRecord;
  again.nonce = "00000000-0000-4000-8000-000000000000";
  EXPECT_EQ(write_runtime_activation_marker(marker(), again).error(), "optional runtime activation marker could not be created");
  EXPECT_EQ(*read_runtime_activation_marker(marker()), kRecord);

  ASSERT_TRUE(remove_runtime_activation_marker(marker()));
  EXPECT_FALSE(fs::exists(marker()));
  // Removing a marker that is already gone succeeds, so cleanup may run twice.
  EXPECT_TRUE(remove_runtime_activation_marker(marker()));
}

TEST_F(ActivationMarkerTest, PathNames) {
  // Differs from the proper name in letter case only, so the name is compared exactly.
  const fs::path other = folder_ / "Runtime-Activation-Attempt.json";
  const std::string message = "optional runtime activation marker path is invalid";
  EXPECT_EQ(write_runtime_activation_marker(other, kRecord).error(), message);
  EXPECT_EQ(read_runtime_activation_marker(other).error(), message);
  EXPECT_EQ(remove_runtime_activation_marker(other).error(), message);
  // Writing checks the record first.
  auto invalid = kRecord;
  // Both the path and the record are wrong now. The error speaks of the record, which shows the
  // order of the checks.
  invalid.process_id = 0;
  EXPECT_EQ(write_runtime_activation_marker(other, invalid).error(), "optional runtime activation marker is invalid");

  // A directory under the right name passes the name check and is refused for its kind. Removal
  // and reading report this with different messages.
  fs::create_directories(marker());
  EXPECT_EQ(remove_runtime_activation_marker(marker()).error(), "optional runtime activation marker is not a file");
  EXPECT_EQ(read_runtime_activation_marker(marker()).error(), "optional runtime activation marker is invalid");
  fs::remove(marker());
  testing::write_test_file(folder_ / "target", "x");
  fs::create_symlink(folder_ / "target", marker());
  EXPECT_EQ(read_runtime_activation_marker(marker()).error(), "optional runtime activation marker is invalid");
  // Removal takes away the link itself and does not follow it, so the target must survive.
  ASSERT_TRUE(remove_runtime_activation_marker(marker()));
  EXPECT_TRUE(fs::exists(folder_ / "target"));
}

TEST_F(ActivationMarkerTest, InvalidMarkers) {
  const std::string valid = "{\"schemaVersion\":1,\"nonce\":\"3f2b8c1e-9d4a-4e6f-b1c2-0a9e8d7c6b5a\",\"packageVersion\":\"..\","
                            "\"appVersion\":\"1.4.0\",\"processId\":1}";
  // Changes the first occurrence of `from` in a valid record, so that a case departs from it in
  // one place. `from` has to occur in the text: replace throws when find gives npos.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string text = valid;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  std::string padded = valid + "\n";
  // Trailing spaces are legal after a JSON value, so only the size, 4097 bytes or one more than 4
  // KiB, can make this text invalid.
  padded.resize(4'097, ' ');
  // Each text breaks one rule: empty, too long, unknown key, process id 0, other schema version,
  // version with two parts, nonce that is no UUID, repeated key, and text after the object. All
  // give the same error, so a caller cannot tell them apart.
  const std::vector<std::string> invalid{
      "",
      padded,
      with("\"processId\":1", "\"processId\":1,\"extra\":1"),
      with("\"processId\":1", "\"processId\":0"),
      with("\"schemaVersion\":1", "\"schemaVersion\":2"),
      with("1.4.0", "1.4"),
      with("3f2b8c1e-9d4a-4e6f-b1c2-0a9e8d7c6b5a", "not-a-uuid"),
      with("\"processId\":1", "\"processId\":1,\"processId\":1"),
      valid + " x",
  };
  for (const auto& text : invalid) {
    testing::write_test_file(marker(), text);
    EXPECT_EQ(read_runtime_activation_marker(marker()).error(), "optional runtime activation marker is invalid") << text;
  }
  // ".." is a marker's package version (the state file would refuse it); the UUID forms all parse.
  for (const char* nonce : {"3f2b8c1e-9d4a-4e6f-b1c2-0a9e8d7c6b5a", "3F2B8C1E9D4A4E6FB1C20A9E8D7C6B5A",
                            "{3f2b8c1e-9d4a-4e6f-b1c2-0a9e8d7c6b5a}", "urn:uuid:3f2b8c1e-9d4a-4e6f-b1c2-0a9e8d7c6b5a"}) {
    testing::write_test_file(marker(), with("3f2b8c1e-9d4a-4e6f-b1c2-0a9e8d7c6b5a", nonce));
    EXPECT_TRUE(read_runtime_activation_marker(marker())) << nonce;
  }
}

class ActivationAttemptTest : public testing::TempFolderTest {
 protected:
  void SetUp() override {
    // The base class has to go first, because the package root is created under its folder.
    TempFolderTest::SetUp();
    packs_ = folder_ / "runtime-packs";
    fs::create_directories(packs_);
  }
  void set_state(S state) {
    RuntimeSelectionState s;
    s.state = state;
    s.selected_package_version = "1.24.4-cu12";
    // A package that is only installed has no device chosen yet; the other states are saved with
    // one.
    if (state != S::installed_unverified) s.device_selection = kDevice;
    ASSERT_TRUE(RuntimeSelectionState::save(packs_ / "runtime-state.json", s));
  }
  fs::path marker() const { return packs_ / "runtime-activation-attempt.json"; }
  fs::path packs_;
};

// The result has two layers: the outer one carries an error, the inner one is empty when there is
// nothing to guard. A missing root, a missing state file and a package already active all give
// success with no guard and no marker.
TEST_F(ActivationAttemptTest, NothingToProtect) {
  auto missing = begin_runtime_activation_attempt(folder_ / "other" / "runtime-packs");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  auto absent = begin_runtime_activation_attempt(packs_);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  set_state(S::active);
  EXPECT_FALSE(*begin_runtime_activation_attempt(packs_));
  EXPECT_FALSE(fs::exists(marker()));

  // A state file that exists but cannot be parsed is an error, unlike an absent one, so damage is
  // not taken for "nothing to do".
  testing::write_test_file(packs_ / "runtime-state.json", "{");
  EXPECT_EQ(begin_runtime_activation_attempt(packs_).error(), "optional runtime state is invalid");
  fs::create_directories(folder_ / "Runtime-Packs");
  EXPECT_EQ(begin_runtime_activation_attempt(folder_ / "Runtime-Packs").error(), "optional runtime root is invalid");
}

TEST_F(ActivationAttemptTest, BeginAndComplete) {
  set_state(S::pending_activation);
  auto guard = begin_runtime_activation_attempt(packs_);
  ASSERT_TRUE(guard) << guard.error();
  ASSERT_TRUE(*guard);
  auto written = read_runtime_activation_marker(marker());
  ASSERT_TRUE(written);
  EXPECT_EQ((*guard)->record(), *written);
  EXPECT_EQ(written->process_id, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(written->app_version, "1.4.0");
  // The marker of the living guard blocks a second attempt, even from the same process.
  EXPECT_EQ(begin_runtime_activation_attempt(packs_).error(), "optional runtime activation is already in progress");

  // The two dereferences go through the result and then the optional to the guard itself, which
  // the completion takes over by move. The guard must not be used for another completion
  // afterwards.
  auto active = complete_runtime_activation_attempt(std::move(**guard), "1.24.4-cu12");
  ASSERT_TRUE(active) << active.error();
  EXPECT_EQ(active->state, S::active);
  EXPECT_EQ(active->last_known_good_package_version, "1.24.4-cu12");
  // The returned state has to be the one on disk, so a caller can go on with it without loading it
  // again.
  EXPECT_EQ(*RuntimeSelectionState::load(packs_ / "runtime-state.json"), *active);
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(ActivationAttemptTest, CompletionRefusals) {
  struct Case {
    const char* name;
    // Runs between begin and complete, in place of something else altering the files during the
    // attempt.
    std::function<void(const fs::path& packs)> change;
    std::string version;
    std::string error;
  };
  const std::vector<Case> cases{
      {"other version", [](const fs::path&) {}, "2.0.0", "optional runtime activation package identity changed"},
      {"marker edited",
       [](const fs::path& packs) {
         auto record = *read_runtime_activation_marker(packs / "runtime-activation-attempt.json");
         // One changed field is enough: the marker is still valid and has the same nonce, yet it
         // is no longer the record the guard holds.
         record.process_id += 1;
         // Needed before the write, which refuses to replace an existing marker.
         fs::remove(packs / "runtime-activation-attempt.json");
         ASSERT_TRUE(write_runtime_activation_marker(packs / "runtime-activation-attempt.json", record));
       },
       "1.24.4-cu12", "optional runtime activation marker changed"},
      {"marker gone", [](const fs::path& packs) { fs::remove(packs / "runtime-activation-attempt.json"); }, "1.24.4-cu12",
       "optional runtime activation marker is invalid"},
      {"state quarantined",
       [](const fs::path& packs) {
         auto state = *RuntimeSelectionState::load(packs / "runtime-state.json");
         ASSERT_TRUE(RuntimeSelectionState::save(packs / "runtime-state.json", *RuntimeSelectionState::quarantine(state, "X")));
       },
       "1.24.4-cu12", "optional runtime activation state changed"},
      {"other device",
       [](const fs::path& packs) {
         auto state = *RuntimeSelectionState::load(packs / "runtime-state.json");
         // The package stays pending and keeps its version; only the device goes from 0 to 1. The
         // completion therefore compares the device too, as the voice was warmed for the one
         // chosen at the start.
         state.device_selection->cuda_device_id = 1;
         ASSERT_TRUE(RuntimeSelectionState::save(packs / "runtime-state.json", state));
       },
       "1.24.4-cu12", "optional runtime activation state changed"},
      {"state unreadable", [](const fs::path& packs) { testing::write_test_file(packs / "runtime-state.json", "{"); },
       "1.24.4-cu12", "optional runtime activation state is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A marker left by an earlier case would make the begin below fail as already in progress.
    fs::remove(marker());
    set_state(S::pending_activation);
    auto guard = begin_runtime_activation_attempt(packs_);
    // The result is tested before the optional inside it, since reading the value of a failed
    // result is not allowed.
    ASSERT_TRUE(guard && *guard);
    c.change(packs_);
    auto completed = complete_runtime_activation_attempt(std::move(**guard), c.version);
    ASSERT_FALSE(completed);
    EXPECT_EQ(completed.error(), c.error);
    // Destroys what is left of the guard now, instead of at the end of the loop body, so that the
    // check below sees its cleanup.
    guard->reset();
    // The guard removes the marker whatever the completion found.
    EXPECT_FALSE(fs::exists(marker()));
  }
}

// Leaving the scope without completing counts as giving up: the marker goes, but the state stays
// pending, so a later start can try the activation again.
TEST_F(ActivationAttemptTest, DroppedGuardRemovesTheMarker) {
  set_state(S::pending_activation);
  {
    auto guard = begin_runtime_activation_attempt(packs_);
    ASSERT_TRUE(guard && *guard);
    EXPECT_TRUE(fs::exists(marker()));
  }
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_EQ(RuntimeSelectionState::load(packs_ / "runtime-state.json")->state, S::pending_activation);
}

}  // namespace
}  // namespace kivo::app::runtime_activation_marker_test
