/*
 * Checks how the settings file is replaced and how a file that could not be read is kept before
 * that. preserve_unreadable_settings_file copies the start of such a file next to it and notes its
 * path; a later write_config_atomically to that path goes ahead only once a copy exists, unless
 * what stands there holds no settings, such as a FIFO. The note outlasts the call and is held per
 * path, so it has to be dropped with forget_unreadable_settings_file between uses of one path.
 * Listings of the whole temporary folder reveal leftovers and unwanted copies.
 */
#include "app/base/config/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "config_test_support.h"

#include "kivo-base/files.h"
#include "kivo-base/log.h"
#include "kivo-base/unique_fd.h"
#include "kivo-base/uuid.h"

namespace kivo::app::settings_file_test {
namespace {

namespace fs = std::filesystem;

class SettingsFileTest : public testing::TempFolderTest {
 protected:
  // The note on an unreadable path is kept outside the fixture, so a later test with the same path
  // would inherit it.
  void TearDown() override {
    forget_unreadable_settings_file(config());
    TempFolderTest::TearDown();
  }

  fs::path config() const { return folder_ / "config.json"; }
  std::string read(const fs::path& path) const { return base::read_file_capped(path, 1 << 20).value_or("<none>"); }
  void write(const fs::path& path, std::string_view bytes) const {
    ASSERT_TRUE(base::write_file_atomic(path, bytes, 0600).has_value());
  }
  std::set<std::string> names() const {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder_)) found.insert(entry.path().filename().string());
    return found;
  }

};

// The leading ./ in the fallback matters: it gives the path a parent directory, without which
// write_config_atomically refuses, as the "no parent" case below shows.
TEST(ConfigPath, RoamingFolderOrWorkingFolder) {
  platform::PathEnvironment environment;
  environment.xdg_data_home = "/data";
  EXPECT_EQ(config_path(platform::Paths(environment)), fs::path("/data/daze.marlquist.app/config.json"));
  EXPECT_EQ(config_path(platform::Paths(platform::PathEnvironment{})), fs::path("./config.json"));
}

TEST_F(SettingsFileTest, AtomicWriteCreatesTheFolderAndLeavesNoTemporary) {
  const fs::path nested = folder_ / "a" / "b" / "config.json";
  ASSERT_TRUE(write_config_atomically(nested, "{}\n").has_value());
  EXPECT_EQ(read(nested), "{}\n");
  ASSERT_TRUE(write_config_atomically(nested, "{\"version\": 7}\n").has_value());
  EXPECT_EQ(read(nested), "{\"version\": 7}\n");
  // A single entry is config.json itself, so neither write left its temporary behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(nested.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(SettingsFileTest, AtomicWriteFailuresNameTheirStepAndKeepTheTarget) {
  write(folder_ / "file", "x");
  fs::create_directories(folder_ / "occupied" / "inner");
  struct Case {
    const char* name;
    fs::path path;
    std::string prefix;
  };
  // Each row gets one step further than the one before: finding the parent, creating it, creating
  // the temporary, replacing the target.
  const Case cases[] = {
      {"no parent", "config.json", "Configuration path has no parent directory"},
      {"folder under a file", folder_ / "file" / "config.json", "Failed to create config directory: "},
      // the kernel's process folder takes no new files, not even from root
      {"temporary cannot be created", "/proc/kivo-config.json", "Failed to create temporary config: "},
      {"target is a folder", folder_ / "occupied", "Failed to replace config atomically: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto written = write_config_atomically(c.path, "{}\n");
    ASSERT_FALSE(written.has_value());
    EXPECT_TRUE(written.error().text().starts_with(c.prefix)) << written.error().text();
  }
  EXPECT_EQ(read(folder_ / "file"), "x");
  EXPECT_TRUE(fs::is_directory(folder_ / "occupied" / "inner"));
  EXPECT_EQ(names(), (std::set<std::string>{"file", "occupied"}));
}

TEST_F(SettingsFileTest, EmptyUnreadableFileIsCopiedOnce) {
  write(config(), "");
  auto copy = preserve_unreadable_settings_file(config());
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->filename(), "config.unreadable-e3b0c44298fc.json");
  EXPECT_EQ(read(*copy), "");
  // A second copy under the same name would renew the time, which is how the test tells that
  // nothing was written again.
  const auto written_at = fs::last_write_time(*copy);
  ASSERT_TRUE(preserve_unreadable_settings_file(config()).has_value());
  EXPECT_EQ(fs::last_write_time(*copy), written_at);
  EXPECT_EQ(names(), (std::set<std::string>{"config.json", "config.unreadable-e3b0c44298fc.json"}));
}

TEST_F(SettingsFileTest, FourBrokenContentsLeaveTheThreeNewestCopies) {
  // Each copy is dated a minute after the one before, so the first is the oldest when the fourth
  // (written now) is pruned with them.
  const auto start = fs::file_time_type::clock::now() - std::chrono::hours(1);
  std::vector<std::string> copies;
  for (int i = 0; i < 4; ++i) {
    write(config(), "broken " + std::to_string(i));
    auto copy = preserve_unreadable_settings_file(config());
    ASSERT_TRUE(copy.has_value());
    // Copies made in quick succession could carry the same time, leaving it open which one is
    // oldest.
    fs::last_write_time(*copy, start + std::chrono::minutes(i));
    copies.push_back(copy->filename().string());
  }
  // The broken file itself stays; only copies[0] is pruned.
  EXPECT_EQ(names(), (std::set<std::string>{"config.json", copies[1], copies[2], copies[3]}));
}

