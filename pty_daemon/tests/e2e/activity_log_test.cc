// The activity log against the real daemon: a session whose shell prints an assistant-style tool call
// gets exactly that activity in the activity database under $XDG_DATA_HOME, and the listing reports the
// shadow.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "daemon_harness.h"
#include "test_support.h"

namespace vorlane::pty::e2e {
namespace {

using pty_log::testing::query;

const std::filesystem::path kDbRelative = "Vorlane/protocols/oxel/database/quorin-term.db";

// A "shell" that draws one tool call with its result, then a prompt, and waits.
std::filesystem::path write_assistant_script(const std::filesystem::path& dir) {
  const auto path = dir / "assistant.sh";
  std::ofstream(path)
      << "#!/bin/sh\n"
         "printf '\\342\\217\\272 Read(docs/notes.md)\\n  \\342\\216\\277  Read 20 lines\\n> '\n"
         "exec sleep 60\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// A "shell" that prints a wide character, moves to the last column, repeats the character (the bytes
// e4 b8 ad 1b 5b 32 30 30 47 1b 5b 62), then draws a tool call and waits.
std::filesystem::path write_repeat_script(const std::filesystem::path& dir) {
  const auto path = dir / "repeat.sh";
  std::ofstream(path) << "#!/bin/sh\n"
                         "printf '\\344\\270\\255\\033[200G\\033[b\\r\\n'\n"
                         "printf '\\342\\217\\272 Read(after-repeat.md)\\n> '\n"
                         "exec sleep 60\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// A daemon whose data folder is a temporary one, with the assistant script at hand.
class ActivityLog : public ::testing::Test {
 protected:
  void SetUp() override {
    script_ = write_assistant_script(scripts_.path());
    ctl_ = daemon_.control();
    ASSERT_TRUE(ctl_);
  }
  // Creates a session running the assistant script with the given shadow mode.
  std::string create(std::string_view id, std::string_view mode) {
    return ctl_->request(
        fmt::format(R"({{"type":"create-session","sessionId":"{}","shell":"{}","ptyLogShadow":"{}"}})", id,
                    script_.string(), mode));
  }

  TempDir data_;
  TempDir scripts_;
  std::filesystem::path script_;
  Daemon daemon_{{{"XDG_DATA_HOME", data_.path().string()}}};
  std::unique_ptr<SocketClient> ctl_;
};

TEST_F(ActivityLog, LegacyWriteStoresTheSessionsToolCall) {
  const std::string reply = create("act-1", "legacy_write");
  EXPECT_NE(
      reply.find(
          R"("traceResponse":{"kind":"session_runtime_activation","ptyLogShadow":{"mode":"legacy_write","state":"active"}})"),
      std::string::npos)
      << reply;

  // No client is attached: the running shadow alone has the output read.
  const auto db = data_.path() / kDbRelative;
  const std::string count = "SELECT count(*) FROM parsed_activities";
  ASSERT_TRUE(eventually([&] { return query(db, count) == std::vector<std::string>{"1"}; }, 10000ms))
      << daemon_.process().output();
  EXPECT_EQ(query(db,
                  "SELECT terminal_id, terminal_name, session_id, operation, target, raw_log, content, "
                  "line_count, saved_lines, ai_provider, path, trace_source_mode, trace_id, "
                  "trace_trigger_source_sequence, trace_trigger_event_sequence, trace_projection_version, "
                  "trace_lineage_quality FROM parsed_activities"),
            std::vector<std::string>{"act-1|pty-daemon|act-1|Read|docs/notes.md|\u23FA Read(docs/notes.md)|"
                                     "\u23FA Read(docs/notes.md)\n  \u23BF  Read 20 lines|2|2|NULL|NULL|"
                                     "legacy_unframed|NULL|NULL|NULL|1|legacy_unframed"});
  EXPECT_EQ(mode_of(db), 0600u);
  EXPECT_EQ(mode_of(db.parent_path()), 0700u);

  const std::string list = ctl_->request(R"({"type":"list-sessions"})");
  EXPECT_NE(list.find(R"(\"ptyLogShadowMode\":\"legacy_write\",\"ptyLogShadowState\":\"active\",)"
                      R"(\"ptyLogShadowDroppedInputs\":0,\"ptyLogShadowClassifiedBlocks\":1,)"
                      R"(\"ptyLogShadowRowsWritten\":1})"),
            std::string::npos)
      << list;

  EXPECT_EQ(json_member(ctl_->request(R"({"type":"remove-session","sessionId":"act-1"})"), "success"),
            "true");
  EXPECT_EQ(query(db, count), std::vector<std::string>{"1"});
  EXPECT_EQ(daemon_.process().output().find("pty-log shadow finalization"), std::string::npos);
}

TEST(ActivityLogStart, UnusableDataFolderLeavesTheSessionRunningWithoutShadow) {
  TempDir data;
  std::ofstream(data.path() / "Vorlane") << "a file where a folder belongs";
  Daemon daemon({{"XDG_DATA_HOME", data.path().string()}});
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  const std::string reply = ctl->request(
      R"({"type":"create-session","sessionId":"act-2","shell":"/bin/sh","ptyLogShadow":"legacy_write"})");
  EXPECT_EQ(json_member(reply, "success"), "true") << reply;
  EXPECT_NE(reply.find(R"("ptyLogShadow":{"mode":"legacy_write","state":"degraded",)"
                       R"("failureCode":"pty_log_shadow_start_failed"})"),
            std::string::npos)
      << reply;
  const std::string list = ctl->request(R"({"type":"list-sessions"})");
  EXPECT_NE(list.find(R"(\"ptyLogShadowMode\":\"legacy_write\",\"ptyLogShadowState\":\"degraded\",)"
                      R"(\"ptyLogShadowFailureCode\":\"pty_log_shadow_start_failed\"})"),
            std::string::npos)
      << list;
}

TEST_F(ActivityLog, CompareOnlyCountsWithoutWritingAndModeOffHasNoMembers) {
  create("cmp", "compare_only");
  create("off", "off");
  ASSERT_TRUE(eventually(
      [&] {
        return ctl_->request(R"({"type":"list-sessions"})").find(R"(\"ptyLogShadowClassifiedBlocks\":1)") !=
               std::string::npos;
      },
      10000ms));
  const std::string list = ctl_->request(R"({"type":"list-sessions"})");
  EXPECT_NE(list.find(R"(\"ptyLogShadowMode\":\"compare_only\",\"ptyLogShadowState\":\"active\",)"
                      R"(\"ptyLogShadowDroppedInputs\":0,\"ptyLogShadowClassifiedBlocks\":1,)"
                      R"(\"ptyLogShadowRowsWritten\":0})"),
            std::string::npos)
      << list;
  EXPECT_EQ(list.find("ptyLogShadowMode\\\":\\\"off"), std::string::npos) << list;
  EXPECT_FALSE(std::filesystem::exists(data_.path() / kDbRelative));
}

// A database folder that others may enter (and plant the -wal and -shm files in) is made private before
// the database is opened, and the daemon says so.
TEST_F(ActivityLog, OpenDatabaseFolderIsMadePrivate) {
  const auto folder = (data_.path() / kDbRelative).parent_path();
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::all, std::filesystem::perm_options::replace);
  ASSERT_EQ(mode_of(folder), 0777u);
  const std::string reply = create("act-open", "legacy_write");
  ASSERT_EQ(json_member(reply, "success"), "true") << reply;
  EXPECT_NE(reply.find(R"("ptyLogShadow":{"mode":"legacy_write","state":"active"})"), std::string::npos)
      << reply;
  EXPECT_EQ(mode_of(folder), 0700u);
  ASSERT_TRUE(eventually(
      [&] {
        return query(data_.path() / kDbRelative, "SELECT count(*) FROM parsed_activities") ==
               std::vector<std::string>{"1"};
      },
      10000ms))
      << daemon_.process().output();
  EXPECT_NE(daemon_.process().output().find(folder.string() + " was open to other users"), std::string::npos)
      << daemon_.process().output();
}

// A journal another user planted while the folder was open would be rolled back into the database: the
// shadow refuses to open it, and the session runs without it.
TEST_F(ActivityLog, SideFilePlantedInTheOpenFolderIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the planted file to another user";
  const auto db = data_.path() / kDbRelative;
  std::filesystem::create_directories(db.parent_path());
  std::filesystem::permissions(db.parent_path(), std::filesystem::perms::all,
                               std::filesystem::perm_options::replace);
  auto journal = db;
  journal += "-journal";
  std::ofstream(journal) << "planted";
  ASSERT_EQ(::chown(journal.c_str(), 65534, 65534), 0);
  const std::string reply = create("act-planted", "legacy_write");
  ASSERT_EQ(json_member(reply, "success"), "true") << reply;
  EXPECT_NE(reply.find(R"("ptyLogShadow":{"mode":"legacy_write","state":"degraded",)"
                       R"("failureCode":"pty_log_shadow_start_failed"})"),
            std::string::npos)
      << reply;
  EXPECT_EQ(mode_of(db.parent_path()), 0700u);
  std::string left;
  std::getline(std::ifstream(journal), left);
  EXPECT_EQ(left, "planted");  // not read as a journal, not written
}

// The repeated wide character at the last column used to write past the row in the terminal library and
// kill the daemon with every session in it.
TEST_F(ActivityLog, WideRepeatAtTheLastColumnLeavesTheDaemonRunning) {
  const auto script = write_repeat_script(scripts_.path());
  const std::string other = create("bystander", "off");
  ASSERT_EQ(json_member(other, "success"), "true") << other;
  const std::string reply = ctl_->request(fmt::format(
      R"({{"type":"create-session","sessionId":"rep","shell":"{}","ptyLogShadow":"compare_only"}})",
      script.string()));
  ASSERT_EQ(json_member(reply, "success"), "true") << reply;
  // The shadow reads past the repeat to the tool call below it.
  EXPECT_TRUE(eventually(
      [&] {
        return ctl_->request(R"({"type":"list-sessions"})").find(R"(\"ptyLogShadowClassifiedBlocks\":1)") !=
               std::string::npos;
      },
      20000ms))
      << daemon_.process().output();
  EXPECT_FALSE(daemon_.process().wait_exit(0ms).has_value()) << daemon_.process().output();
  const std::string list = ctl_->request(R"({"type":"list-sessions"})");
  EXPECT_NE(list.find("bystander"), std::string::npos) << list;
}

// The number after `"name":` in a listing (whose session entries are JSON texts inside a string).
std::optional<std::uint64_t> listed_number(const std::string& list, std::string_view name) {
  const std::string key = fmt::format(R"(\"{}\":)", name);
  const std::size_t at = list.find(key);
  if (at == std::string::npos) return std::nullopt;
  return std::strtoull(list.c_str() + at + key.size(), nullptr, 10);
}

std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A large file printed at full speed in a session with the shadow on: the daemon keeps up, the shadow reads
// what follows it, and the share of chunks the shadow had to drop is printed. The size comes from
// VORLANE_SHADOW_CAT_MB (2 MB by default; the figure in the notes was taken with 50).
TEST_F(ActivityLog, LargeCatIsReadAndItsDroppedShareReported) {
  const char* env = std::getenv("VORLANE_SHADOW_CAT_MB");
  const double megabytes = env != nullptr ? std::strtod(env, nullptr) : 2.0;
  const auto bytes = static_cast<std::size_t>(std::clamp(megabytes, 0.1, 200.0) * 1e6);
  const auto file = scripts_.path() / "big.txt";
  {
    std::ofstream out(file);
    std::size_t written = 0;
    for (std::size_t n = 0; written < bytes; ++n) {
      const std::string line = fmt::format("{:>8}  src/module_{}.cc:{}: note: value {} kept as it was\n", n,
                                           n % 97, n % 1000, n * 31);
      out << line;
      written += line.size();
    }
  }
  const auto script = scripts_.path() / "cat.sh";
  std::ofstream(script) << "#!/bin/sh\n"
                           "cat '"
                        << file.string()
                        << "'\n"
                           "i=0\n"
                           "while [ $i -lt 600 ]; do i=$((i+1)); "
                           "printf '\\342\\217\\272 Read(done-%d)\\n' $i; sleep 0.1; done\n"
                           "exec sleep 60\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  const auto started = std::chrono::steady_clock::now();
  const std::string reply = ctl_->request(fmt::format(
      R"({{"type":"create-session","sessionId":"cat","shell":"{}","ptyLogShadow":"compare_only"}})",
      script.string()));
  ASSERT_EQ(json_member(reply, "success"), "true") << reply;
  std::string list;
  ASSERT_TRUE(eventually(
      [&] {
        list = ctl_->request(R"({"type":"list-sessions"})");
        return listed_number(list, "ptyLogShadowClassifiedBlocks").value_or(0) >= 1;
      },
      120000ms))
      << list;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const auto dropped = listed_number(list, "ptyLogShadowDroppedInputs");
  ASSERT_TRUE(dropped) << list;
  const std::size_t chunks = count_of(daemon_.process().output(), "PTY read ");
  ASSERT_GT(chunks, 0u);
  std::printf("[ figure ] cat of %.1f MB: %zu chunks read, %llu dropped by the shadow (%.1f %%), %.1f s\n",
              static_cast<double>(bytes) / 1e6, chunks, static_cast<unsigned long long>(*dropped),
              100.0 * static_cast<double>(*dropped) / static_cast<double>(chunks), seconds);
  EXPECT_FALSE(daemon_.process().wait_exit(0ms).has_value());
}

// A link put at the database's path while a session runs: the row the shadow reads meanwhile is refused,
// which the log says at once (not at the session's end); once the link is gone the row is stored, while
// the session goes on printing, and the log says that too.
TEST_F(ActivityLog, RefusedRowIsLoggedAtOnceAndStoredOnceTheLinkIsGone) {
  const auto db = data_.path() / kDbRelative;
  const auto go = scripts_.path() / "go";
  const auto script = scripts_.path() / "held.sh";
  std::ofstream(script)
      << "#!/bin/sh\n"
         "printf '\\342\\217\\272 Read(docs/one.md)\\n  \\342\\216\\277  Read 20 lines\\n'\n"
         "while [ ! -f '"
      << go.string()
      << "' ]; do sleep 0.1; done\n"
         "printf '\\342\\217\\272 Read(docs/two.md)\\n  \\342\\216\\277  Read 20 lines\\n'\n"
         "i=0; while [ $i -lt 600 ]; do i=$((i+1)); printf .; sleep 0.1; done\n"
         "exec sleep 60\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  const std::string reply = ctl_->request(fmt::format(
      R"({{"type":"create-session","sessionId":"held","shell":"{}","ptyLogShadow":"legacy_write"}})",
      script.string()));
  ASSERT_EQ(json_member(reply, "success"), "true") << reply;
  const std::string targets = "SELECT target FROM parsed_activities ORDER BY id";
  ASSERT_TRUE(
      eventually([&] { return query(db, targets) == std::vector<std::string>{"docs/one.md"}; }, 20000ms))
      << daemon_.process().output();

