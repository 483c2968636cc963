/*
 * Runs the owner-only functions against real folders and files under a scratch root, setting
 * modes, links and access lists directly and then asking for a verdict. make_owner_only_dir
 * creates a folder or checks the one it finds, and is_owner_only judges a path. An existing folder
 * that is too open is refused as it stands; restrict_to_owner is the call that repairs it.
 */
#include "platform/secret_store.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace kivo::platform::secret_store_test {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  // lstat reports on the path itself and not on a link's target. The mask keeps the set-id and
  // sticky bits, so an exact comparison catches those too.
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// An access list granting another user nothing effective (mask ---), so the mode bits stay 0700
// and only the list itself tells. False when the file system keeps no access lists.
bool add_access_list_entry(const fs::path& path) {
  struct Entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
  };
  const std::uint32_t version = 2;
  const Entry entries[] = {{0x01, 7, 0xFFFFFFFF}, {0x02, 7, 4242}, {0x04, 0, 0xFFFFFFFF}, {0x10, 0, 0xFFFFFFFF}, {0x20, 0, 0xFFFFFFFF}};
  // The attribute value is the 4-byte version followed by five 8-byte entries, 44 bytes in all.
  // Entry has no padding, so the array can be copied as it is.
  std::string blob(reinterpret_cast<const char*>(&version), sizeof version);
  blob.append(reinterpret_cast<const char*>(entries), sizeof entries);
  return ::setxattr(path.c_str(), "system.posix_acl_access", blob.data(), blob.size(), 0) == 0;
}

class SecretStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("kivo-secret-store-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids recur, so leftovers of an earlier run under the same name are cleared first.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(SecretStoreTest, AFolderItMakesIsOwnerOnlyAndAnExistingOneIsOnlyChecked) {
  const fs::path made = root_ / "local" / "control" / "private";
  ASSERT_EQ(make_owner_only_dir(made), OwnerOnlyDir::kCreated);
  EXPECT_EQ(mode_of(made), 0700u);
  EXPECT_EQ(make_owner_only_dir(made), OwnerOnlyDir::kExisting);

  // An existing folder open to others is refused and left as it is.
  ASSERT_EQ(::chmod(made.c_str(), 0750), 0);
  EXPECT_EQ(make_owner_only_dir(made).error(), "permissions");
  EXPECT_EQ(mode_of(made), 0750u);

  // A link to an owner-only folder is refused.
  const fs::path real = root_ / "real";
  ASSERT_TRUE(make_owner_only_dir(real).has_value());
  fs::create_directory_symlink(real, root_ / "link");
  // The target was just made owner-only, so the refusal can only be due to the link.
  EXPECT_EQ(make_owner_only_dir(root_ / "link").error(), "permissions");

  // A file where the folder should be.
  std::ofstream(root_ / "file") << "x";
  ::chmod((root_ / "file").c_str(), 0600);
  EXPECT_EQ(make_owner_only_dir(root_ / "file").error(), "permissions");
}

TEST_F(SecretStoreTest, OnlyTheOwnersOwnEntriesPassTheCheck) {
  ASSERT_TRUE(make_owner_only_dir(root_ / "private").has_value());
  const fs::path file = root_ / "private" / "clients.json";
  ASSERT_TRUE(write_owner_only_file(file, "{}").has_value());
  EXPECT_EQ(mode_of(file), 0600u);

  struct Case {
    const char* name;
    // Runs when the loop reaches the row, so mode changes happen in table order. The link row sets
    // 0600 again because an earlier row left 0602, which would give the target a fault of its own.
    std::function<fs::path()> make;
    bool passes;
  };
  const Case cases[] = {
      {"file 0600", [&] { return file; }, true},
      {"file 0400", [&] { ::chmod(file.c_str(), 0400); return file; }, true},
      {"file readable by the group", [&] { ::chmod(file.c_str(), 0640); return file; }, false},
      {"file writable by others", [&] { ::chmod(file.c_str(), 0602); return file; }, false},
      {"missing", [&] { return root_ / "private" / "missing.json"; }, false},
      {"link to a 0600 file",
       [&] {
         ::chmod(file.c_str(), 0600);
         fs::create_symlink(file, root_ / "private" / "link.json");
         return root_ / "private" / "link.json";
       },
       false},
      {"fifo", [&] { ::mkfifo((root_ / "private" / "fifo").c_str(), 0600); return root_ / "private" / "fifo"; }, false},
  };
  // The fifo also has mode 0600, so it is its type that must fail the check.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_owner_only(c.make()), c.passes);
  }
}

TEST_F(SecretStoreTest, AnAccessListBeyondTheModeBitsFailsAndRestrictingRemovesIt) {
  const fs::path folder = root_ / "private";
  ASSERT_TRUE(make_owner_only_dir(folder).has_value());
  // The helper's last system call sets errno on failure, which tells here why the list could not
  // be added.
  if (!add_access_list_entry(folder)) GTEST_SKIP() << "no access lists here: " << std::strerror(errno);
  EXPECT_EQ(mode_of(folder), 0700u) << "the entry grants nothing through the mask";
  EXPECT_FALSE(is_owner_only(folder));
  EXPECT_EQ(make_owner_only_dir(folder).error(), "permissions");
  // The mode was right already, so passing afterwards depends on the list being removed.
  ASSERT_TRUE(restrict_to_owner(folder).has_value());
  EXPECT_TRUE(is_owner_only(folder));
}

}  // namespace
}  // namespace kivo::platform::secret_store_test
