// Watcher benchmark, one run, printed figures:
//   1. a burst of 50,000 file writes: changes per second recorded end to end (file written -> row
//      committed in file_events), against `inotifywait -m -r` merely printing the same events;
//   2. latency from one file write to the subscriber's "file-events-added" line (p50, p99), which
//      includes the 500 ms batching window by design.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "oxel_watcher/log.h"
#include "oxel_watcher/watcher.h"

using namespace vorlane::watcher;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kBurstFiles = 50000;
constexpr int kLatencySamples = 100;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

void write_burst(const fs::path& dir) {
  fs::create_directories(dir);
  for (int i = 0; i < kBurstFiles; ++i) std::ofstream(dir / ("f" + std::to_string(i) + ".txt")) << i;
}

// Seconds until every file of the burst has a committed row (or a rescan row covers them).
double watcher_burst(Runtime& rt, const fs::path& base, std::shared_ptr<ConsumerContext> ctx,
                     Connection& reader) {
  const fs::path burst = base / "w" / "burst";
  const std::string like = burst.native() + "/%";
  fs::create_directories(burst);
  std::this_thread::sleep_for(1500ms);  // the folder is watched before the burst
  const auto start = Clock::now();
  write_burst(burst);
  const double written = seconds_since(start);
  for (;;) {
    auto st = reader.prepare("SELECT COUNT(DISTINCT abs_path) FROM file_events WHERE abs_path LIKE ?1");
    (void)st->bind_all({like});
    std::int64_t n = (st && *st->step()) ? st->column_int64(0) : 0;
    auto rescans =
        reader.prepare("SELECT COUNT(*) FROM file_events WHERE abs_path = ?1 AND is_directory = 1");
    (void)rescans->bind_all({(base / "w").native()});
    const bool rescanned = rescans && *rescans->step() && rescans->column_int64(0) > 0;
    if (n >= kBurstFiles || rescanned) {
      if (rescanned)
        std::printf("  (the kernel queue overflowed: %lld rows, then a rescan row)\n",
                    static_cast<long long>(n));
      break;
    }
    if (seconds_since(start) > 300) {
      std::printf("  watcher: gave up after 300 s with %lld of %d rows\n", static_cast<long long>(n),
                  kBurstFiles);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  std::printf("  files written in %.3f s\n", written);
  (void)rt;
  (void)ctx;
  return seconds_since(start);
}

// Seconds until inotifywait has printed a creation line for every file of the burst.
double inotifywait_burst(Runtime& rt, const fs::path& base) {
  const fs::path root = base / "baseline";
  fs::create_directories(root / "burst");  // watched from the start, as for the watcher
  auto child =
      ChildProcess::spawn(rt.executor(), ChildCommand{"inotifywait",
                                                      {"-m", "-r", "-q", "-e", "create,modify,delete,move",
                                                       "--format", "%e %w%f", root.native()},
                                                      false});
  if (!child) {
    std::printf("  inotifywait could not be started: %s\n", child.error().chain().c_str());
    return -1;
  }
  auto out = child->take_stdout();
  std::this_thread::sleep_for(500ms);  // -q: no "Watches established." line; give it time to set up
  std::atomic<int> seen{0};
  std::atomic<bool> done{false};
  std::atomic<Clock::rep> last_line{0};
  std::thread reader([&] {
    const int fd = out->native_handle();
    std::string pending;
    char buf[1 << 16];
    std::set<std::string> created;
    while (!done) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      size_t i = 0;
      for (size_t j; (j = pending.find('\n', i)) != std::string::npos; i = j + 1) {
        const std::string_view line(pending.data() + i, j - i);
        if (line.starts_with("CREATE ")) created.emplace(line.substr(7));
      }
      pending.erase(0, i);
      seen = static_cast<int>(created.size());
      last_line = Clock::now().time_since_epoch().count();
    }
  });
  const auto start = Clock::now();
  write_burst(root / "burst");
  // Until every creation was printed, or nothing more came for 2 s (inotifywait drops what overflows).
  for (;;) {
    if (seen >= kBurstFiles) break;
    const auto quiet = Clock::now() - Clock::time_point(Clock::duration(last_line.load()));
    if (seconds_since(start) > 5 && quiet > 2s) break;
    std::this_thread::sleep_for(5ms);
  }
  const double elapsed =
      std::chrono::duration<double>(Clock::time_point(Clock::duration(last_line.load())) - start).count();
  if (seen < kBurstFiles)
    std::printf("  inotifywait: only %d of %d creations printed\n", seen.load(), kBurstFiles);
  done = true;
  child->kill();
  reader.join();
  return elapsed;
}

}  // namespace