  std::filesystem::rename(db, scripts_.path() / "aside.db");
  std::filesystem::create_symlink(scripts_.path() / "elsewhere.db", db);
  std::ofstream(go) << "go";
  const std::string refused =
      "insert pty-log shadow row: refusing " + db.string() + ": it is a symbolic link";
  EXPECT_TRUE(daemon_.process().wait_output(
      "pty-log shadow for held: " + refused + "; rows are held until it clears", 20000ms))
      << daemon_.process().output();

  std::filesystem::remove(db);
  EXPECT_TRUE(
      eventually([&] { return query(db, targets) == std::vector<std::string>{"docs/two.md"}; }, 20000ms))
      << daemon_.process().output();
  EXPECT_TRUE(daemon_.process().wait_output(
      "pty-log shadow for held: pty-log shadow rows stored again after: " + refused, 20000ms))
      << daemon_.process().output();
  EXPECT_EQ(count_of(daemon_.process().output(), "rows are held until it clears"), 1u);
}

// The same with no output after the refused row: the row is stored once the link is gone all the same, and
// the session's end tells no failure, as none is left.
TEST_F(ActivityLog, RefusedRowIsStoredWithoutMoreOutputAndTheEndTellsNoOldFailure) {
  const auto db = data_.path() / kDbRelative;
  const auto go = scripts_.path() / "go";
  const auto end = scripts_.path() / "end";
  const auto script = scripts_.path() / "quiet.sh";
  std::ofstream(script)
      << "#!/bin/sh\n"
         "printf '\\342\\217\\272 Read(docs/one.md)\\n  \\342\\216\\277  Read 20 lines\\n'\n"
         "while [ ! -f '"
      << go.string()
      << "' ]; do sleep 0.1; done\n"
         "printf '\\342\\217\\272 Read(docs/two.md)\\n  \\342\\216\\277  Read 20 lines\\n'\n"
         "while [ ! -f '"
      << end.string() << "' ]; do sleep 0.1; done\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  const std::string reply = ctl_->request(fmt::format(
      R"({{"type":"create-session","sessionId":"quiet","shell":"{}","ptyLogShadow":"legacy_write"}})",
      script.string()));
  ASSERT_EQ(json_member(reply, "success"), "true") << reply;
  const std::string targets = "SELECT target FROM parsed_activities ORDER BY id";
  ASSERT_TRUE(
      eventually([&] { return query(db, targets) == std::vector<std::string>{"docs/one.md"}; }, 20000ms))
      << daemon_.process().output();

  std::filesystem::rename(db, scripts_.path() / "aside.db");
  std::filesystem::create_symlink(scripts_.path() / "elsewhere.db", db);
  std::ofstream(go) << "go";
  const std::string refused =
      "insert pty-log shadow row: refusing " + db.string() + ": it is a symbolic link";
  ASSERT_TRUE(daemon_.process().wait_output(
      "pty-log shadow for quiet: " + refused + "; rows are held until it clears", 20000ms))
      << daemon_.process().output();

  std::filesystem::remove(db);
  EXPECT_TRUE(
      eventually([&] { return query(db, targets) == std::vector<std::string>{"docs/two.md"}; }, 20000ms))
      << daemon_.process().output();
  std::ofstream(end) << "end";
  ASSERT_TRUE(daemon_.process().wait_output("Reaped session quiet", 20000ms)) << daemon_.process().output();
  EXPECT_EQ(daemon_.process().output().find("pty-log shadow finalization for quiet"), std::string::npos)
      << daemon_.process().output();
}

