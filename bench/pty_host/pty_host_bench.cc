// pty_host_bench: what the session host costs on top of a bare pseudo-terminal.
//
//   throughput  `cat` of a large file (200 MB, BENCH_MB to change) from the shell to one and to four
//               session-socket clients, against (a) a bare pseudo-terminal read loop and (b) the same cat in
//               a detached tmux session, timed to completion. Targets: one client >= 0.9 of the bare loop,
//               four >= 0.8, and ahead of tmux.
//   latency     added echo latency of one keystroke (p50, p99) through the session socket, against writing
//               to a bare pseudo-terminal and reading the echo back.
//   memory      the daemon's resident memory with 100 idle sessions.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_harness.h"
#include "vorlane/platform/local_socket.h"
#include "vorlane/platform/processes.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace e2e = vorlane::pty::e2e;
namespace platform = vorlane::platform;

namespace {

constexpr std::string_view kMarker = "BENCH-DONE-42";
constexpr std::string_view kCommandTail = "; echo BENCH-DONE-$((40+2))\r";

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string make_file(const e2e::TempDir& dir, std::size_t megabytes) {
  const std::string path = (dir.path() / "payload.txt").string();
  std::ofstream out(path, std::ios::binary);
  std::string line;
  for (int i = 0; i < 79; ++i) line.push_back(static_cast<char>('!' + (i * 7) % 90));
  line.push_back('\n');
  std::string block;
  while (block.size() < (1 << 20)) block += line;
  block.resize(1 << 20);
  for (std::size_t i = 0; i < megabytes; ++i)
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  return path;
}

// Bare loop: cat on a pseudo-terminal, read until the end of output.
double bare_cat(const std::string& file) {
  auto opened = quorin_pty::new_conpty_backend()->open_pty({50, 200, 0, 0});
  auto reader = opened->master->clone_reader();
  const auto t0 = Clock::now();
  auto cmd = quorin_pty::CmdBuilder::create("cat");
  cmd.arg(file);
  auto child = opened->slave->spawn(std::move(cmd));
  std::vector<std::byte> buf(65536);
  for (;;) {
    auto n = (*reader)->read(buf);
    if (!n || *n == 0) break;
  }
  const double s = seconds_since(t0);
  (void)(*child)->wait();
  return s;
}

// Reads a session socket until the marker passes; keeps only a tail.
class MarkerReader {
 public:
  explicit MarkerReader(platform::LocalConnection c) : conn_(std::move(c)) {}
  void start() {
    thread_ = std::thread([this] {
      std::vector<std::byte> buf(65536);
      std::string tail;
      for (;;) {
        auto n = conn_.read(buf);
        if (!n || *n == 0) return;
        tail.append(reinterpret_cast<const char*>(buf.data()), *n);
        if (tail.find(kMarker) != std::string::npos) {
          seen_ = true;
          seen_at_ = Clock::now();
          tail.clear();
        } else if (tail.size() > 64) {
          tail.erase(0, tail.size() - 64);
        }
      }
    });
  }
  void reset() { seen_ = false; }
  bool seen() const { return seen_; }
  Clock::time_point seen_at() const { return seen_at_; }
  platform::LocalConnection& conn() { return conn_; }
  ~MarkerReader() {
    conn_.shutdown();
    if (thread_.joinable()) thread_.join();
  }

