// The log sink: whole lines in the order handed in, written by its own thread, so a stalled stream holds
// nobody up until the pending bound.
#include "pty_host/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vorlane::pty {
namespace {

using namespace std::chrono_literals;

std::string read_stream(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string text;
  char buf[65536];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) text.append(buf, n);
  return text;
}

TEST(LogSink, LinesFromManyThreadsArriveWholeAndInEachThreadsOrder) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  constexpr int kThreads = 8;
  constexpr int kLines = 3000;
  {
    LogSink sink(file);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&sink, t] {
        for (int i = 0; i < kLines; ++i)
          sink.write_line("thread " + std::to_string(t) + " line " + std::to_string(i));
      });
    }
    for (auto& th : threads) th.join();
    sink.flush();
    // Flushed means written: the file holds every line before the sink ends.
    std::istringstream lines(read_stream(file));
    std::vector<int> next(kThreads, 0);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
      int t = -1, i = -1;
      ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d", &t, &i), 2) << line;
      ASSERT_EQ(line, "thread " + std::to_string(t) + " line " + std::to_string(i));
      ASSERT_EQ(i, next[t]) << "thread " << t;
      ++next[t];
      ++count;
    }
    EXPECT_EQ(count, kThreads * kLines);
  }
  std::fclose(file);
}

TEST(LogSink, EndingTheSinkWritesWhatIsPending) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  {
    LogSink sink(file);
    for (int i = 0; i < 100; ++i) sink.write_line("📤 PTY read 4096 bytes for session: s");
  }
  const std::string text = read_stream(file);
  EXPECT_EQ(text.size(), 100 * std::string("📤 PTY read 4096 bytes for session: s\n").size());
  std::fclose(file);
}

TEST(LogSink, AStalledStreamDoesNotHoldUpTheCallerBelowTheBound) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::FILE* out = ::fdopen(fds[1], "w");
  ASSERT_NE(out, nullptr);
  std::setvbuf(out, nullptr, _IONBF, 0);
  const std::string line(99, 'x');
  // Four times what the pipe holds (nobody reads it yet), well below the pending bound.
  constexpr int kLines = 4 * 65536 / 100;
  static_assert(kLines * 100 < LogSink::kMaxPendingBytes / 2);
  auto sink = std::make_unique<LogSink>(out);
  auto logged = std::async(std::launch::async, [&] {
    for (int i = 0; i < kLines; ++i) sink->write_line(line);
  });
  EXPECT_EQ(logged.wait_for(5s), std::future_status::ready) << "a caller waited on the stalled stream";
  std::string got;
  auto drained = std::async(std::launch::async, [&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  });
  sink->flush();
  sink.reset();
  std::fclose(out);
  ASSERT_EQ(drained.wait_for(5s), std::future_status::ready);
  ::close(fds[0]);
  EXPECT_EQ(got.size(), static_cast<std::size_t>(kLines) * 100);
  EXPECT_EQ(got.find_first_not_of("x\n"), std::string::npos);
}

}  // namespace
}  // namespace vorlane::pty
