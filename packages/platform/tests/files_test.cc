// Known folders, private folders and database files, and open-file-description locks.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "test_util.h"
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