// A database the shadow refuses (a side file with a second hard link, then one that is a link): each
// session runs with the shadow degraded, and the log says why, once for each distinct reason however many
// sessions meet it. The file the side file named is neither read nor written.
TEST_F(ActivityLog, RefusedDatabaseIsLoggedOncePerReason) {
  const auto db = data_.path() / kDbRelative;
  std::filesystem::create_directories(db.parent_path());
  auto wal = db;
  wal += "-wal";
  const auto ours = scripts_.path() / "notes.txt";
  std::ofstream(ours) << "mine";
  ASSERT_EQ(::link(ours.c_str(), wal.c_str()), 0);
  const auto create_refused = [&](std::string_view id) {
    const std::string reply = create(id, "legacy_write");
    ASSERT_EQ(json_member(reply, "success"), "true") << reply;
    EXPECT_NE(reply.find(R"("ptyLogShadow":{"mode":"legacy_write","state":"degraded",)"
                         R"("failureCode":"pty_log_shadow_start_failed"})"),
              std::string::npos)
        << reply;
  };
  create_refused("refused-1");
  create_refused("refused-2");
  const std::string linked = "refusing " + wal.string() + ": it has more than one hard link";
  ASSERT_TRUE(eventually([&] { return count_of(daemon_.process().output(), linked) > 0; }))
      << daemon_.process().output();

  std::filesystem::remove(wal);
  std::filesystem::create_symlink(ours, wal);
  create_refused("refused-3");
  create_refused("refused-4");
  const std::string symlink = "refusing " + wal.string() + ": it is a symbolic link";
  ASSERT_TRUE(eventually([&] { return count_of(daemon_.process().output(), symlink) > 0; }))
      << daemon_.process().output();
  // Lines are written in the order they were logged: every earlier line is in the output by now.
  const std::string output = daemon_.process().output();
  EXPECT_EQ(count_of(output, linked), 1u) << output;
  EXPECT_EQ(count_of(output, symlink), 1u) << output;
  EXPECT_EQ(
      count_of(output,
               "pty-log shadow for refused-1 did not start: pty-log shadow database open failed: " + linked),
      1u)
      << output;
  std::string left;
  std::getline(std::ifstream(ours), left);
  EXPECT_EQ(left, "mine");
}

}  // namespace
}  // namespace vorlane::pty::e2e
