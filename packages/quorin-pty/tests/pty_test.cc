// Pseudo-terminals, the held spawn, the child handles and read-ahead, against real terminals and processes.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quorin_pty/pty.h"
#include "vorlane/platform/kept_process_tree.h"

namespace quorin_pty {
namespace {

using namespace std::chrono_literals;

constexpr PtyGeometry kGeometry{24, 80, 640, 480};
constexpr auto kDeadline = 10s;

OpenedPty open_default() {
  auto opened = new_conpty_backend()->open_pty(kGeometry);
  EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().text);
  return std::move(*opened);
}

CmdBuilder shell(std::string script) {
  CmdBuilder cmd = CmdBuilder::create("sh");
  cmd.args({"-c", script});
  return cmd;
}

// Reads on a thread until end of output; gives up (returns what it has) after kDeadline.
std::future<std::string> read_all(std::unique_ptr<PtyReader> reader) {
  return std::async(std::launch::async, [r = std::move(reader)] {
    std::string out;
    std::byte buf[4096];
    while (true) {
      auto n = r->read(buf);
      if (!n || *n == 0) return out;
      out.append(reinterpret_cast<const char*>(buf), *n);
    }
  });
}

// Reads until `needle` appears or the deadline passes.
std::string read_until(PtyReader& reader, std::string_view needle) {
  std::string out;
  std::byte buf[4096];
  auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (out.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    auto n = reader.read(buf);
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  return out;
}

bool pid_gone(int pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

std::optional<PtyExitStatus> wait_exit(PtyChild& child) {
  auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    auto st = child.try_wait();
    if (!st) return std::nullopt;
    if (*st) return **st;
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

void write_text(PtyWriter& writer, std::string_view text) {
  auto n = writer.write(std::as_bytes(std::span(text.data(), text.size())));
  ASSERT_TRUE(n.has_value());
  ASSERT_EQ(*n, text.size());
}

TEST(QuorinPtyTest, OpenKeepsAllFourSizesInTheTerminal) {
  OpenedPty pty = open_default();
  EXPECT_EQ(*pty.master->size(), kGeometry);
  winsize seen{};
  PreResumeHook hook = [&](SuspendedChild& child) -> std::expected<void, PtyError> {
    // The child is set up and held: its standard input is the terminal.
    std::string fd0 = "/proc/" + std::to_string(child.pid()) + "/fd/0";
    int fd = ::open(fd0.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error(errno));
    int rc = ::ioctl(fd, TIOCGWINSZ, &seen);
    ::close(fd);
    if (rc != 0) return std::unexpected(os_error(errno));
    return {};
  };
  auto child = pty.slave->spawn_with_pre_resume_hook(shell("exit 0"), hook);
  ASSERT_TRUE(child.has_value()) << child.error().text;
  EXPECT_EQ(seen.ws_row, 24);
  EXPECT_EQ(seen.ws_col, 80);
  EXPECT_EQ(seen.ws_xpixel, 640);
  EXPECT_EQ(seen.ws_ypixel, 480);
  EXPECT_EQ(wait_exit(**child), (PtyExitStatus{0, std::nullopt}));
}

TEST(QuorinPtyTest, AcceptedChildOutputThenEndOfOutputAndCachedStatus) {
  OpenedPty pty = open_default();
  int hook_calls = 0;
  int held_pid = 0;
  PreResumeHook accept = [&](SuspendedChild& child) -> std::expected<void, PtyError> {
    ++hook_calls;
    held_pid = child.pid();
    EXPECT_EQ(child.suspend_count(), 1u);
    EXPECT_EQ(::getsid(child.pid()), child.pid());  // its own session, before it runs
    return {};
  };
  auto child = pty.slave->spawn_with_pre_resume_hook(shell("printf hi; exit 3"), accept);
  ASSERT_TRUE(child.has_value()) << child.error().text;
  EXPECT_EQ(hook_calls, 1);
  EXPECT_EQ((*child)->process_id(), static_cast<std::uint32_t>(held_pid));
  auto output = read_all(*pty.master->clone_reader());
  ASSERT_EQ(output.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(output.get(), "hi");
  const PtyExitStatus three{3, std::nullopt};
  EXPECT_EQ(wait_exit(**child), three);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*(*child)->try_wait(), three);
  EXPECT_EQ(*(*child)->wait(), three);
}

TEST(QuorinPtyTest, RejectingHookFailsTheSpawnAndLeavesNoProcess) {
  OpenedPty pty = open_default();
  int pid = 0;
  PreResumeHook reject = [&](SuspendedChild& child) -> std::expected<void, PtyError> {
    pid = child.pid();
    return std::unexpected(PtyError{"job refused", std::nullopt, 0});
  };
  auto child = pty.slave->spawn_with_pre_resume_hook(shell("touch should-not-exist"), reject);
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().text, "pre-resume hook rejected suspended child");
  EXPECT_EQ(child.error().cause, "job refused");
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(pid_gone(pid));
  // The slave stays usable.
  auto again = pty.slave->spawn(shell("exit 4"));
  ASSERT_TRUE(again.has_value()) << again.error().text;
  EXPECT_EQ(wait_exit(**again), (PtyExitStatus{4, std::nullopt}));
}

TEST(QuorinPtyTest, SuspendCountOtherThanOneAtResumeKillsTheChild) {
  struct Case {
    const char* name;
    std::function<void(SuspendedChild&)> act;
    const char* message;
  };
  const Case cases[] = {
      {"hook resumed it", [](SuspendedChild& c) { c.resume(); },
       "unexpected ConPTY child suspend count before resume: 0"},
      {"hook suspended it again", [](SuspendedChild& c) { c.suspend(); },
       "unexpected ConPTY child suspend count before resume: 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenedPty pty = open_default();
    int pid = 0;
    PreResumeHook hook = [&](SuspendedChild& child) -> std::expected<void, PtyError> {
      pid = child.pid();
      c.act(child);
      return {};
    };
    auto child = pty.slave->spawn_with_pre_resume_hook(shell("sleep 30"), hook);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().text, c.message);
    EXPECT_TRUE(pid_gone(pid));
  }
}

TEST(QuorinPtyTest, SecondTakeWriterFailsAndTheFirstStillWorks) {
  OpenedPty pty = open_default();
  auto child = pty.slave->spawn(shell("read x; printf 'got:%s.' \"$x\""));
  ASSERT_TRUE(child.has_value()) << child.error().text;
  auto writer = pty.master->take_writer();
  ASSERT_TRUE(writer.has_value());
  auto second = pty.master->take_writer();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text, "writer already taken");
  auto reader = *pty.master->clone_reader();
  write_text(**writer, "zz\n");
  EXPECT_NE(read_until(*reader, "got:zz.").find("got:zz."), std::string::npos);
  EXPECT_TRUE(wait_exit(**child).has_value());
}

// Nobody reads the terminal's input here: it fills up, and a write with a deadline then waits until the
// deadline and takes nothing; one whose deadline has passed does not wait at all; releasing the
// pseudo-console ends a write that waits.
TEST(QuorinPtyTest, AWriteWithADeadlineStopsWaitingForAFullTerminal) {
  OpenedPty pty = open_default();
  auto writer = *pty.master->take_writer();
  std::string lines;
  while (lines.size() < 64 * 1024) lines += "some input line\n";
  const auto bytes = std::as_bytes(std::span(lines.data(), lines.size()));
  constexpr auto kWait = 100ms;
  std::size_t taken = 0;
  for (int i = 0; i < 1000; ++i) {
    const auto before = std::chrono::steady_clock::now();
    auto n = writer->write_until(bytes, before + kWait);
    ASSERT_TRUE(n.has_value()) << n.error().text;
    if (*n == 0) {
      EXPECT_GE(std::chrono::steady_clock::now() - before, kWait);
      break;
    }
    taken += *n;
  }
  EXPECT_GT(taken, 0u);
  auto past = writer->write_until(bytes, std::chrono::steady_clock::now() - 1s);
  ASSERT_TRUE(past.has_value());
  EXPECT_EQ(*past, 0u);

  auto waiting = std::async(std::launch::async, [&] {
    return writer->write_until(bytes, std::chrono::steady_clock::now() + 10 * kDeadline);
  });
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  pty.master.reset();
  pty.slave.reset();
  ASSERT_EQ(waiting.wait_for(kDeadline), std::future_status::ready);
  EXPECT_FALSE(waiting.get().has_value());
}

TEST(QuorinPtyTest, ResizeIsSeenByTheChild) {
  OpenedPty pty = open_default();
  auto child = pty.slave->spawn(shell("read x; stty size; read y; stty size"));
  ASSERT_TRUE(child.has_value()) << child.error().text;
  auto writer = *pty.master->take_writer();
  auto reader = *pty.master->clone_reader();
  const PtyGeometry bigger{30, 100, 1000, 600};
  ASSERT_TRUE(pty.master->resize(bigger).has_value());
  EXPECT_EQ(*pty.master->size(), bigger);
  write_text(*writer, "\n");
  EXPECT_NE(read_until(*reader, "30 100").find("30 100"), std::string::npos);
  // Columns beyond the signed 16-bit range reach the terminal unchanged.
  ASSERT_TRUE(pty.master->resize({40, 40000, 0, 0}).has_value());
  write_text(*writer, "\n");
  EXPECT_NE(read_until(*reader, "40 40000").find("40 40000"), std::string::npos);
  EXPECT_TRUE(wait_exit(**child).has_value());
}

TEST(QuorinPtyTest, BackgroundGrandchildHoldsOutputOpenUntilTheTreeIsTerminated) {
  OpenedPty pty = open_default();
  std::shared_ptr<vorlane::platform::KeptProcessTree> tree;
  PreResumeHook contain = [&](SuspendedChild& child) -> std::expected<void, PtyError> {
    tree = child.process_tree();
    return {};
  };
  // The grandchild ignores the hang-up that the shell's exit sends, and keeps the terminal open.
  auto child =
      pty.slave->spawn_with_pre_resume_hook(shell("trap '' HUP; sleep 30 & printf up; exit 0"), contain);
  ASSERT_TRUE(child.has_value()) << child.error().text;
  auto output = read_all(*pty.master->clone_reader());
  EXPECT_EQ(wait_exit(**child), (PtyExitStatus{0, std::nullopt}));
  EXPECT_EQ(output.wait_for(300ms), std::future_status::timeout);
  ASSERT_TRUE(tree->terminate().has_value());
  ASSERT_EQ(output.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(output.get(), "up");
}

// The terminal passes output on in pieces of a few kilobytes; a read takes every piece that is ready,
// so a reader of a busy terminal is not held to one small piece per call.
TEST(QuorinPtyTest, AReadTakesAllTheOutputThatIsReady) {
  OpenedPty pty = open_default();
  const auto folder = std::filesystem::temp_directory_path() / ("quorin-ready-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto written = folder / "written";
  constexpr std::size_t kBytes = 8000;  // fits the terminal's buffers; no line feeds to translate
  auto child = pty.slave->spawn(shell("head -c " + std::to_string(kBytes) + " /dev/zero | tr '\\0' a; : > '" +
                                      written.string() + "'; sleep 30"));
  ASSERT_TRUE(child.has_value()) << child.error().text;
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!std::filesystem::exists(written) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(std::filesystem::exists(written));
  auto reader = pty.master->clone_reader();
  ASSERT_TRUE(reader.has_value());
  std::vector<std::byte> buf(65536);
  auto n = (*reader)->read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, kBytes);
  EXPECT_TRUE(std::all_of(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n),
                          [](std::byte b) { return b == std::byte{'a'}; }));
  ASSERT_TRUE((*child)->kill().has_value());
  std::filesystem::remove_all(folder);
}

TEST(QuorinPtyTest, ASecondSpawnReopensTheTerminal) {
  OpenedPty pty = open_default();
  auto first = pty.slave->spawn(shell("printf one"));
  ASSERT_TRUE(first.has_value()) << first.error().text;
  auto one = read_all(*pty.master->clone_reader());
  ASSERT_EQ(one.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(one.get(), "one");
  auto second = pty.slave->spawn(shell("printf two"));
  ASSERT_TRUE(second.has_value()) << second.error().text;
  auto two = read_all(*pty.master->clone_reader());
  ASSERT_EQ(two.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(two.get(), "two");
  EXPECT_TRUE(wait_exit(**first) && wait_exit(**second));
}

TEST(QuorinPtyTest, ReleasingMasterAndSlaveWakesReaders) {
  OpenedPty pty = open_default();
  auto child = pty.slave->spawn(shell("sleep 30"));
  ASSERT_TRUE(child.has_value()) << child.error().text;
  auto output = read_all(*pty.master->clone_reader());
  pty.master.reset();
  EXPECT_EQ(output.wait_for(200ms), std::future_status::timeout);  // the slave still holds the console
  pty.slave.reset();
  ASSERT_EQ(output.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(output.get(), "");
  ASSERT_TRUE((*child)->kill().has_value());
}

TEST(QuorinPtyTest, KillReportsTheSignalAndKillersOutliveTheChild) {
  OpenedPty pty = open_default();
  auto child = *pty.slave->spawn(shell("exec sleep 30"));
  const PtyExitStatus killed{1, "SIGKILL"};
  ASSERT_TRUE(child->kill().has_value());
  EXPECT_EQ(*child->try_wait(), killed);
  EXPECT_EQ(*child->wait(), killed);

  auto second = *pty.slave->spawn(shell("exec sleep 30"));
  int pid = static_cast<int>(*second->process_id());
  auto killer = second->clone_killer();
  second.reset();
  EXPECT_FALSE(pid_gone(pid));
  ASSERT_TRUE(killer->kill().has_value());
  killer.reset();  // the last handle reaps the exited child
  EXPECT_TRUE(pid_gone(pid));
}

TEST(QuorinPtyTest, WaitBlocksUntilExitWhileOtherThreadsPoll) {
  OpenedPty pty = open_default();
  auto child = *pty.slave->spawn(shell("sleep 0.2; exit 7"));
  auto poller = std::async(std::launch::async, [&] { return wait_exit(*child); });
  auto status = child->wait();
  ASSERT_TRUE(status.has_value()) << status.error().text;
  EXPECT_EQ(status->code, 7u);
  EXPECT_EQ(poller.get(), *status);
}

TEST(QuorinPtyTest, ProgramsThatCannotStartFailBeforeTheHook) {
  auto dir = std::filesystem::temp_directory_path() / ("quorin-pty-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto not_program = dir / "plain.txt";
  std::ofstream(not_program) << "just text\n";
  std::filesystem::permissions(not_program, std::filesystem::perms::owner_all);
  struct Case {
    std::string program;
    bool hook_runs;
    std::string tail;
  };
  const Case cases[] = {
      {"no-such-program-anywhere", false, "No such file or directory (os error 2)"},
      {dir.string(), false, "Is a directory (os error 21)"},
      // Found and started, but the system cannot execute it: the error comes back from exec.
      {not_program.string(), true, "Exec format error (os error 8)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    OpenedPty pty = open_default();
    bool hook_ran = false;
    PreResumeHook hook = [&](SuspendedChild&) -> std::expected<void, PtyError> {
      hook_ran = true;
      return {};
    };
    auto child = pty.slave->spawn_with_pre_resume_hook(CmdBuilder::create(c.program), hook);
    ASSERT_FALSE(child.has_value());
    EXPECT_TRUE(child.error().text.starts_with("CreateProcessW `\"")) << child.error().text;
    EXPECT_TRUE(child.error().text.ends_with(c.tail)) << child.error().text;
    EXPECT_EQ(hook_ran, c.hook_runs);
  }
  std::filesystem::remove_all(dir);
}

TEST(QuorinPtyTest, NulInProgramArgumentOrFolderIsRefusedBeforeAnyProcess) {
  OpenedPty pty = open_default();
  CmdBuilder in_arg = shell("exit 0");
  in_arg.arg(std::string_view("a\0b", 3));
  auto a = pty.slave->spawn(std::move(in_arg));
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().text, "invalid encoding for command line argument \"a\\0b\"");
  auto b = pty.slave->spawn(CmdBuilder::create(std::string_view("s\0h", 3)));
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().text, "invalid encoding for command line argument \"s\\0h\"");
  // A working folder would be cut short at the U+0000.
  CmdBuilder in_folder = shell("exit 0");
  in_folder.cwd(std::string_view("/tmp\0/etc", 9));
  auto c = pty.slave->spawn(std::move(in_folder));
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().text, "invalid encoding for command line argument \"/tmp\\0/etc\"");
}

TEST(QuorinPtyTest, WorkingFolderAndEnvironmentReachTheChild) {
  OpenedPty pty = open_default();
  CmdBuilder cmd = shell("printf '%s|%s' \"$PWD\" \"$QUORIN_TEST_VALUE\"");
  cmd.env("QUORIN_TEST_VALUE", "v1");
  cmd.cwd("/");
  auto child = pty.slave->spawn(std::move(cmd));
  ASSERT_TRUE(child.has_value()) << child.error().text;
  auto output = read_all(*pty.master->clone_reader());
  ASSERT_EQ(output.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(output.get(), "/|v1");
}

// Reading the terminal ahead of its reader: the bytes, their order and the end of output stay as they
// are whether read-ahead is on, off or switched while output streams; a reader that stops reading still
// stops the writer; releasing the terminal ends a waiting read.

// How a reader switches read-ahead while it reads: `on(i)` before read i; every `pause_every` reads it
// stops for a moment, so that the ring fills and wraps.
struct Switching {
  const char* name;
  bool (*on)(int read);
  int pause_every;
};

TEST(QuorinPtyReadAheadTest, OutputArrivesWholeAndInOrderHoweverReadAheadIsSwitched) {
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

TEST(QuorinPtyReadAheadTest, AReaderThatStopsReadingStillStopsTheWriter) {
  constexpr std::size_t kBytes = 4'000'000;
  const auto folder = std::filesystem::temp_directory_path() / ("quorin-stop-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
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

// Threads of this process.
std::size_t own_threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Turned off by another thread while a read waits on it, read-ahead lets that read wait on the terminal
// itself, and its thread goes at once.
TEST(QuorinPtyReadAheadTest, TurnedOffFromAnotherThreadItsThreadGoesWhileAReadWaits) {
  OpenedPty pty = open_default();
  auto child =
      pty.slave->spawn(shell("stty -echo; printf ready; read line; printf \"got:$line\"; exec sleep 30"));
  ASSERT_TRUE(child.has_value()) << child.error().text;
  auto reader = std::move(*pty.master->clone_reader());
  auto writer = std::move(*pty.master->take_writer());
  const std::size_t before = own_threads();
  reader->set_read_ahead(true);
  std::byte buf[4096];
  std::string out;
  while (out.find("ready") == std::string::npos) {
    auto n = reader->read(buf);
    ASSERT_TRUE(n.has_value() && *n > 0);
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
  const std::size_t with_ahead = own_threads();
  EXPECT_GT(with_ahead, before);  // the read-ahead's thread
  auto waiting = std::async(std::launch::async, [&reader] {
    std::string got;
    std::byte more[4096];
    while (got.find("got:x") == std::string::npos) {
      auto n = reader->read(more);
      if (!n || *n == 0) break;
      got.append(reinterpret_cast<const char*>(more), *n);
    }
    return got;
  });
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  reader->set_read_ahead(false);
  // The waiting read's thread came, the read-ahead's goes.
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (own_threads() > with_ahead && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_LE(own_threads(), with_ahead);
  EXPECT_EQ(waiting.wait_for(0ms), std::future_status::timeout);
  const std::string_view line = "x\n";
  ASSERT_TRUE(writer->write(std::as_bytes(std::span(line.data(), line.size()))).has_value());
  ASSERT_EQ(waiting.wait_for(kDeadline), std::future_status::ready);
  EXPECT_NE(waiting.get().find("got:x"), std::string::npos);
  ASSERT_TRUE((*child)->kill().has_value());
}

TEST(QuorinPtyReadAheadTest, ReleasingTheTerminalEndsAReadWaitingForOutput) {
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
