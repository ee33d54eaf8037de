// Known folders, private folders and database files, and open-file-description locks.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "test_util.h"
#include "vorlane/platform/database_file.h"
#include "vorlane/platform/file_lock.h"
#include "vorlane/platform/known_folders.h"
#include "vorlane/platform/secure_paths.h"

namespace vorlane::platform {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

constexpr unsigned kOtherUid = 65534;

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(PlatformKnownFoldersTest, EnvironmentFirstThenPosixEquivalents) {
  ScopedEnv home("HOME", "/home/u");
  {
    ScopedEnv data("XDG_DATA_HOME", std::nullopt);
    ScopedEnv appdata("APPDATA", std::nullopt);
    ScopedEnv profile("USERPROFILE", "");
    EXPECT_EQ(home_dir(), "/home/u");
    EXPECT_EQ(roaming_app_data_dir(), "/home/u/.local/share");
    EXPECT_EQ(folder_from_env("APPDATA"), "/home/u/.local/share");
    EXPECT_EQ(folder_from_env("USERPROFILE"), "/home/u");
    EXPECT_EQ(folder_from_env("UNKNOWN_FOLDER_VAR"), std::nullopt);
  }
  {
    ScopedEnv data("XDG_DATA_HOME", "/data");
    ScopedEnv appdata("APPDATA", "/roam");
    EXPECT_EQ(roaming_app_data_dir(), "/data");
    EXPECT_EQ(folder_from_env("APPDATA"), "/roam");
    EXPECT_EQ(folder_from_env("LOCALAPPDATA"), "/data");
  }
  {
    ScopedEnv data("XDG_DATA_HOME", "relative/ignored");
    EXPECT_EQ(roaming_app_data_dir(), "/home/u/.local/share");
  }
}

TEST(PlatformSecurePathsTest, CreatesPrivateFoldersAndFiles) {
  TempDir tmp;
  auto db = tmp.path() / "a" / "b" / "trace.db";
  ASSERT_TRUE(prepare_database_file(db).has_value());
  EXPECT_EQ(mode_of(tmp.path() / "a"), 0700u);
  EXPECT_EQ(mode_of(tmp.path() / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(db), 0600u);
  // An existing own file is accepted as it is.
  ASSERT_TRUE(prepare_database_file(db).has_value());
}

TEST(PlatformSecurePathsTest, RefusesLinksOtherKindsAndOtherOwners) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another uid";
  TempDir tmp;
  auto target = tmp.path() / "real.db";
  std::ofstream(target) << "";
  auto link = tmp.path() / "link.db";
  std::filesystem::create_symlink(target, link);
  auto folder = tmp.path() / "folder.db";
  std::filesystem::create_directory(folder);
  auto fifo = tmp.path() / "fifo.db";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto foreign = tmp.path() / "foreign.db";
  std::ofstream(foreign) << "";
  ASSERT_EQ(::chown(foreign.c_str(), kOtherUid, kOtherUid), 0);
  struct Case {
    std::filesystem::path path;
    SecurePathError::Reason reason;
  };
  const Case cases[] = {
      {link, SecurePathError::Reason::kSymlink},
      {folder, SecurePathError::Reason::kNotRegular},
      {fifo, SecurePathError::Reason::kNotRegular},
      {foreign, SecurePathError::Reason::kOtherOwner},
  };
  for (const Case& c : cases) {
    auto r = prepare_database_file(c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().reason, c.reason) << c.path;
  }
  EXPECT_EQ(prepare_database_file(link).error().message(),
            "refusing " + link.string() + ": it is a symbolic link");
  // Nothing was created through the link.
  EXPECT_EQ(std::filesystem::file_size(target), 0u);
  // A folder that is a link, or owned by someone else, is refused as well.
  auto dir_link = tmp.path() / "dirlink";
  std::filesystem::create_directory_symlink(folder, dir_link);
  EXPECT_EQ(ensure_private_dir(dir_link).error().reason, SecurePathError::Reason::kSymlink);
  ASSERT_EQ(::chown(folder.c_str(), kOtherUid, kOtherUid), 0);
  EXPECT_EQ(ensure_private_dir(folder).error().reason, SecurePathError::Reason::kOtherOwner);
}

// A side file that another entry names too (a link another user made to a file of ours, where the system
// allows it) is refused; one that only the side file's name reaches is taken.
TEST(PlatformSecurePathsTest, SideFilesWithMoreThanOneHardLinkAreRefused) {
  TempDir tmp;
  const auto db = tmp.path() / "x.db";
  ASSERT_TRUE(prepare_database_file(db).has_value());
  EXPECT_TRUE(check_database_side_files(db).has_value());  // none there
  auto wal = db;
  wal += "-wal";
  std::ofstream(wal) << "";
  EXPECT_TRUE(check_database_side_files(db).has_value());
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    auto side = db;
    side += suffix;
    std::filesystem::remove(side);
    const auto ours = tmp.path() / "ours";
    std::ofstream(ours) << "kept";
    ASSERT_EQ(::link(ours.c_str(), side.c_str()), 0);
    auto refused = check_database_side_files(db);
    ASSERT_FALSE(refused.has_value()) << suffix;
    EXPECT_EQ(refused.error().reason, SecurePathError::Reason::kHardLinks);
    EXPECT_EQ(refused.error().message(), "refusing " + side.string() + ": it has more than one hard link");
    std::filesystem::remove(side);
    std::filesystem::remove(ours);
  }
}

