#include "tesscache/lease.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string_view>

#include "temp_dir.h"
#include "tesscache/siphash.h"

namespace vorlane::tesscache {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

std::string tag_of(const std::string& text) {
  SipHasher h;
  h.write_str(text);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(h.finish()));
  return std::string(buf).substr(0, 6);
}

// True for "<prefix><1 to 6 lower-case hex digits>.db".
bool is_short_hex_name(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || !name.ends_with(".db")) return false;
  const auto tag = name.substr(prefix.size(), name.size() - prefix.size() - 3);
  return !tag.empty() && tag.size() <= 6 &&
         tag.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST(LeaseNames, StableNameAndLockFilePerStore) {
  TempDir dir;
  const auto app = dir.mkdir("projects/app");
  const std::string tag = tag_of(app.native());
  EXPECT_EQ(stable_database_name(app), "app-" + tag + ".db");
  EXPECT_TRUE(is_short_hex_name(stable_database_name(app), "app-"));
  // Another spelling of the same existing folder gives the same name.
  EXPECT_EQ(stable_database_name(dir / "projects/./app/"), stable_database_name(app));
  EXPECT_EQ(policy_lock_path("brantle", app, dir / "s"), dir / "s" / ("app-" + tag + ".indexlock"));
  EXPECT_EQ(policy_lock_path("quisk", app, dir / "s"), dir / "s" / ("app-" + tag + ".db.indexlock"));
  EXPECT_EQ(stable_database_name("/"), "default-" + tag_of("/") + ".db");
  // A missing root is hashed as given.
  EXPECT_EQ(stable_database_name("/no/such/root"), "root-" + tag_of("/no/such/root") + ".db");
}

TEST(Lease, CreatesTheLockFileAndSharesIt) {
  TempDir dir;
  const auto store = dir.mkdir("brantle");
  const auto root = dir.mkdir("app");
  auto first = acquire_policy_lease("brantle", root, store);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  const auto lock = policy_lock_path("brantle", root, store);
  EXPECT_TRUE(fs::is_regular_file(lock));
  EXPECT_EQ(fs::file_size(lock), 0u);
  auto second = acquire_policy_lease("brantle", root, store, 100ms);  // shared: no wait
  EXPECT_TRUE(second.has_value());
}

TEST(Lease, MissingStoreFolderAndNonRegularLockFile) {
  TempDir dir;
  auto missing = acquire_policy_lease("quisk", dir / "app", dir / "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message,
            "open quisk policy lease " + policy_lock_path("quisk", dir / "app", dir / "nope").native());
  dir.mkdir("store");
  ASSERT_EQ(::mkfifo(policy_lock_path("quisk", dir / "app", dir / "store").c_str(), 0600), 0);
  auto fifo = acquire_policy_lease("quisk", dir / "app", dir / "store", 100ms);
  ASSERT_FALSE(fifo.has_value());
  EXPECT_TRUE(fifo.error().message.starts_with("open quisk policy lease"));
}

// Another process holds an exclusive lock on the lock file for `hold`; returns its pid once it holds it.
pid_t hold_exclusive_in_child(const fs::path& lock_path, std::chrono::milliseconds hold) {
  int ready[2];
  EXPECT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    auto fd = platform::open_lock_file(lock_path, true);
    auto lock = platform::try_lock_file(fd->get(), platform::LockMode::kExclusive);
    const char ok = lock ? '1' : '0';
    [[maybe_unused]] auto n = ::write(ready[1], &ok, 1);
    ::usleep(static_cast<useconds_t>(hold.count() * 1000));
    ::_exit(0);
  }
  ::close(ready[1]);
  char ok = 0;
  EXPECT_EQ(::read(ready[0], &ok, 1), 1);
  EXPECT_EQ(ok, '1');
  ::close(ready[0]);
  return pid;
}

TEST(Lease, WaitsForAnotherProcessAndGivesUpAtTheLimit) {
  TempDir dir;
  const auto store = dir.mkdir("brantle");
  const auto root = dir.mkdir("app");
  const auto lock_path = policy_lock_path("brantle", root, store);

  // Held for 300 ms: the lease waits, then gets it.
  pid_t child = hold_exclusive_in_child(lock_path, 300ms);
  auto start = std::chrono::steady_clock::now();
  auto lease = acquire_policy_lease("brantle", root, store, 60000ms);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(lease.has_value());
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 30000ms);  // got at the release, not at the limit
  ::waitpid(child, nullptr, 0);
  lease = std::unexpected(StoreError{});

  // Held longer than the limit: the wait ends with an error.
  child = hold_exclusive_in_child(lock_path, 60000ms);
  start = std::chrono::steady_clock::now();
  auto refused = acquire_policy_lease("brantle", root, store, 400ms);
  waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "acquire brantle policy lease " + lock_path.native());
  EXPECT_GE(waited, 350ms);
  EXPECT_LT(waited, 30000ms);  // ended at the limit, not at the release
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace vorlane::tesscache