TEST_F(SettingsFileTest, OnlyTheHeadOfARegularFileIsKeptAndNothingElseIsWaitedFor) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool copied;
  };
  const Case cases[] = {
      {"a FIFO without a writer", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, false},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, false},
      {"a sparse file of 3 GiB",
       [](const fs::path& p) {
         // The size is set without writing data, so 3 GiB takes next to no disk space. The 64-bit
         // operand is needed because 3 << 30 is 3221225472, more than a 32-bit int holds.
         base::UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
         ASSERT_EQ(::ftruncate(fd.get(), std::int64_t{3} << 30), 0);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    c.make(config());
    // Opening the FIFO for reading would wait for a writer for good; of the sparse file only the cap is copied.
    auto copy = preserve_unreadable_settings_file(config());
    EXPECT_EQ(copy.has_value(), c.copied) << (copy ? copy->string() : copy.error().text());
    if (copy) {
      EXPECT_EQ(fs::file_size(*copy), CONFIG_READ_LIMIT);
    }
    // The next case reuses the path, and a note from this one must not carry over.
    forget_unreadable_settings_file(config());
  }
}

TEST_F(SettingsFileTest, UnreadableFileIsReplacedOnlyOnceACopyExists) {
  write(config(), "not json");
  // This call sets the note and reveals the copy's name, which depends on the content; the copy is
  // then removed so that the write has to make it again.
  const std::string copy_name = preserve_unreadable_settings_file(config())->filename().string();
  fs::remove(folder_ / copy_name);
  // Something that is not the copy stands at its name, so the copy cannot be made.
  fs::create_directories(folder_ / copy_name / "x");

  auto refused = write_config_atomically(config(), "{}\n");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().text().starts_with("Failed to keep a copy of the unreadable settings file: "))
      << refused.error().text();
  // The refusal must come before the replacement, or the only version of the content would be
  // lost.
  EXPECT_EQ(read(config()), "not json");

  fs::remove_all(folder_ / copy_name);
  // No second preserve call is needed: the note is still set, so the write makes the missing copy
  // itself before it replaces the file.
  ASSERT_TRUE(write_config_atomically(config(), "{}\n").has_value());
  EXPECT_EQ(read(config()), "{}\n");
  EXPECT_EQ(read(folder_ / copy_name), "not json");
}

TEST_F(SettingsFileTest, ReadableFileNeedsNoCopy) {
  write(config(), "{}");
  // Another path is noted and forgotten; config.json carries no note, so the write below makes no
  // copy of it.
  preserve_unreadable_settings_file(folder_ / "elsewhere.json");
  forget_unreadable_settings_file(folder_ / "elsewhere.json");
  ASSERT_TRUE(write_config_atomically(config(), "{\"version\": 7}\n").has_value());
  EXPECT_EQ(names(), (std::set<std::string>{"config.json"}));
}

TEST_F(SettingsFileTest, WhatHoldsNoSettingsIsReplacedByTheSaveAndTheLogSaysWhat) {
  const fs::path fifo_elsewhere = folder_ / "elsewhere.fifo";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* replaced;
  };
  const Case cases[] = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "a FIFO"},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "a link to a character device"},
      {"a link to a FIFO", [&](const fs::path& p) { fs::create_symlink(fifo_elsewhere, p); }, "a link to a FIFO"},
      {"a link that leads nowhere", [&](const fs::path& p) { fs::create_symlink(folder_ / "gone", p); },
       "a link that leads nowhere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    ASSERT_EQ(::mkfifo(fifo_elsewhere.c_str(), 0600), 0);
    c.make(config());
    // The start found the file unreadable.
    (void)preserve_unreadable_settings_file(config());
    // The pattern leaves out the time, so a line is just level and message and can be compared
    // whole.
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    sink->set_pattern("%l|%v");
    base::set_log_sinks({sink});
    auto saved = write_config_atomically(config(), "{\"version\": 7}\n");
    // Taken out before the assertion, which could otherwise leave the test's sink installed when
    // it ends the test.
    base::set_log_sinks({});
    ASSERT_TRUE(saved.has_value()) << saved.error().text();
    struct stat status {};
    // lstat looks at the entry itself; stat would follow a link and report what it points to.
    ASSERT_EQ(::lstat(config().c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(read(config()), "{\"version\": 7}\n");
    // What a link pointed to is left alone.
    ASSERT_EQ(::lstat(fifo_elsewhere.c_str(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode));
    // No third name means no copy was made and the dead link's target was not created.
    EXPECT_EQ(names(), (std::set<std::string>{"config.json", "elsewhere.fifo"}));
    const auto lines = sink->last_formatted();
    const std::string want = fmt::format("warning|Replaced {} at {} with a settings file: it held no settings to keep\n",
                                         c.replaced, config().string());
    EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
    // Saved again: nothing more to say.
    ASSERT_TRUE(write_config_atomically(config(), "{}\n").has_value());
  }
}

}  // namespace
}  // namespace kivo::app::settings_file_test