TEST(PlatformFileLockTest, LocksBelongToTheOpenFile) {
  TempDir tmp;
  auto path = tmp.path() / "lease.lock";
  auto a = open_lock_file(path, true);
  auto b = open_lock_file(path, false);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(mode_of(path), 0600u);
  {
    auto shared_a = try_lock_file(a->get(), LockMode::kShared);
    auto shared_b = try_lock_file(b->get(), LockMode::kShared);
    EXPECT_TRUE(shared_a && shared_b);
  }
  auto held = try_lock_file(a->get(), LockMode::kExclusive);
  ASSERT_TRUE(held.has_value());
  // Same process, different open file: conflicts (a process-owned lock would not).
  auto refused = try_lock_file(b->get(), LockMode::kShared);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, EWOULDBLOCK);
  held->unlock();
  EXPECT_TRUE(try_lock_file(b->get(), LockMode::kShared).has_value());
  // A read-only open serves shared locks and conflicts with writers like any other open.
  auto ro = open_lock_file(path, false, /*read_only=*/true);
  ASSERT_TRUE(ro.has_value());
  auto shared = try_lock_file(ro->get(), LockMode::kShared);
  ASSERT_TRUE(shared.has_value());
  EXPECT_FALSE(try_lock_file(a->get(), LockMode::kExclusive).has_value());
}

TEST(PlatformFileLockTest, BlockingWaitHasATimeLimit) {
  TempDir tmp;
  auto path = tmp.path() / "lease.lock";
  auto a = open_lock_file(path, true);
  auto b = open_lock_file(path, false);
  ASSERT_TRUE(a && b);
  auto held = try_lock_file(a->get(), LockMode::kExclusive);
  ASSERT_TRUE(held.has_value());
  auto start = std::chrono::steady_clock::now();
  auto timed_out = lock_file(b->get(), LockMode::kShared, 150ms);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().code, ETIMEDOUT);
  EXPECT_GE(waited, 150ms);
  EXPECT_LT(waited, 30s);  // its limit kept, however late a loaded machine wakes the waiter
  // Released while a waiter waits: the waiter gets the lock well within its limit.
  auto waiter = std::async(std::launch::async, [&] { return lock_file(b->get(), LockMode::kShared, 5s); });
  std::this_thread::sleep_for(50ms);
  held->unlock();
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waiter.get().has_value());
}

}  // namespace
}  // namespace vorlane::platform

namespace vorlane::platform {
namespace {

// The lock table names a file by its file system's device; on btrfs `stat` gives the subvolume's
// anonymous device instead. The device comes from the file's mount, as the mount table has it (decimal),
// matched against the lock table's (hexadecimal).
TEST(PlatformLockHoldersTest, TheLockTableIsMatchedThroughTheFilesMount) {
  const std::string mountinfo =
      "22 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
      "30 22 0:35 /@home /home rw,relatime shared:1 - btrfs /dev/vdb2 rw,subvol=/@home\n"
      "31 22 0:35 /@snap /snap rw,relatime - btrfs /dev/vdb2 rw\n";
  EXPECT_EQ(mount_device(mountinfo, 30), (std::pair{0u, 35u}));
  EXPECT_EQ(mount_device(mountinfo, 22), (std::pair{254u, 0u}));
  EXPECT_EQ(mount_device(mountinfo, 99), std::nullopt);
  const std::string locks =
      "1: POSIX  ADVISORY  READ 4242 00:23:777 128 128\n"                // the index on btrfs (0x23 = 35)
      "2: POSIX  ADVISORY  READ 4243 00:34:777 128 128\n"                // the subvolume's device: not it
      "3: POSIX  ADVISORY  READ 1000 00:23:777 1073741826 1073742335\n"  // this process
      "3: -> POSIX  ADVISORY  WRITE 4244 00:23:777 120 120\n"            // waiting, not holding
      "4: OFDLCK ADVISORY  READ -1 00:23:777 0 0\n"                      // no process of its own
      "5: POSIX  ADVISORY  WRITE 4245 fe:00:777 0 EOF\n"                 // another device
      "6: POSIX  ADVISORY  READ 0 00:23:777 128 128\n";                  // in a PID namespace not seen here
  EXPECT_EQ(holders_in_lock_table(locks, 0, 35, 777, 1000), (std::vector<int>{0, 4242}));
  EXPECT_EQ(holders_in_lock_table(locks, 254, 0, 777, 1000), std::vector<int>{4245});
}

// On this machine's file systems, a lock another process takes is seen, with its pid, and this
// process's own are not.
TEST(PlatformLockHoldersTest, AnotherProcesssLockIsSeenWithItsPid) {
  testing::TempDir dir;
  const std::filesystem::path file = dir.path() / "x";
  std::ofstream(file) << "x";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(file.c_str(), O_RDWR);
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 128;
    lock.l_len = 1;
    (void)::fcntl(fd, F_SETLK, &lock);
    (void)::write(ready[1], "r", 1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  auto holders = lock_holders(file);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(holders);
  EXPECT_EQ(*holders, std::vector<int>{child});
  auto none = lock_holders(dir.path() / "missing");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace vorlane::platform
