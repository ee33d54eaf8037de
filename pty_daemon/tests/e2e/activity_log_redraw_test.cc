// Assistant drawings that the daemon reads in pieces, against the real daemon: a shell prints each piece
// with a pause after it, so that the activity log reads the screen between them, and ends. The activity
// database then holds the drawing's complete headers and nothing else: no part of a header seen between
// two pieces, however the drawing went on (the glyph blinking, a message printed over it, a status line
// drawn far below, the header erased, scrolled off, or hidden by the other screen).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "daemon_harness.h"
#include "redraw_shapes.h"
#include "test_support.h"

namespace vorlane::pty::e2e {
namespace {

using pty_log::testing::query;
using pty_log::testing::RedrawShape;

const std::filesystem::path kDbRelative = "Vorlane/protocols/oxel/database/quorin-term.db";
// The pause after each piece: long enough that the daemon reads each piece on its own.
constexpr std::string_view kPieceGap = "0.3";

class ActivityLogRedraw : public ::testing::TestWithParam<RedrawShape> {};

TEST_P(ActivityLogRedraw, StoresOnlyTheCompleteHeaders) {
  const RedrawShape& shape = GetParam();
  pty_log::testing::TempDir data;
  pty_log::testing::TempDir scripts;
  Daemon daemon({{"XDG_DATA_HOME", data.path().string()}});
  auto ctl = daemon.control();
  ASSERT_TRUE(ctl);
  std::string script = "#!/bin/sh\n";
  for (std::size_t i = 0; i < shape.pieces.size(); ++i) {
    const auto piece = scripts.path() / fmt::format("piece-{}", i);
    std::ofstream(piece, std::ios::binary) << shape.pieces[i];
    script += fmt::format("cat '{}'\nsleep {}\n", piece.string(), kPieceGap);
  }
  const auto script_path = scripts.path() / "shell.sh";
  std::ofstream(script_path) << script;
  std::filesystem::permissions(script_path, std::filesystem::perms::owner_all);
  const std::string id = "redraw";
  const std::string reply = ctl->request(fmt::format(
      R"({{"type":"create-session","sessionId":"{}","shell":"{}","ptyLogShadow":"legacy_write"}})", id,
      script_path.string()));
  ASSERT_NE(reply.find(R"("ptyLogShadow":{"mode":"legacy_write","state":"active"})"), std::string::npos)
      << reply;
  // The shell ends after the last piece; the session's activity log has read all of it once the daemon
  // reaped the session.
  ASSERT_TRUE(daemon.process().wait_output(fmt::format("Reaped session {}", id), 60000ms))
      << daemon.process().output();
  std::vector<std::string> stored = query(
      data.path() / kDbRelative,
      fmt::format("SELECT COALESCE(target, '') FROM parsed_activities WHERE session_id = '{}' ORDER BY id",
                  id));
  std::vector<std::string> expected = shape.targets;
  for (const std::string& target : shape.may_store) {
    if (std::find(stored.begin(), stored.end(), target) != stored.end()) expected.push_back(target);
  }
  std::sort(stored.begin(), stored.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(stored, expected) << fmt::format("stored: [{}]", fmt::join(stored, ", "));
}

INSTANTIATE_TEST_SUITE_P(Shapes, ActivityLogRedraw, ::testing::ValuesIn(pty_log::testing::redraw_shapes()),
                         [](const ::testing::TestParamInfo<RedrawShape>& info) { return info.param.name; });

}  // namespace
}  // namespace vorlane::pty::e2e
