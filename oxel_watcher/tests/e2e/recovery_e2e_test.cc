// The real daemon after things went wrong around it: a predecessor that crashed with the same process id.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "daemon_process.h"
#include "oxel_watcher/db.h"

namespace vorlane::watcher::e2e {
namespace {

namespace fs = std::filesystem;

std::string listening_line() {
  return "✅ Control server listening at: vorlane-oxel-watcher-control";
}

// Opens the database only when it is there (opening creates a missing file).
std::optional<Connection> open_existing(const Home& home) {
  if (!fs::exists(home.database())) return std::nullopt;
  auto c = Connection::open(home.database());
  if (!c) return std::nullopt;
  return std::move(*c);
}

std::int64_t scalar(const Home& home, const std::string& sql, std::initializer_list<SqlValue> params = {}) {
  auto c = open_existing(home);
  if (!c) return -1;
  auto st = c->prepare(sql);
  if (!st || !st->bind_all(params)) return -1;
  auto r = st->step();
  return r && *r ? st->column_int64(0) : -1;
}

// Rescan rows of `root`: a "change" of the folder itself.
std::int64_t rescan_rows(const Home& home, const fs::path& root) {
  return scalar(home,
                "SELECT count(*) FROM file_events WHERE abs_path = ?1 AND event_type = 'change' AND "
                "is_directory = 1",
                {root.string()});
}

void register_root(const Home& home, const fs::path& root) {
  fs::create_directories(root);
  auto c = open_watcher_database(home.database().parent_path());
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE(add_watch_path(*c, root.string(), "test").has_value());
}

// Runs the daemon as the first process of a new process namespace: every such daemon has process id 1.
std::vector<std::string> same_pid_wrapper() {
  return {"unshare", "--user", "--map-root-user", "--pid", "--fork", "--mount-proc", "--kill-child"};
}

bool wrapper_works(const std::vector<std::string>& wrapper) {
  platform::ChildSpawnOptions options;
  options.program = wrapper.front();
  options.args.assign(wrapper.begin() + 1, wrapper.end());
  options.args.push_back("true");
  auto child = platform::spawn_child(options);
  if (!child) return false;
  auto status = platform::wait_child(child->pid);
  return status && status->code == 0 && !status->signal;
}

TEST(Recovery, ACrashIsReconciledWhenTheNewDaemonHasTheOldProcessId) {
  if (!wrapper_works(same_pid_wrapper())) GTEST_SKIP() << "no process namespaces here";
  Home home;
  const auto root = home.dir() / "proj";
  register_root(home, root);
  {
    DaemonProcess first(home, {}, {}, same_pid_wrapper());
    ASSERT_TRUE(home.wait_for_log(listening_line(), 20s));
    ASSERT_EQ(scalar(home, "SELECT count(*) FROM worker_status WHERE pid = 1 AND status = 'running'"), 1);
    first.kill();  // the namespace goes with it
  }
  ASSERT_EQ(rescan_rows(home, root), 0);
  DaemonProcess second(home, {}, {}, same_pid_wrapper());
  ASSERT_TRUE(testing::eventually(
      [&] { return std::ranges::count(home.log_messages(), listening_line()) == 2; }, 20s));
  for (const auto& r : {root, home.protocols_dir()}) EXPECT_EQ(rescan_rows(home, r), 1) << r;
  EXPECT_TRUE(std::ranges::any_of(home.log_messages(), [](const std::string& m) {
    return m.starts_with("Previous daemon did not end cleanly; requested a rescan of");
  }));
  second.kill();  // unshare passes no signal on: the daemon goes with it
}

}  // namespace
}  // namespace vorlane::watcher::e2e
