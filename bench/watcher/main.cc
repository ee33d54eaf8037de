// Watcher benchmark, one run, printed figures:
//   1. a burst of 50,000 file writes recorded by the watcher and, at the same time over the same folder, by
//      `inotifywait -m -r`: when the last row is committed in file_events against when inotifywait printed
//      its last line, the lag between the two and their ratio, and the files left without a row;
//   2. latency from one file write to the subscriber's "file-events-added" line (p50, p99), which
//      includes the 500 ms batching window by design;
//   3. a folder of 30,000 files renamed while files are written elsewhere one after the other: how long
//      the rename's rows took, and how long a file written meanwhile waited for its row (p50, longest).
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
#include <optional>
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
constexpr int kRenamedFiles = 30000;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

void write_burst(const fs::path& dir) {
  fs::create_directories(dir);
  for (int i = 0; i < kBurstFiles; ++i) std::ofstream(dir / ("f" + std::to_string(i) + ".txt")) << i;
}

// Prints the last creation or change of the burst as inotifywait reports it, watching the same folder
// (-m -r), on its own reader thread.
class InotifywaitBaseline {
 public:
  InotifywaitBaseline(Runtime& rt, const fs::path& root, const fs::path& burst)
      : burst_prefix_(burst.native() + "/") {
    auto child =
        ChildProcess::spawn(rt.executor(), ChildCommand{"inotifywait",
                                                        {"-m", "-r", "-q", "-e", "create,modify,delete,move",
                                                         "--format", "%e %w%f", root.native()},
                                                        false,
                                                        {}});
    if (!child) {
      std::printf("  inotifywait could not be started: %s\n", child.error().chain().c_str());
      return;
    }
    child_.emplace(std::move(*child));
    out_ = child_->take_stdout();
    reader_ = std::thread([this] { read_lines(); });
  }
  ~InotifywaitBaseline() {
    done_ = true;
    if (child_) child_->kill();
    if (reader_.joinable()) reader_.join();
  }
  bool running() const { return child_.has_value(); }
  int created() const { return created_.load(); }
  // When the last line about the burst was printed.
  Clock::time_point last_line() const { return Clock::time_point(Clock::duration(last_line_.load())); }

 private:
  void read_lines() {
    const int fd = out_->native_handle();
    std::string pending;
    std::vector<char> buf(1 << 16);
    std::set<std::string> created;
    while (!done_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      pending.append(buf.data(), static_cast<size_t>(n));
      size_t i = 0;
      bool burst_line = false;
      for (size_t j; (j = pending.find('\n', i)) != std::string::npos; i = j + 1) {
        const std::string_view line(pending.data() + i, j - i);
        const auto space = line.find(' ');
        if (space == std::string_view::npos) continue;
        const std::string_view path = line.substr(space + 1);
        if (!path.starts_with(burst_prefix_)) continue;
        burst_line = true;
        if (line.starts_with("CREATE ")) created.emplace(path);
      }
      pending.erase(0, i);
      if (burst_line) {
        created_ = static_cast<int>(created.size());
        last_line_ = Clock::now().time_since_epoch().count();
      }
    }
  }

  std::string burst_prefix_;
  std::optional<ChildProcess> child_;
  std::optional<asio::posix::stream_descriptor> out_;
  std::thread reader_;
  std::atomic<bool> done_{false};
  std::atomic<int> created_{0};
  std::atomic<Clock::rep> last_line_{0};
};

std::int64_t count_rows(Connection& reader, const std::string& sql, const std::string& arg) {
  auto st = reader.prepare(sql);
  if (!st || !st->bind_all({arg})) return 0;
  auto row = st->step();
  return row && *row ? st->column_int64(0) : 0;
}

