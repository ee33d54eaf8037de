// Reading the terminal ahead of its reader: the bytes, their order and the end of output stay as they
// are whether read-ahead is on, off or switched while output streams; a reader that stops reading still
// stops the writer; releasing the terminal ends a waiting read.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quorin_pty/pty.h"

namespace quorin_pty {
namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 20s;

OpenedPty open_default() {
  auto opened = new_conpty_backend()->open_pty({24, 80, 0, 0});
  EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().text);
  return std::move(*opened);
}

CmdBuilder shell(std::string script) {
  CmdBuilder cmd = CmdBuilder::create("sh");
  cmd.args({"-c", script});
  return cmd;
}

std::filesystem::path scratch_folder(std::string_view name) {
  const char* tmp = std::getenv("TMPDIR");
  auto folder = std::filesystem::path(tmp != nullptr ? tmp : "/tmp") /
                ("read-ahead-" + std::string(name) + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

// How a reader switches read-ahead while it reads: `on(i)` before read i; every `pause_every` reads it
// stops for a moment, so that the ring fills and wraps.
struct Switching {
  const char* name;
  bool (*on)(int read);
  int pause_every;
};

TEST(ReadAheadTest, OutputArrivesWholeAndInOrderHoweverReadAheadIsSwitched) {
  constexpr int kLines = 200000;  // about 1.3 MB
  std::string expected;
  for (int i = 1; i <= kLines; ++i) expected += std::to_string(i) + "\n";
  expected += "END";
  const Switching cases[] = {
      {"off", [](int) { return false; }, 0},
      {"on", [](int) { return true; }, 0},
      {"on, pausing", [](int) { return true; }, 7},
      {"toggled every read", [](int i) { return i % 2 == 0; }, 5},
      {"on, then off", [](int i) { return i < 20; }, 3},
  };
  for (const Switching& c : cases) {
    SCOPED_TRACE(c.name);
    OpenedPty pty = open_default();
    auto child = pty.slave->spawn(shell("stty -onlcr; seq 1 " + std::to_string(kLines) + "; printf END"));
    ASSERT_TRUE(child.has_value()) << child.error().text;
    auto reader = std::move(*pty.master->clone_reader());
    std::string got;
    std::vector<std::byte> buf(65536);
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
      reader->set_read_ahead(c.on(i));
      if (c.pause_every > 0 && i % c.pause_every == 0) std::this_thread::sleep_for(2ms);
      auto n = reader->read(buf);
      ASSERT_TRUE(n.has_value()) << n.error().text;
      if (*n == 0) break;
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "first difference at byte "
                                 << (std::mismatch(got.begin(), got.end(), expected.begin()).first -
                                     got.begin());
    // The end of output stays: the next read also finds it.
    reader->set_read_ahead(true);
    auto again = reader->read(buf);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, 0u);
  }
}

TEST(ReadAheadTest, AReaderThatStopsReadingStillStopsTheWriter) {
  constexpr std::size_t kBytes = 4'000'000;
  const auto folder = scratch_folder("stop");
  const auto done = folder / "done";
  OpenedPty pty = open_default();
  auto child = pty.slave->spawn(
      shell("stty -onlcr; head -c " + std::to_string(kBytes) + " /dev/zero; : > '" + done.string() + "'"));
  ASSERT_TRUE(child.has_value()) << child.error().text;
  auto reader = std::move(*pty.master->clone_reader());
  reader->set_read_ahead(true);
  std::vector<std::byte> buf(65536);
  auto first = reader->read(buf);
  ASSERT_TRUE(first.has_value() && *first > 0);
  std::size_t total = *first;
  // Nobody reads now: the writer must stand still once the ring and the terminal are full.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(std::filesystem::exists(done)) << "the writer ran on while nobody read";
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    auto n = reader->read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().text;
    if (*n == 0) break;
    total += *n;
  }
  EXPECT_EQ(total, kBytes);
  EXPECT_TRUE(std::filesystem::exists(done));
  std::filesystem::remove_all(folder);
}

TEST(ReadAheadTest, ReleasingTheTerminalEndsAReadWaitingForOutput) {
  OpenedPty pty = open_default();
  auto child = pty.slave->spawn(shell("printf ready; exec sleep 30"));
  ASSERT_TRUE(child.has_value()) << child.error().text;
  auto reader = std::move(*pty.master->clone_reader());
  reader->set_read_ahead(true);
  auto output = std::async(std::launch::async, [&reader] {
    std::string out;
    std::byte buf[4096];
    for (;;) {
      auto n = reader->read(buf);
      if (!n || *n == 0) return out;
      out.append(reinterpret_cast<const char*>(buf), *n);
    }
  });
  EXPECT_EQ(output.wait_for(300ms), std::future_status::timeout);
  pty.master.reset();
  pty.slave.reset();
  ASSERT_EQ(output.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(output.get(), "ready");
  ASSERT_TRUE((*child)->kill().has_value());
}

}  // namespace
}  // namespace quorin_pty
