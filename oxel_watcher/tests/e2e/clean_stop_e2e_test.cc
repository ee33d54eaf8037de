// A clean stop of the real daemon (Ctrl-C, SIGTERM, the shutdown command) closes its connection after
// its last write, so that SQLite writes the log back into the file and removes it: the next start (and
// any other program's open) meets a file without a log, every recorded row in it.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "database_look.h"

namespace vorlane::watcher::e2e {
namespace {

namespace fs = std::filesystem;

// The files recorded before the stop: about a log's worth of frames below SQLite's own write-back.
constexpr int kFiles = 50;

void start(std::optional<DaemonProcess>& d, const Home& home, int starts) {
  d.emplace(home);
  ASSERT_TRUE(testing::eventually([&] {
    return std::ranges::count(home.log_messages(), listening_line()) == starts || d->wait_exit(0ms);
  }));
  ASSERT_FALSE(d->wait_exit(0ms).has_value()) << d->stderr_text() << home.read(home.log_file());
}

// Writes `count` files under `root` and waits until each has a row.
::testing::AssertionResult recorded(const Home& home, const fs::path& root, std::string_view prefix,
                                    int count) {
  for (int i = 0; i < count; ++i) std::ofstream(root / fmt::format("{}-{}.txt", prefix, i)) << i;
  for (int i = 0; i < count; ++i) {
    const fs::path file = root / fmt::format("{}-{}.txt", prefix, i);
    if (!testing::eventually([&] { return rows_for(home.database(), file) > 0; }, 30s))
      return ::testing::AssertionFailure() << "no row for " << file << "\n" << home.read(home.log_file());
  }
  return ::testing::AssertionSuccess();
}

// The bytes of the log beside `db`; none when there is no log.
std::optional<std::uintmax_t> log_bytes(const fs::path& db) {
  std::error_code ec;
  const auto size = fs::file_size(db.string() + "-wal", ec);
  if (ec) return std::nullopt;
  return size;
}

std::int64_t rows_with_prefix(const fs::path& db, const fs::path& root, std::string_view prefix) {
  return scalar(db, "SELECT count(DISTINCT abs_path) FROM file_events WHERE abs_path LIKE ?1",
                (root / prefix).string() + "-%");
}

bool has_error_line(const Home& home) {
  for (const auto& line : log_lines(home))
    if (line.find(" ERROR ") != std::string::npos) return true;
  return false;
}

TEST(CleanStop, EveryCleanStopLeavesTheFileWithoutALogAndEveryRowInIt) {
  struct Case {
    std::string_view name;
    std::function<void(const Home&, DaemonProcess&)> stop;
  } cases[] = {
      {"Ctrl-C", [](const Home&, DaemonProcess& d) { d.interrupt(); }},
      {"SIGTERM", [](const Home&, DaemonProcess& d) { d.terminate(); }},
      {"shutdown command",
       [](const Home& home, DaemonProcess&) {
         EXPECT_EQ(ask(home, "{\"type\":\"shutdown\"}\n"), R"({"success":true,"message":"Shutting down"})");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    const fs::path root = home.dir() / "proj";
    ASSERT_TRUE(watched(home, root));
    const fs::path db = home.database();
    std::optional<DaemonProcess> d;
    start(d, home, 1);
    ASSERT_TRUE(recorded(home, root, "before", kFiles));
    c.stop(home, *d);
    const auto status = d->wait_exit(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0);

    // Looked at before anything opens the file again.
    const auto left = log_bytes(db);
    EXPECT_TRUE(!left || *left == 0) << *left << " bytes of log left beside the file";
    EXPECT_EQ(rows_with_prefix(db, root, "before"), kFiles);
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM worker_status WHERE status = 'stopped'"), 1);

    // The next start finds the file as it was left, and records on into it.
    start(d, home, 2);
    EXPECT_TRUE(recorded(home, root, "after", 3));
    EXPECT_EQ(rows_with_prefix(db, root, "before"), kFiles);
    EXPECT_FALSE(has_error_line(home)) << home.read(home.log_file());
    d->interrupt();
    EXPECT_TRUE(d->wait_exit(20s).has_value());
    const auto second = log_bytes(db);
    EXPECT_TRUE(!second || *second == 0) << *second << " bytes of log left after the second stop";
  }
}

}  // namespace
}  // namespace vorlane::watcher::e2e