// The burst, recorded by the watcher and by inotifywait at the same time. Prints both completion times,
// the watcher's lag behind inotifywait's last line, their ratio, and how many files have no row.
void burst_figures(Runtime& rt, const fs::path& base, Connection& reader) {
  const fs::path root = base / "w";
  const fs::path burst = root / "burst";
  fs::create_directories(burst);
  InotifywaitBaseline baseline(rt, root, burst);
  std::this_thread::sleep_for(1500ms);  // the folder is watched by both before the burst
  const auto start = Clock::now();
  write_burst(burst);
  const double written = seconds_since(start);
  // Persistence is ordered and one transaction per batch: once the last file's content change is
  // committed, so is everything before it (counted below).
  const std::string last_file = (burst / ("f" + std::to_string(kBurstFiles - 1) + ".txt")).native();
  std::optional<Clock::time_point> committed;
  bool rescanned = false;
  while (seconds_since(start) < 300) {
    if (count_rows(reader, "SELECT COUNT(*) FROM file_events WHERE abs_path = ?1 AND event_type = 'change'",
                   last_file) > 0) {
      committed = Clock::now();
      break;
    }
    if (count_rows(reader, "SELECT COUNT(*) FROM file_events WHERE abs_path = ?1 AND is_directory = 1",
                   root.native()) > 0) {
      rescanned = true;
      committed = Clock::now();
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  // inotifywait's last line: nothing more about the burst for 1 s.
  while (baseline.running() && Clock::now() - baseline.last_line() < 1s) std::this_thread::sleep_for(10ms);
  const std::int64_t recorded =
      count_rows(reader, "SELECT COUNT(DISTINCT abs_path) FROM file_events WHERE abs_path LIKE ?1",
                 burst.native() + "/%");

  std::printf("  files written in %.3f s\n", written);
  if (!committed) {
    std::printf("  watcher: gave up after 300 s with %lld of %d files recorded\n",
                static_cast<long long>(recorded), kBurstFiles);
    return;
  }
  const double watcher_s = std::chrono::duration<double>(*committed - start).count();
  std::printf("  watcher (write -> all rows committed): %.3f s, %.0f files/s; files without a row: %lld%s\n",
              watcher_s, kBurstFiles / watcher_s, static_cast<long long>(kBurstFiles - recorded),
              rescanned ? " (the kernel queue overflowed: a rescan row covers the rest)" : "");
  if (!baseline.running()) return;
  const double baseline_s = std::chrono::duration<double>(baseline.last_line() - start).count();
  std::printf("  inotifywait -m -r (write -> last line printed): %.3f s; creations printed: %d of %d\n",
              baseline_s, baseline.created(), kBurstFiles);
  std::printf("  watcher lag behind inotifywait: %.3f s (target <= 1.000 s)\n", watcher_s - baseline_s);
  std::printf("  ratio of completion times watcher/inotifywait: %.2f\n", watcher_s / baseline_s);
}

// A folder of kRenamedFiles files moved into the watched folder, then renamed there while files are
// written elsewhere, each once the row of the one before is there. Prints how long the rename's rows took
// and how long each file written meanwhile waited for its row.
void rename_figures(const fs::path& base, const fs::path& database) {
  const fs::path root = base / "w";
  const fs::path outside = base / "big";
  fs::create_directories(outside);
  for (int i = 0; i < kRenamedFiles; ++i) std::ofstream(outside / ("f" + std::to_string(i))) << "x";
  auto reader = Connection::open(database);
  if (!reader) return;
  const auto rows_below = [&](const fs::path& dir, const char* type) {
    auto st = reader->prepare(
        "SELECT COUNT(*) FROM file_events WHERE event_type = ?1 AND abs_path >= ?2 AND abs_path < ?3");
    if (!st || !st->bind_all({std::string(type), dir.native() + "/", dir.native() + "0"})) return 0ll;
    auto row = st->step();
    return row && *row ? static_cast<long long>(st->column_int64(0)) : 0ll;
  };
  const auto wait_until = [](const auto& done) {
    const auto start = Clock::now();
    while (!done() && seconds_since(start) < 300) std::this_thread::sleep_for(5ms);
    return done();
  };
  fs::rename(outside, root / "big");
  if (!wait_until([&] { return rows_below(root / "big", "create") >= kRenamedFiles; })) {
    std::printf("  the folder's rows did not come within 300 s\n");
    return;
  }
  const fs::path elsewhere = root / "elsewhere";
  fs::create_directories(elsewhere);
  std::atomic<bool> stop{false};
  std::vector<double> waits;
  std::thread writer([&] {
    auto own = Connection::open(database);
    if (!own) return;
    auto st = own->prepare("SELECT COUNT(*) FROM file_events WHERE abs_path = ?1");
    if (!st) return;
    for (int i = 0; !stop.load(); ++i) {
      const fs::path file = elsewhere / ("tick" + std::to_string(i));
      const auto t0 = Clock::now();
      std::ofstream(file) << i;
      for (bool there = false; !there && seconds_since(t0) < 60;) {
        (void)st->bind_all({file.native()});
        there = st->step().value_or(false) && st->column_int64(0) > 0;
        (void)st->reset();
        if (!there) std::this_thread::sleep_for(1ms);
      }
      waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  });
  std::this_thread::sleep_for(1s);
  const auto renamed_at = Clock::now();
  fs::rename(root / "big", root / "big2");
  const bool done = wait_until([&] {
    return rows_below(root / "big2", "create") >= kRenamedFiles &&
           rows_below(root / "big", "unlink") >= kRenamedFiles;
  });
  const double rename_s = seconds_since(renamed_at);
  std::this_thread::sleep_for(1s);
  stop = true;
  writer.join();
  std::sort(waits.begin(), waits.end());
  if (!done || waits.empty()) {
    std::printf("  the rename's rows did not come within 300 s\n");
    return;
  }
  std::printf("  rename -> all %d rows below both names: %.3f s\n", 2 * kRenamedFiles, rename_s);
  std::printf(
      "  file written meanwhile -> its row (%zu files): p50 %.1f ms, longest %.1f ms (500 ms batch "
      "window)\n",
      waits.size(), waits[waits.size() / 2], waits.back());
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
  burst_figures(rt, base, *reader);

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
  std::printf("rename of a folder of %d files, files written elsewhere meanwhile\n", kRenamedFiles);
  rename_figures(base, base / "db" / kWatcherDatabaseFile);

  stop = true;
  subscriber.join();
  ::close(sub);
  watcher->reset();
  pool->join();
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
