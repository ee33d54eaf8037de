// Single-instance lock files.
#include <gtest/gtest.h>

#include <fstream>

#include "oxel_watcher/lock_files.h"
#include "test_support.h"

namespace vorlane::watcher {
namespace {

using testing::CapturedLog;
using testing::TempDir;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write_file(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p) << text;
}

// Folders in a temporary home; the control socket of these paths never answers.
struct Fixture {
  TempDir tmp;
  WatcherPaths paths;
  Fixture() {
    paths.data_root = tmp.path() / "data";
    paths.protocols_dir = paths.data_root / "protocols";
    paths.database_dir = paths.protocols_dir / "oxel/database";
    paths.runtime_dir = paths.protocols_dir / "oxel/runtime";
    paths.sockets_dir = tmp.path() / "sockets";
    std::filesystem::create_directories(paths.runtime_dir);
    ::setenv("VORLANE_PIPE_DIR", (tmp.path() / "pipes").c_str(), 1);
  }
  std::filesystem::path pid_file() const { return paths.runtime_dir / "oxel-watcher-daemon.pid"; }
  std::filesystem::path owner_file() const { return paths.runtime_dir / "oxel-watcher-daemon.owner"; }
};

TEST(PidText, ParsesSigned32BitDecimalsOnly) {
  struct Case {
    std::string_view text;
    std::optional<std::int32_t> pid;
  } cases[] = {
      {"812", 812},
      {"812\n", 812},
      {"  812  ", 812},
      {"+5", 5},
      {"-5", -5},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"2147483648", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"12a", std::nullopt},
      {"1 2", std::nullopt},
      {"+", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_pid_text(c.text), c.pid) << c.text;
}

TEST(InstanceLock, FreshStartWritesBothFilesAndReleaseRemovesThem) {
  Fixture f;
  CapturedLog log;
  InstanceLock lock(f.paths.runtime_dir);
  auto r = lock.acquire(f.paths);
  ASSERT_TRUE(r.has_value()) << r.error().chain();
  EXPECT_EQ(*r, InstanceLock::Outcome::kAcquired);
  const std::string own = std::to_string(current_process_id());
  EXPECT_EQ(read_file(f.pid_file()), own);
  EXPECT_EQ(read_file(f.owner_file()), own);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"✅ No existing daemon, starting fresh",
                                                      "✅ Lock files written (PID: " + own + ")"}));
  ASSERT_TRUE(lock.release_lock_files().has_value());
  EXPECT_FALSE(std::filesystem::exists(f.pid_file()));
  EXPECT_FALSE(std::filesystem::exists(f.owner_file()));
  // A second release finds nothing of its own and only says so.
  ASSERT_TRUE(lock.release_lock_files().has_value());
  EXPECT_TRUE(log.contains("Lock files no longer owned by this process (PID " + own + ") — leaving them"));
}

TEST(InstanceLock, StalePidFilesAreReplaced) {
  // pids that cannot be alive: beyond any pid_max, zero and negative.
  for (std::string_view stale : {"2147483647\n", " 0 ", "-12"}) {
    Fixture f;
    write_file(f.pid_file(), stale);
    write_file(f.owner_file(), stale);
    CapturedLog log;
    InstanceLock lock(f.paths.runtime_dir);
    auto r = lock.acquire(f.paths);
    ASSERT_TRUE(r.has_value()) << stale;
    EXPECT_EQ(*r, InstanceLock::Outcome::kAcquired);
    EXPECT_EQ(read_file(f.pid_file()), std::to_string(current_process_id()));
    auto pid = parse_pid_text(stale).value();
    EXPECT_EQ(log.messages().at(0), "⚠️  Cleaning up stale daemon (PID: " + std::to_string(pid) + ")");
    EXPECT_EQ(log.messages().at(1), "🧹 Lock files cleaned up");
  }
}

TEST(InstanceLock, UnparseablePidFileStopsTheStartAndStays) {
  for (std::string_view bad : {"", "abc", "2147483648"}) {
    Fixture f;
    write_file(f.pid_file(), bad);
    InstanceLock lock(f.paths.runtime_dir);
    auto r = lock.acquire(f.paths);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Invalid PID in file");
    EXPECT_EQ(read_file(f.pid_file()), bad);
  }
}

TEST(InstanceLock, LiveHolderWhoseControlPipeIsNotUpKeepsItsFiles) {
  // The first daemon holds its pid file but does not answer yet (still starting): a second one must not
  // take its files away as stale.
  Fixture f;
  InstanceLock first(f.paths.runtime_dir);
  ASSERT_EQ(first.acquire(f.paths).value(), InstanceLock::Outcome::kAcquired);
  CapturedLog log;
  InstanceLock second(f.paths.runtime_dir);
  auto r = second.acquire(f.paths);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, InstanceLock::Outcome::kAlreadyRunning);
  const std::string own = std::to_string(current_process_id());
  EXPECT_EQ(read_file(f.pid_file()), own);
  EXPECT_TRUE(std::filesystem::exists(f.owner_file()));
  EXPECT_TRUE(
      log.contains("PID " + own + " is alive but its control socket does not answer — treating as stale"));
  EXPECT_TRUE(log.contains("❌ Daemon already running (PID: " + own + ")"));
  EXPECT_FALSE(log.contains("🧹 Lock files cleaned up"));
  // The loser's release leaves the winner's files alone.
  ASSERT_TRUE(second.release_lock_files().has_value());
  EXPECT_TRUE(std::filesystem::exists(f.pid_file()));
  ASSERT_TRUE(first.release_lock_files().has_value());
  EXPECT_FALSE(std::filesystem::exists(f.pid_file()));
}

TEST(InstanceLock, ReleaseLeavesFilesThatNoLongerNameThisProcess) {
  for (std::string_view other : {"12345", "000"}) {
    Fixture f;
    InstanceLock lock(f.paths.runtime_dir);
    ASSERT_EQ(lock.acquire(f.paths).value(), InstanceLock::Outcome::kAcquired);
    std::string text(other);
    if (other == "000") text += std::to_string(current_process_id());  // own id with leading zeros
    write_file(f.pid_file(), text);
    CapturedLog log;
    ASSERT_TRUE(lock.release_lock_files().has_value());
    EXPECT_EQ(read_file(f.pid_file()), text);
    EXPECT_TRUE(std::filesystem::exists(f.owner_file()));
    EXPECT_EQ(log.messages().size(), 1u);
  }
}

TEST(ControlPipeName, DerivedFromTheSocketPath) {
  struct Case {
    std::filesystem::path path;
    std::string_view name;
  } cases[] = {
      {"/h/.vorlane/runtime/sockets/oxel/oxel-watcher-control.sock", "vorlane-oxel-watcher-control"},
      {"/x/a.sock.sock", "vorlane-a"},
      {"/x/a.so.sockck", "vorlane-a.sock"},  // one pass: pieces that meet after a removal stay
      {"/", "vorlane-oxel-watcher-control"},
      {"/x/bad\xff", "vorlane-oxel-watcher-control"},
  };
  for (const auto& c : cases) EXPECT_EQ(control_pipe_name(c.path), c.name) << c.path;
}

}  // namespace
}  // namespace vorlane::watcher