 private:
  platform::LocalConnection conn_;
  std::thread thread_;
  std::atomic<bool> seen_{false};
  Clock::time_point seen_at_;
};

double daemon_cat(const std::string& file, int clients) {
  e2e::Daemon daemon;
  auto ctl = daemon.control();
  ctl->request(R"({"type":"create-session","sessionId":"b","shell":"/bin/sh","rows":50,"cols":200})");
  ctl->request(
      R"({"type":"acquire-writer","sessionId":"b","ownerId":"bench","expectedEpoch":0,"leaseMs":60000})");
  std::vector<std::unique_ptr<MarkerReader>> readers;
  for (int i = 0; i < clients; ++i) {
    auto c = platform::connect_local(daemon.session_socket("b"));
    readers.push_back(std::make_unique<MarkerReader>(std::move(*c)));
    readers.back()->start();
  }
  (void)readers[0]->conn().write_all(e2e::writer_prelude("bench", 1));
  // Wait for the prompt to settle.
  (void)readers[0]->conn().write_all(std::string("true") + std::string(kCommandTail));
  e2e::eventually([&] { return readers[0]->seen(); }, 10s);
  std::this_thread::sleep_for(200ms);
  for (auto& r : readers) r->reset();
  const auto t0 = Clock::now();
  (void)readers[0]->conn().write_all(fmt::format("cat {}{}", file, kCommandTail));
  e2e::eventually(
      [&] { return std::all_of(readers.begin(), readers.end(), [](const auto& r) { return r->seen(); }); },
      600s);
  Clock::time_point last = t0;
  for (auto& r : readers) last = std::max(last, r->seen_at());
  return std::chrono::duration<double>(last - t0).count();
}

std::optional<double> tmux_cat(const std::string& file, const std::filesystem::path& dir) {
  if (!platform::find_program_on_path("tmux")) return std::nullopt;
  const std::string sock = "vorlane-bench";
  const auto t0 = Clock::now();
  {
    e2e::ProgramRun start("tmux",
                          {"-L", sock, "-f", "/dev/null", "new-session", "-d", "-x", "200", "-y", "50",
                           fmt::format("cat {}; tmux -L {} wait-for -S bench-done", file, sock)},
                          {}, dir);
    if (!start.wait_exit(30s)) return std::nullopt;
    e2e::ProgramRun wait("tmux", {"-L", sock, "wait-for", "bench-done"}, {}, dir);
    if (!wait.wait_exit(600s)) return std::nullopt;
  }
  const double s = seconds_since(t0);
  e2e::ProgramRun kill("tmux", {"-L", sock, "kill-server"}, {}, dir);
  kill.wait_exit(10s);
  return s;
}

struct Percentiles {
  double p50_us;
  double p99_us;
};

Percentiles percentiles(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

Percentiles bare_echo(int samples) {
  auto opened = quorin_pty::new_conpty_backend()->open_pty({24, 80, 0, 0});
  auto reader = *opened->master->clone_reader();
  auto writer = *opened->master->take_writer();
  auto child = *opened->slave->spawn(quorin_pty::CmdBuilder::create("cat"));
  std::this_thread::sleep_for(200ms);
  std::vector<double> us;
  std::vector<std::byte> buf(4096);
  const std::byte key{'x'};
  for (int i = 0; i < samples; ++i) {
    const auto t0 = Clock::now();
    (void)writer->write(std::span(&key, 1));
    for (bool got = false; !got;) {
      auto n = reader->read(buf);
      if (!n || *n == 0) break;
      got = std::find(buf.begin(), buf.begin() + static_cast<long>(*n), key) !=
            buf.begin() + static_cast<long>(*n);
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (i % 64 == 63) (void)writer->write(std::as_bytes(std::span("\x15", 1)));  // keep the line short
  }
  (void)child->kill();
  return percentiles(us);
}

Percentiles daemon_echo(int samples) {
  e2e::Daemon daemon;
  auto ctl = daemon.control();
  ctl->request(R"({"type":"create-session","sessionId":"e","shell":"/bin/sh"})");
  ctl->request(
      R"({"type":"acquire-writer","sessionId":"e","ownerId":"bench","expectedEpoch":0,"leaseMs":60000})");
  auto conn = *platform::connect_local(daemon.session_socket("e"));
  (void)conn.write_all(e2e::writer_prelude("bench", 1) + "stty raw; exec cat\r");
  std::this_thread::sleep_for(500ms);
  std::vector<std::byte> buf(65536);
  (void)conn.read(buf);  // whatever came so far
  std::vector<double> us;
  for (int i = 0; i < samples; ++i) {
    const auto t0 = Clock::now();
    (void)conn.write_all(std::string_view("x"));
    for (bool got = false; !got;) {
      auto n = conn.read(buf);
      if (!n || *n == 0) break;
      const auto* begin = buf.data();
      got = std::find(begin, begin + *n, std::byte{'x'}) != begin + *n;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  conn.shutdown();
  return percentiles(us);
}

std::optional<long> daemon_rss_kib(int sessions) {
  e2e::Daemon daemon;
  auto ctl = daemon.control();
  for (int i = 0; i < sessions; ++i) {
    ctl->request(fmt::format(R"({{"type":"create-session","sessionId":"m{}","shell":"/bin/sh"}})", i));
  }
  std::this_thread::sleep_for(1s);
  std::ifstream status(fmt::format("/proc/{}/status", daemon.process().pid()));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return std::nullopt;
}

}  // namespace

int main() {
  const char* mb_env = std::getenv("BENCH_MB");
  const std::size_t mb = mb_env ? std::strtoul(mb_env, nullptr, 10) : 200;
  e2e::TempDir dir;
  const std::string file = make_file(dir, mb);
  fmt::print("pty_host_bench: cat of {} MB\n", mb);

  const double bare = bare_cat(file);
  const double one = daemon_cat(file, 1);
  const double four = daemon_cat(file, 4);
  const auto tmux = tmux_cat(file, dir.path());
  auto rate = [&](double s) { return static_cast<double>(mb) / s; };
  fmt::print("  bare pty read loop     {:8.3f} s  {:8.1f} MB/s\n", bare, rate(bare));
  fmt::print("  daemon, 1 client       {:8.3f} s  {:8.1f} MB/s  ratio {:.2f} (target >= 0.90)\n", one,
             rate(one), bare / one);
  fmt::print("  daemon, 4 clients      {:8.3f} s  {:8.1f} MB/s  ratio {:.2f} (target >= 0.80)\n", four,
             rate(four), bare / four);
  if (tmux) {
    fmt::print("  tmux (detached)        {:8.3f} s  {:8.1f} MB/s  daemon/tmux speed {:.2f} (target > 1)\n",
               *tmux, rate(*tmux), *tmux / one);
  } else {
    fmt::print("  tmux                   not found\n");
  }

  const Percentiles bare_lat = bare_echo(1000);
  const Percentiles daemon_lat = daemon_echo(1000);
  fmt::print("  echo latency bare      p50 {:7.1f} us  p99 {:7.1f} us\n", bare_lat.p50_us, bare_lat.p99_us);
  fmt::print("  echo latency daemon    p50 {:7.1f} us  p99 {:7.1f} us  added p50 {:.1f} us, p99 {:.1f} us\n",
             daemon_lat.p50_us, daemon_lat.p99_us, daemon_lat.p50_us - bare_lat.p50_us,
             daemon_lat.p99_us - bare_lat.p99_us);

  if (auto rss = daemon_rss_kib(100)) {
    fmt::print("  resident memory, 100 idle sessions: {} KiB ({:.1f} KiB per session)\n", *rss,
               static_cast<double>(*rss) / 100.0);
  }
  return 0;
}
