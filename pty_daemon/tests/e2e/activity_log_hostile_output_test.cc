// Hostile session output against the real daemon with the activity log on: bytes that used to crash the
// terminal emulation or corrupt a row leave the daemon running, and the tool call printed after them is
// stored as written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "daemon_harness.h"
#include "test_support.h"

namespace vorlane::pty::e2e {
namespace {

using pty_log::testing::query;
using namespace std::string_literals;

const std::filesystem::path kDbRelative = "Vorlane/protocols/oxel/database/quorin-term.db";
constexpr std::size_t kStressBytes = 4u << 20;
// The pause between two pieces: long enough that the daemon reads each piece on its own.
constexpr std::string_view kPieceGap = "0.3";

// Fault 1: a C1 control whose two bytes are parted by a C0 control, then ESC H, after a line break.
std::string c1_split_by_c0(int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += "\r\n\xC2\x01\x90\x1BH";
  return out;
}

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

std::string file_bytes(const std::filesystem::path& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  std::string out(limit, '\0');
  in.read(out.data(), static_cast<std::streamsize>(limit));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

// A tool-call header line on a freshly reset screen (cancelling whatever sequence is pending first).
std::string header_line(std::string_view target) {
  return fmt::format(
      "\x18\x1b"
      "c\u23FA Read({})\r\n> ",
      target);
}

class HostileOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    ctl_ = daemon_.control();
    ASSERT_TRUE(ctl_);
    const std::string other = ctl_->request(
        R"({"type":"create-session","sessionId":"bystander","shell":"/bin/sh","ptyLogShadow":"off"})");
    ASSERT_EQ(json_member(other, "success"), "true") << other;
  }

  // Starts session `id` (legacy_write) whose shell writes each piece with a write of its own, a pause
  // between two pieces, and then prints `last` again and again until the session ends.
  void run_session(std::string_view id, const std::vector<std::string>& pieces, const std::string& last) {
    const auto dir = scripts_.path() / std::string(id);
    std::filesystem::create_directories(dir);
    std::string script = "#!/bin/sh\n";
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const auto piece = dir / fmt::format("piece-{}", i);
      std::ofstream(piece, std::ios::binary) << pieces[i];
      script += fmt::format("cat '{}'\nsleep {}\n", piece.string(), kPieceGap);
    }
    const auto last_file = dir / "last";
    std::ofstream(last_file, std::ios::binary) << last;
    script += fmt::format("i=0\nwhile [ $i -lt 200 ]; do cat '{}'; sleep 0.3; i=$((i+1)); done\n",
                          last_file.string());
    const auto script_path = dir / "shell.sh";
    std::ofstream(script_path) << script;
    std::filesystem::permissions(script_path, std::filesystem::perms::owner_all);
    const std::string reply = ctl_->request(fmt::format(
        R"({{"type":"create-session","sessionId":"{}","shell":"{}","ptyLogShadow":"legacy_write"}})", id,
        script_path.string()));
    ASSERT_EQ(json_member(reply, "success"), "true") << reply;
    ASSERT_NE(reply.find(R"("ptyLogShadow":{"mode":"legacy_write","state":"active"})"), std::string::npos)
        << reply;
  }

  // The targets stored for session `id`, once one equal to `target` is among them (or after the wait).
  std::vector<std::string> stored_targets(std::string_view id, std::string_view target) {
    const std::string sql = fmt::format(
        "SELECT COALESCE(target, '') FROM parsed_activities WHERE session_id = '{}' ORDER BY id", id);
    std::vector<std::string> got;
    eventually(
        [&] {
          got = query(data_.path() / kDbRelative, sql);
          return std::find(got.begin(), got.end(), target) != got.end();
        },
        60000ms);
    return got;
  }

  // Ends the sessions (their shadows shut down and free what they hold); the daemon is still running and
  // still serves the bystander.
  void expect_daemon_alive_after_ending(std::initializer_list<std::string_view> ids) {
    for (const std::string_view id : ids) {
      const std::string reply =
          ctl_->request(fmt::format(R"({{"type":"remove-session","sessionId":"{}"}})", id));
      EXPECT_EQ(json_member(reply, "success"), "true") << id << ": " << reply;
    }
    EXPECT_FALSE(daemon_.process().wait_exit(0ms).has_value()) << daemon_.process().output();
    const std::string list = ctl_->request(R"({"type":"list-sessions"})");
    EXPECT_NE(list.find("bystander"), std::string::npos) << list;
  }

  pty_log::testing::TempDir data_;
  pty_log::testing::TempDir scripts_;
  Daemon daemon_{{{"XDG_DATA_HOME", data_.path().string()}}};
  std::unique_ptr<SocketClient> ctl_;
};

using Targets = std::vector<std::string>;

// Fault 1 walked the library's cursor left of the first column until it wrote outside its tables.
TEST_F(HostileOutput, C1ControlPartedByC0LeavesTheDaemonRunning) {
  run_session("fault1", {c1_split_by_c0(3000)}, header_line("after-fault-1"));
  EXPECT_EQ(stored_targets("fault1", "after-fault-1"), Targets{"after-fault-1"})
      << daemon_.process().output();
  expect_daemon_alive_after_ending({"fault1"});
}

