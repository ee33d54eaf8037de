// Throughput of the pseudo-console reader against a bare read(2) loop on an openpty master, same run.
//
// Both read the output of the same child (`head -c <bytes> /dev/zero`, 200 MB by default) through a
// pseudo-terminal with a 64 KiB buffer until end of output. Each variant runs several times, alternating;
// the best run of each is compared. Prints both rates in MB/s and reader/bare (target: at least 0.95).
// Usage: pty_reader_bench [bytes] [rounds]
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "quorin_pty/pty.h"

namespace {

constexpr std::size_t kDefaultBytes = 200'000'000;
constexpr int kDefaultRounds = 5;
constexpr std::size_t kBufferBytes = 65536;

struct Run {
  std::size_t bytes = 0;
  double seconds = 0;
  double rate() const { return seconds > 0 ? static_cast<double>(bytes) / seconds : 0; }
};

std::string command_for(std::size_t bytes) {
  return "head -c " + std::to_string(bytes) + " /dev/zero";
}

Run bare_loop(std::size_t bytes) {
  int master = -1, slave = -1;
  winsize ws{24, 80, 0, 0};
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
    std::perror("openpty");
    std::exit(1);
  }
  std::string cmd = command_for(bytes);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(master);
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    if (slave > 2) ::close(slave);
    ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(slave);
  std::vector<char> buf(kBufferBytes);
  Run run;
  while (true) {
    ssize_t n = ::read(master, buf.data(), buf.size());
    if (n > 0) {
      run.bytes += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // 0 or EIO: end of output
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::waitpid(pid, nullptr, 0);
  ::close(master);
  return run;
}

Run pty_reader(std::size_t bytes) {
  auto opened = quorin_pty::new_conpty_backend()->open_pty({24, 80, 0, 0});
  if (!opened) {
    std::fprintf(stderr, "open_pty: %s\n", opened.error().text.c_str());
    std::exit(1);
  }
  auto start = std::chrono::steady_clock::now();
  quorin_pty::CmdBuilder cmd = quorin_pty::CmdBuilder::create("/bin/sh");
  cmd.args({"-c", command_for(bytes)});
  auto child = opened->slave->spawn(std::move(cmd));
  if (!child) {
    std::fprintf(stderr, "spawn: %s\n", child.error().text.c_str());
    std::exit(1);
  }
  auto reader = opened->master->clone_reader();
  std::vector<std::byte> buf(kBufferBytes);
  Run run;
  while (true) {
    auto n = (*reader)->read(buf);
    if (!n || *n == 0) break;
    run.bytes += *n;
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  (void)(*child)->wait();
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t bytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : kDefaultBytes;
  int rounds = argc > 2 ? std::atoi(argv[2]) : kDefaultRounds;
  Run best_bare, best_reader;
  for (int i = 0; i < rounds; ++i) {
    Run b = bare_loop(bytes);
    Run r = pty_reader(bytes);
    if (b.rate() > best_bare.rate()) best_bare = b;
    if (r.rate() > best_reader.rate()) best_reader = r;
  }
  const double mb = 1e6;
  std::printf("bare read(2) loop    : %8.1f MB/s (%zu bytes in %.3f s)\n", best_bare.rate() / mb,
              best_bare.bytes, best_bare.seconds);
  std::printf("pseudo-console reader: %8.1f MB/s (%zu bytes in %.3f s)\n", best_reader.rate() / mb,
              best_reader.bytes, best_reader.seconds);
  double ratio = best_bare.rate() > 0 ? best_reader.rate() / best_bare.rate() : 0;
  std::printf("ratio reader/bare    : %8.3f (target >= 0.95)\n", ratio);
  return 0;
}
