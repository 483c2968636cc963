/*
 * Checks which profile folder choose_webview_data_folder returns for a software or a hardware
 * launch, and when the other profile's local storage is copied into it first. The tests lay out
 * files of chosen ages with put, make the choice, then look at what the destination holds. File
 * times decide the direction: a copy happens only when the source's newest file, its lock file
 * aside, is newer than the destination's. The remaining tests cover what limits a copy: the size
 * cap, links, subfolders and the work folder of an interrupted copy.
 */
#include "app/shell/window_lifecycle/webview_data_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "app/tests/startup_recovery_test_support.h"

namespace kivo::app::webview_data_folder_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const LaunchMode kSoftware{.software_rendering = true,
                           .external_disable_gpu = false,
                           .safe_mode_reason = std::nullopt,
                           .rendering_reason = UiRenderingReason::kAutomaticRecovery};
const LaunchMode kHardware{};

// The normal profile is the local data folder; the software one its "WebView2Software".
class LocalStorageTest : public testing::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    local_ = folder_ / "local";
    // The software profile lies inside the normal one, so removing local_ removes both.
    software_ = local_ / "WebView2Software";
    fs::create_directories(local_);
  }
  // Writes a file of the profile's local storage with the given age.
  void put(const fs::path& profile, const std::string& name, std::string_view text, fs::file_time_type time) {
    const auto file = local_storage_path(profile) / name;
    testing::write_text(file, text);
    // The time is set after the write, because writing stamps the file with the current time.
    fs::last_write_time(file, time);
  }
  std::string text(const fs::path& profile, const std::string& name) {
    return testing::file_text(local_storage_path(profile) / name);
  }

  fs::path local_;
  fs::path software_;
  // An hour in the past, so that offsets such as base_ + 20s still lie before the present and the
  // results don't depend on how fast the test writes.
  const fs::file_time_type base_ = fs::file_time_type::clock::now() - 1h;
};

TEST_F(LocalStorageTest, SoftwareWithoutNormalStorageCopiesNothing) {
  EXPECT_EQ(choose_webview_data_folder(local_, kSoftware), software_);
  EXPECT_FALSE(fs::exists(local_storage_path(software_)));
}

TEST_F(LocalStorageTest, NewerNormalStorageReplacesTheSoftwareCopyWithItsTimes) {
  put(local_, "000003.log", "new", base_ + 10s);
  put(local_, "LOCK", "", base_ + 20s);
  put(software_, "000003.log", "old", base_);
  put(software_, "stale.ldb", "gone", base_);
  EXPECT_EQ(choose_webview_data_folder(local_, kSoftware), software_);
  EXPECT_EQ(text(software_, "000003.log"), "new");
  // Keeping the source's time makes the two sides equally new after a copy; with the time of
  // copying instead, the destination would look newer than the storage it came from.
  EXPECT_EQ(fs::last_write_time(local_storage_path(software_) / "000003.log"), base_ + 10s);
  EXPECT_FALSE(fs::exists(local_storage_path(software_) / "LOCK")) << "the lock file is never copied";
  EXPECT_FALSE(fs::exists(local_storage_path(software_) / "stale.ldb")) << "the copy replaces the folder whole";
  EXPECT_FALSE(fs::exists(local_storage_path(software_).string() + ".kivo-copy"));
}

TEST_F(LocalStorageTest, HardwareTakesNewerSoftwareStorageBack) {
  put(local_, "a.log", "old", base_);
  put(software_, "a.log", "new", base_ + 5s);
  EXPECT_EQ(choose_webview_data_folder(local_, kHardware), local_);
  EXPECT_EQ(text(local_, "a.log"), "new");
}

TEST_F(LocalStorageTest, NothingIsCopiedWhenTheDestinationIsAsNew) {
  const struct Case {
    const char* name;
    fs::file_time_type destination_time;
  } cases[] = {{"equal times", base_}, {"destination newer", base_ + 1s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(local_, "a.log", "source", base_);
    put(software_, "a.log", "destination", c.destination_time);
    choose_webview_data_folder(local_, kSoftware);
    EXPECT_EQ(text(software_, "a.log"), "destination");
  }
}

// The lock file alone gives no time to compare, so this source counts as having no storage and not
// even an empty destination folder is made.
TEST_F(LocalStorageTest, ASourceHoldingOnlyTheLockHasNoTime) {
  put(local_, "LOCK", "", base_ + 1s);
  EXPECT_EQ(newest_local_storage_time(local_storage_path(local_)), std::nullopt);
  choose_webview_data_folder(local_, kSoftware);
  EXPECT_FALSE(fs::exists(local_storage_path(software_)));
}

TEST_F(LocalStorageTest, SizeCapCountsTheLockAndAllowsExactly64MiB) {
  const struct Case {
    const char* name;
    std::uint64_t extra_bytes;
    bool copied;
  } cases[] = {{"exactly 64 MiB", 0, true}, {"one byte more", 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes the software copy of the case before with it; otherwise the first case's big.ldb would
    // still be there when the second expects none.
    fs::remove_all(local_);
    // The lock file brings the total to the cap plus 0 or plus 1 byte. It is not copied, yet its
    // single byte is enough to stop the copy.
    put(local_, "LOCK", std::string(c.extra_bytes, 'l'), base_);
    put(local_, "big.ldb", "", base_ + 1s);
    fs::resize_file(local_storage_path(local_) / "big.ldb", kMaxLocalStorageCopyBytes);
    // Resizing changes the write time, so the chosen one is set again.
    fs::last_write_time(local_storage_path(local_) / "big.ldb", base_ + 1s);
    choose_webview_data_folder(local_, kSoftware);
    EXPECT_EQ(fs::exists(local_storage_path(software_) / "big.ldb"), c.copied);
  }
}

TEST_F(LocalStorageTest, LinksAndSubfoldersNeitherCountNorCopy) {
  put(local_, "a.log", "x", base_);
  const auto outside = folder_ / "outside.ldb";
  testing::write_text(outside, "secret");
  // The link points to an existing regular file, so a check that follows links would take it for
  // one and copy the text from outside the profile.
  fs::create_symlink(outside, local_storage_path(local_) / "link.ldb");
  fs::create_directories(local_storage_path(local_) / "sub");
  choose_webview_data_folder(local_, kSoftware);
  EXPECT_TRUE(fs::exists(local_storage_path(software_) / "a.log"));
  EXPECT_FALSE(fs::exists(local_storage_path(software_) / "link.ldb"));
  EXPECT_FALSE(fs::exists(local_storage_path(software_) / "sub"));
}

TEST_F(LocalStorageTest, ALeftoverWorkFolderIsRemovedFirst) {
  put(local_, "a.log", "x", base_);
  const fs::path work = local_storage_path(software_).string() + ".kivo-copy";
  testing::write_text(work / "junk", "interrupted");
  choose_webview_data_folder(local_, kSoftware);
  EXPECT_FALSE(fs::exists(work));
  EXPECT_FALSE(fs::exists(local_storage_path(software_) / "junk"));
  EXPECT_TRUE(fs::exists(local_storage_path(software_) / "a.log"));
}

TEST_F(LocalStorageTest, UnknownLocalFolderKeepsTheConfiguredOne) {
  EXPECT_EQ(choose_webview_data_folder(std::nullopt, kSoftware), std::nullopt);
}

}  // namespace
}  // namespace kivo::app::webview_data_folder_test