// Fault 2: an unfinished character followed by more leads. Every unfinished lead is one replacement
// character, wherever the reads part the bytes, and the text after it stays on the row.
TEST_F(HostileOutput, UnfinishedCharactersAreReplacedWhereverTheReadsPartThem) {
  struct Case {
    std::string id;
    std::vector<std::string> middle;  // written between "⏺ Read(x" and ")"
  };
  // 0xCA (octal 312) is the lead of a two-byte character.
  const std::vector<Case> cases = {
      {"lead-then-leads", {"\312", "\312\312\312b"}},
      {"leads-whole", {"\312\312\312\312b"}},
      {"nul-between-whole", {"\312\000\312\312\312b"s}},
      {"nul-between-split", {"\312", "\000\312"s, "\312", "\312b"}},
  };
  const std::string expected = "x\uFFFD\uFFFD\uFFFD\uFFFDb";
  for (const Case& c : cases) {
    std::vector<std::string> pieces = {"\u23FA Read(x"};
    pieces.insert(pieces.end(), c.middle.begin(), c.middle.end());
    pieces.back() += ")\r\n";
    run_session(c.id, pieces, header_line("after-" + c.id));
  }
  for (const Case& c : cases) {
    const Targets got = stored_targets(c.id, "after-" + c.id);
    EXPECT_NE(std::find(got.begin(), got.end(), expected), got.end())
        << c.id << ": " << fmt::format("{}", fmt::join(got, " | "));
  }
  for (const Case& c : cases) expect_daemon_alive_after_ending({c.id});
}

// Megabytes that are not text: random bytes and a program file.
TEST_F(HostileOutput, MegabytesOfBinaryLeaveTheDaemonRunning) {
  run_session("random", {random_bytes(kStressBytes, 35)}, header_line("after-random"));
  run_session("binary", {file_bytes(build_paths::kPtyDaemonBin, kStressBytes)}, header_line("after-binary"));
  for (const std::string_view id : {"random", "binary"}) {
    const std::string target = fmt::format("after-{}", id);
    const Targets got = stored_targets(id, target);
    EXPECT_NE(std::find(got.begin(), got.end(), target), got.end())
        << id << ": " << got.size() << " targets; " << daemon_.process().output().substr(0, 2000);
  }
  expect_daemon_alive_after_ending({"random", "binary"});
}

// Fault 4: a header written in two pieces parted inside a two-byte character.
TEST_F(HostileOutput, CharacterPartedBetweenReadsIsStoredWhole) {
  run_session("split-char", {"\u23FA \x1b[1mRead\x1b[22m(docs/\xC3", "\xA9t\u00E9.md)\r\n> "},
              header_line("after-split"));
  const Targets got = stored_targets("split-char", "docs/\u00E9t\u00E9.md");
  EXPECT_NE(std::find(got.begin(), got.end(), "docs/\u00E9t\u00E9.md"), got.end())
      << fmt::format("{}", fmt::join(got, " | "));
  for (const std::string& target : got) EXPECT_EQ(target.find("\uFFFD"), std::string::npos) << target;
  expect_daemon_alive_after_ending({"split-char"});
}

// A tool call drawn in pieces that the daemon reads one by one (the header parted inside its name, inside
// its target and inside a character, the result line parted too) is stored once, with the header the same
// output written at once is stored with: no row for a header seen half-drawn. (Its content is what stood
// below the header once the header row was complete.)
TEST_F(HostileOutput, ToolCallDrawnInPiecesIsStoredAsWhenWrittenWhole) {
  const std::vector<std::string> pieces = {
      "\u23FA Re", "ad(do", "cs/\xC3", "\xA9t\u00E9.md)\r\n  \u23BF  Read", " 2 lines\r\n", "> "};
  std::string whole;
  for (const std::string& piece : pieces) whole += piece;
  run_session("in-pieces", pieces, header_line("after"));
  run_session("whole", {whole}, header_line("after"));
  const auto rows_of = [&](std::string_view id, std::string_view columns) {
    stored_targets(id, "after");
    return query(
        data_.path() / kDbRelative,
        fmt::format("SELECT {} FROM parsed_activities WHERE session_id = '{}' ORDER BY id", columns, id));
  };
  const std::vector<std::string> stored_whole =
      rows_of("whole", "operation, target, raw_log, content, details, line_count, saved_lines");
  ASSERT_EQ(stored_whole.size(), 2u) << fmt::format("{}", fmt::join(stored_whole, " | "));
  EXPECT_EQ(
      stored_whole[0],
      "Read|docs/\u00E9t\u00E9.md|\u23FA Read(docs/\u00E9t\u00E9.md)|\u23FA Read(docs/\u00E9t\u00E9.md)\n"
      "  \u23BF  Read 2 lines|\u23FA Read(docs/\u00E9t\u00E9.md)\n  \u23BF  Read 2 lines|2|2");
  const std::string headers = "operation, target, raw_log";
  EXPECT_EQ(rows_of("in-pieces", headers), rows_of("whole", headers));
  expect_daemon_alive_after_ending({"in-pieces", "whole"});
}

}  // namespace
}  // namespace vorlane::pty::e2e