int main() {
  std::random_device rd;
  const fs::path base = fs::temp_directory_path() / ("watcher-bench-" + std::to_string(rd()));
  fs::create_directories(base / "w");
  Runtime rt(0);
  install_log_file(base / "bench.log");  // keeps the figures readable

  auto pool = std::make_shared<asio::thread_pool>(1);
  auto ctx = std::make_shared<ConsumerContext>();
  auto conn = open_watcher_database(base / "db");
  if (!conn) return 1;
  ctx->database = std::make_shared<WatcherDatabase>(std::move(*conn));
  const std::vector<fs::path> roots = {base / "w"};
  ctx->policy_cache =
      asio::co_spawn(rt.context(),
                     build_corpus_policy_cache(roots, base / "stores/brantle", base / "stores/quisk", pool),
                     asio::use_future)
          .get();
  ctx->user_exclusions = std::make_shared<AsyncShared<UserExclusionList>>();
  ctx->data_root = base / "data";
  ctx->echo_map = std::make_shared<EchoMap>();
  ctx->notifications = std::make_shared<NotificationManager>();
  auto watcher = start_file_watcher(rt.executor(), roots, ctx);
  if (!watcher) return 1;
  auto reader = Connection::open(base / "db" / kWatcherDatabaseFile);

  // The subscriber reads its lines on its own thread and stamps them.
  asio::local::stream_protocol::socket ours(rt.context()), theirs(rt.context());
  asio::local::connect_pair(ours, theirs);
  auto slot = ctx->notifications->reserve_client();
  asio::co_spawn(rt.context(), ctx->notifications->add_client(std::move(*slot), std::move(ours)),
                 asio::use_future)
      .get();
  const int sub = theirs.release();
  std::mutex lines_mu;
  std::vector<std::pair<Clock::time_point, std::string>> lines;
  std::atomic<bool> stop{false};
  std::thread subscriber([&] {
    std::string pending;
    std::vector<char> buf(1 << 20);
    while (!stop) {
      pollfd p{sub, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::read(sub, buf.data(), buf.size());
      if (n <= 0) break;
      pending.append(buf.data(), static_cast<size_t>(n));
      size_t i = 0;
      for (size_t j; (j = pending.find('\n', i)) != std::string::npos; i = j + 1) {
        std::lock_guard lock(lines_mu);
        lines.emplace_back(Clock::now(), pending.substr(i, j - i));
      }
      pending.erase(0, i);
    }
  });

  std::printf("burst of %d file writes (creation + content)\n", kBurstFiles);
  const double watcher_s = watcher_burst(rt, base, ctx, *reader);
  std::printf("  watcher (write -> row committed): %.3f s, %.0f files/s\n", watcher_s,
              kBurstFiles / watcher_s);
  const double baseline_s = inotifywait_burst(rt, base);
  if (baseline_s > 0) {
    std::printf("  inotifywait -m -r (write -> line printed): %.3f s, %.0f files/s\n", baseline_s,
                kBurstFiles / baseline_s);
    std::printf("  ratio watcher/inotifywait throughput: %.2f\n", baseline_s / watcher_s);
  }

  std::this_thread::sleep_for(1500ms);  // let the burst's batches drain
  std::vector<double> latencies;
  for (int i = 0; i < kLatencySamples; ++i) {
    const fs::path file = base / "w" / ("single-" + std::to_string(i) + ".txt");
    const std::string needle = "\"abs_path\":\"" + file.native() + "\"";
    const auto t0 = Clock::now();
    std::ofstream(file) << i;
    bool got = false;
    while (!got && seconds_since(t0) < 10) {
      {
        std::lock_guard lock(lines_mu);
        for (const auto& [when, line] : lines) {
          if (when >= t0 && line.find(needle) != std::string::npos) {
            latencies.push_back(std::chrono::duration<double, std::milli>(when - t0).count());
            got = true;
            break;
          }
        }
      }
      if (!got) std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(rd() % 50));  // spread over the batch window
  }
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    const auto pct = [&](double q) { return latencies[static_cast<size_t>(q * (latencies.size() - 1))]; };
    std::printf(
        "single write -> subscriber line (%zu samples): p50 %.1f ms, p99 %.1f ms (500 ms batch window)\n",
        latencies.size(), pct(0.5), pct(0.99));
  }
  stop = true;
  subscriber.join();
  ::close(sub);
  watcher->reset();
  pool->join();
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
