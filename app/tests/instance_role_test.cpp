// The instance-role probe against a lock held by another open file description.
#include "app/shell/application/instance_role.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include "app/tests/startup_recovery_test_support.h"
#include "kivo-base/unique_fd.h"

namespace kivo::app::instance_role_test {
namespace {

// Checks that probing a lock file reports a secondary instance only while another open file
// description holds the lock, and that the probe neither creates the file nor disturbs the holder.
// The first test moves one path through missing, unlocked and locked in that order; the second
// checks where the path lies.
class InstanceRoleTest : public testing::TempFolderTest {};

TEST_F(InstanceRoleTest, HeldLockMakesASecondary) {
  const auto lock_file = folder_ / "daze.marlquist.app-sim.lock";
  EXPECT_EQ(probe_instance_role(lock_file), InstanceRole::kPrimary);  // missing file
  EXPECT_FALSE(std::filesystem::exists(lock_file));
  base::UniqueFd held(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(held.is_open());
  EXPECT_EQ(probe_instance_role(lock_file), InstanceRole::kPrimary);  // present, unlocked
  // The zeroed start and length cover the whole file, and open file description locks require a
  // zero l_pid.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(held.get(), F_OFD_SETLK, &lock), 0);
  EXPECT_EQ(probe_instance_role(lock_file), InstanceRole::kSecondary);
  // The probe took nothing: the holder still has the lock after probing.
  EXPECT_EQ(probe_instance_role(lock_file), InstanceRole::kSecondary);
  // With no path the answer is primary, even though the lock is still held here.
  EXPECT_EQ(probe_instance_role(std::nullopt), InstanceRole::kPrimary);
}

TEST_F(InstanceRoleTest, LockFileLiesInTheRuntimeFolder) {
  platform::PathEnvironment environment;
  environment.xdg_runtime_dir = folder_.string();
  EXPECT_EQ(instance_lock_path(platform::Paths(environment), "daze.marlquist.app"),
            folder_ / "daze.marlquist.app-sim.lock");
  // With no runtime folder, the path falls back to the state folder under home.
  platform::PathEnvironment without;
  without.home = folder_.string();
  EXPECT_EQ(instance_lock_path(platform::Paths(without), "daze.marlquist.app"),
            folder_ / ".local/state/daze.marlquist.app/daze.marlquist.app-sim.lock");
}

}  // namespace
}  // namespace kivo::app::instance_role_test
