#include "pty_host/daemon.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "pty_host/activity_shadow.h"
#include "pty_host/child_registry.h"
#include "pty_host/control_slots.h"
#include "pty_host/dispatcher.h"
#include "pty_host/log.h"
#include "pty_host/session_create.h"
#include "pty_host/session_end.h"
#include "pty_host/session_threads.h"
#include "pty_host/session_trace.h"
#include "pty_host/utf8.h"
#include "pty_protocol/exact_operation.h"
#include "pty_protocol/response.h"
#include "vorlane/json/text.h"
#include "vorlane/platform/console.h"
#include "vorlane/platform/lingering_close.h"
#include "vorlane/platform/local_socket.h"
#include "vorlane/platform/pipe_name.h"
#include "vorlane/platform/process_tree.h"
#include "vorlane/platform/processes.h"
#include "vorlane/platform/termination_signals.h"
#include "vorlane/platform/thread_start.h"

namespace vorlane::pty {

const char* const kUsageText =
    "vorlane-pty-daemon 0.2.17\n"
    "\n"
    "PTY daemon for Vorlane terminal sessions.\n"
    "\n"
    "USAGE:\n"
    "  vorlane-pty-daemon [OPTIONS]\n"
    "\n"
    "OPTIONS:\n"
    "  -h, --help       Print help\n"
    "  -V, --version    Print version\n"
    "\n"
    "Running without options starts the daemon and binds its control socket.\n";

namespace {

constexpr std::string_view kVersionLine = "vorlane-pty-daemon 0.2.17";
constexpr std::size_t kReadChunk = 8192;
constexpr auto kShutdownPoll = std::chrono::milliseconds(100);
constexpr auto kReaperInterval = std::chrono::seconds(2);
constexpr auto kListenerStopLimit = std::chrono::seconds(1);
// Bytes held for partly read control lines, across every connection.
constexpr std::size_t kMaxHeldControlBytes = 64 * 1024 * 1024;
// Bytes of a partial line each connection may hold outside the shared budget: ordinary requests always
// fit, so connections that hoard the budget cannot lock the others out. With at most
// kMaxControlConnections connections, the allowances come to 16 MiB at most.
constexpr std::size_t kConnectionLineAllowance = 64 * 1024;
// Stack of the control connection threads and the daemon's service threads: session creation with its
// trace store runs on them; that needs far less than a default stack, and a burst of clients under an
// address-space limit should not run out of room for threads.
constexpr std::size_t kControlThreadStackBytes = 1024 * 1024;
// At shutdown: how long observers may take to receive what is queued for them, and to finish the frame
// in progress after that.
constexpr auto kObserverDrainLimit = std::chrono::milliseconds(500);
constexpr auto kObserverEndLimit = std::chrono::milliseconds(1500);
// A refused control connection is kept open for reading this long (or until its client closes it), so a
// client that sends its request before it reads still reads the refusal; at most this many at once.
constexpr auto kRefusalLinger = std::chrono::seconds(2);
constexpr std::size_t kMaxLingeringRefusals = 256;

// A count shared by every control connection that never goes past its bound: the bytes held for partial
// lines beyond each connection's allowance (at most kMaxHeldControlBytes).
class BoundedCount {
 public:
  explicit BoundedCount(std::size_t bound) : bound_(bound) {}
  bool take(std::size_t n = 1) {
    if (held_.fetch_add(n) + n <= bound_) return true;
    held_.fetch_sub(n);
    return false;
  }
  void give(std::size_t n = 1) { held_.fetch_sub(n); }

 private:
  const std::size_t bound_;
  std::atomic<std::size_t> held_{0};
};

// A reply line that carries only `text` as its error.
std::string error_line(const std::string& text) {
  DaemonResponse reply;
  reply.error = text;
  return serialize_response(reply) + "\n";
}

std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Reads newline-terminated lines of at most kMaxControlLineBytes. The bytes it holds beyond
// kConnectionLineAllowance count against the budget shared by every connection: a line that does not fit
// is too long, and one that would go past the spent budget is refused. `received` is called whenever bytes
// arrive.
class LineReader {
 public:
  LineReader(platform::LocalConnection& connection, BoundedCount& budget, std::function<void()> received)
      : connection_(connection), budget_(budget), received_(std::move(received)) {}
  ~LineReader() { budget_.give(charged_); }

  enum class Status { kLine, kEnd, kError, kTooLong, kBudgetSpent };
  Status next(std::string& line, std::string& error) {
    for (;;) {
      const std::size_t nl = buffer_.find('\n', scanned_);
      if (nl != std::string::npos) {
        line.assign(buffer_, 0, nl + 1);
        buffer_.erase(0, nl + 1);
        settle_charge();
        scanned_ = 0;
        return Status::kLine;
      }
      scanned_ = buffer_.size();
      if (buffer_.size() > kMaxControlLineBytes) return Status::kTooLong;
      if (eof_) {
        if (buffer_.empty()) return Status::kEnd;
        line = std::move(buffer_);
        buffer_.clear();
        settle_charge();
        scanned_ = 0;
        return Status::kLine;
      }
      char chunk[kReadChunk];
      auto n = connection_.read(std::as_writable_bytes(std::span(chunk)));
      if (!n) {
        error = n.error().message();
        return Status::kError;
      }
      if (*n == 0) {
        eof_ = true;
        continue;
      }
      received_();
      const std::size_t over = over_allowance(buffer_.size() + *n);
      if (over > charged_) {
        if (!budget_.take(over - charged_)) return Status::kBudgetSpent;
        charged_ = over;
      }
      buffer_.append(chunk, *n);
    }
  }

 private:
  static std::size_t over_allowance(std::size_t held) {
    return held > kConnectionLineAllowance ? held - kConnectionLineAllowance : 0;
  }
  // Gives back what the buffer no longer holds beyond the allowance.
  void settle_charge() {
    const std::size_t over = over_allowance(buffer_.size());
    budget_.give(charged_ - over);
    charged_ = over;
  }

  platform::LocalConnection& connection_;
  BoundedCount& budget_;
  std::function<void()> received_;
  std::string buffer_;
  std::size_t scanned_ = 0;
  std::size_t charged_ = 0;  // bytes of `buffer_` counted against the shared budget
  bool eof_ = false;
};

void serve_control_client(std::shared_ptr<platform::LocalConnection> connection, DaemonShared& shared,
                          BoundedCount& budget, ControlSlots& slots, ControlSlots::Id slot) {
  auto stream = std::make_shared<ControlConnection>(connection);
  stream->on_stream_start(
      [&slots, slot](std::shared_ptr<std::atomic<bool>> cut) { slots.begin_stream(slot, std::move(cut)); });
  LineReader reader(*connection, budget, [&slots, slot] { slots.received(slot); });
  std::string line;
  std::string error;
  for (;;) {
    const LineReader::Status status = reader.next(line, error);
    if (status == LineReader::Status::kEnd) break;
    if (status == LineReader::Status::kError) {
      log_line(fmt::format("❌ Read error: {}", error));
      break;
    }
    if (status == LineReader::Status::kTooLong || status == LineReader::Status::kBudgetSpent) {
      const std::string text =
          status == LineReader::Status::kTooLong
              ? fmt::format("Request line exceeds {} bytes", kMaxControlLineBytes)
              : fmt::format("Request line refused: unfinished request lines on all connections hold {} bytes",
                            kMaxHeldControlBytes);
      log_line(fmt::format("❌ Read error: {}", text));
      DaemonResponse reply;
      reply.error = text;
      (void)stream->write_response_line(reply);
      break;
    }
    if (!json::is_valid_utf8(line)) {
      log_line("❌ Read error: stream did not contain valid UTF-8");
      break;
    }
    // A connection let go while it was idle drops what it sent since: it has been told why.
    if (!slots.begin_request(slot)) break;
    debug_line(fmt::format("📥 Received: {}", json::trim_white_space(line)));
    std::optional<DaemonResponse> reply = handle_request(line, shared, stream);
    // Without a reply the dispatcher answered itself (a trace stream served to its end, a subscription,
    // a failure): only a subscription makes the connection carry pushed lines from now on.
    if (!reply) {
      slots.end_request(slot, stream->subscribed());
      continue;
    }
    const std::string text = serialize_response(*reply);
    debug_line(fmt::format("📤 Sending: {}", text));
    // The request is done once its reply is made: a client that reads it finds its connection idle.
    slots.end_request(slot, stream->subscribed());
    if (!stream->send_line(text + "\n")) break;
  }
  connection->shutdown();
}

// Removes the socket at `path`; anything else carrying the name is left alone.
void remove_socket_file(const std::filesystem::path& path, std::string_view what) {
  std::error_code ec;
  if (!std::filesystem::is_socket(std::filesystem::symlink_status(path, ec))) return;
  if (std::filesystem::remove(path, ec)) debug_line(fmt::format("🧹 Removed {}: {}", what, path.string()));
}

// This instance's file, which tells a later start that its processes are not left over: looked at on each
// reaper tick and made again when someone removed or replaced it, removed at a clean end.
class InstanceFile {
 public:
  explicit InstanceFile(std::optional<platform::LiveInstance> live) : live_(std::move(live)) {}

  void look() {
    std::lock_guard lock(mu_);
    if (!live_ || ended_) return;
    const auto kept = live_->keep();
    if (kept && *kept)
      log_line(fmt::format("🧹 Made this daemon's instance file again: {}", live_->path().string()));
    // Said once for a run of failures, not on every tick.
    if (!kept && !failing_)
      log_line(
          fmt::format("⚠️ Could not make this daemon's instance file again ({}): a daemon started after "
                      "it killed leaves what it left alone",
                      kept.error().message()));
    failing_ = !kept;
  }

  void end_cleanly() {
    std::lock_guard lock(mu_);
    if (live_) live_->end_cleanly();
    ended_ = true;
  }

 private:
  std::mutex mu_;
  std::optional<platform::LiveInstance> live_;
  bool ended_ = false;
  bool failing_ = false;
};

// Ends every session's process tree, then lets the accept loop go. Gives the exit status.
int shutdown_watcher(DaemonShared& shared, const std::string& control_name, platform::LocalServer& server,
                     InstanceFile& live) {
  while (!shared.shutdown.load() && !platform::termination_requested())
    std::this_thread::sleep_for(kShutdownPoll);
  shared.shutdown.store(true);
  debug_line("🛑 Shutdown signal received, reaping sessions...");
  std::vector<SessionPtr> sessions;
  {
    auto reg = shared.registry.lock();
    for (auto& [id, session] : reg.sessions) sessions.push_back(std::move(session));
    reg.sessions.clear();
  }
  for (auto& session : sessions) session->signal_stop();
  bool failed = false;
  for (auto& session : sessions) {
    if (auto terminated = terminate_process_tree(*session); !terminated) {
      log_line(fmt::format("❌ Failed to terminate PTY process tree during shutdown for {}: {}", session->id,
                           terminated.error()));
      failed = true;
    }
    session->listener.reset();
    if (session->listener_done.valid()) (void)session->listener_done.wait_for(kListenerStopLimit);
    remove_socket_file(session->socket_path, "session socket");
  }
  // Each activity log reads the end of its session's output, as when the session is removed: a tool call
  // whose header row was still being drawn is stored before the process ends. Within its own 2 s, while
  // the traces are finalised within theirs.
  std::vector<SessionShadow> shadows;
  for (const SessionPtr& session : sessions) shadows.push_back({session->pty_log_shadow.get(), session->id});
  std::thread shadows_end;
  try {
    shadows_end = std::thread([&shadows] { finalize_pty_log_shadows(shadows); });
  } catch (const std::system_error&) {
    finalize_pty_log_shadows(shadows);  // no thread to be had: one after the other
  }
  end_session_traces_at_shutdown(sessions);
  if (shadows_end.joinable()) shadows_end.join();
  // Observers get what is queued for them, then each stream ends after the frame in progress and its
  // connection is closed: a lagging observer never sees a frame cut short by the daemon's end.
  shared.observer_streams.end_all(kObserverDrainLimit, kObserverEndLimit);
  remove_socket_file(control_name, "control socket");
  // Nothing of this daemon's is left for a later start to end; a tree that could not be ended is.
  if (!failed) live.end_cleanly();
  debug_line("✅ Session process and socket cleanup complete");
  sessions.clear();
  server.wake();
  return failed ? 1 : 0;
}

[[noreturn]] void reaper_loop(DaemonShared& shared, InstanceFile& instance) {
  for (;;) {
    std::this_thread::sleep_for(kReaperInterval);
    reap_exited_sessions(shared.registry, shared.hub);
    instance.look();
  }
}

// "A", "A and B", "A, B and C".
std::string listed(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += names[i];
  }
  return text;
}

// Says which signals end the daemon in order, and which it was started with ignored (they stay so).
void log_termination_signals() {
  const platform::TerminationSignals signals = platform::termination_signals();
  std::string line;
  if (signals.watched.empty()) {
    line = "⚠️ No signal ends the daemon as a shutdown request does";
  } else {
    line = fmt::format("🛑 {} {} the daemon as a shutdown request does", listed(signals.watched),
                       signals.watched.size() == 1 ? "ends" : "end");
  }
  if (!signals.ignored.empty()) {
    const bool one = signals.ignored.size() == 1;
    line += fmt::format("; {} {} ignored when it started and {} ignored", listed(signals.ignored),
                        one ? "was" : "were", one ? "stays" : "stay");
  }
  log_line(line);
}

int run_pty_daemon() {
  const std::optional<std::string> debug = env_utf8("VORLANE_PTY_DEBUG");
  set_debug_enabled(debug && (*debug == "1" || ascii_lower(*debug) == "true"));
  if (debug_enabled()) log_line("🔧 PTY Daemon debug mode enabled");
  platform::set_console_utf8();
  log_line("✅ Windows console code page set to UTF-8 (65001)");
  debug_line("🚀 PTY daemon starting");
  log_line(fmt::format("[daemon] protocol {} capabilities: {} {} {} {} {}", kProtocolVersion,
                       kDaemonCapabilities[0], kDaemonCapabilities[1], kDaemonCapabilities[2],
                       kDaemonCapabilities[3], kDaemonCapabilities[4]));
  std::optional<std::string> app = env_utf8("VORLANE_APP_ID");
  if (!app) {
    debug_line("⚠️ VORLANE_APP_ID not set, using 'default'");
    app = "default";
  }
  debug_line(fmt::format("🏷️  App ID: {}", *app));
  set_app_id(*app);
  const std::optional<std::string> ime = env_utf8("VORLANE_IME_SWITCH");
  set_ime_switch_enabled(ime && ascii_lower(*ime) == "on");
  debug_line(fmt::format("🔤 IME auto-switch: {}", ime_switch_enabled() ? "enabled" : "disabled"));

  const std::string control_name =
      fmt::format("vorlane-daemon-control-{}-{}", *app, platform::current_process_id());
  debug_line(fmt::format("📁 Socket name: {}", control_name));
  platform::LocalServerOptions server_options;
  server_options.log = [](std::string_view line) { log_line(line); };
  auto server =
      platform::LocalServer::listen(platform::socket_path_for_pipe(control_name), std::move(server_options));
  if (!server) {
    log_line(fmt::format("❌ Failed to bind control socket {}: {}", control_name, server.error().message()));
    return 1;
  }
  debug_line(fmt::format("✅ Control socket bound: {}", server->path().string()));
  // Descendants that leave a session's tree are re-parented here, so the reaper can collect them.
  if (auto subreaper = platform::become_child_subreaper(); !subreaper) {
    log_line(fmt::format("⚠️ Could not become a child subreaper: {}", subreaper.error().message()));
  }
  // Lives until the process ends, as the threads that use it do.
  auto* live = new InstanceFile(end_processes_left_by_earlier_daemon(*app));
  log_process_keeper();
  // Each session holds a few descriptors: the daemon takes all it may have (its shells get the original).
  platform::raise_open_file_limit();

  // Shared state lives until the process ends; detached threads may still hold it then.
  auto* shared = new DaemonShared();
  auto* budget = new BoundedCount(kMaxHeldControlBytes);
  const std::string too_many =
      fmt::format("Too many connections: the daemon serves at most {} control connections at once",
                  kMaxControlConnections);
  auto* slots = new ControlSlots(
      kMaxControlConnections,
      {.idle = error_line(
           fmt::format("Idle connection closed: the daemon serves at most {} control connections at once",
                       kMaxControlConnections)),
       .other = error_line(too_many)});
  auto* refusals = new platform::LingeringCloser(kRefusalLinger, kMaxLingeringRefusals);
  log_termination_signals();
  std::packaged_task<int()> watcher([shared, control_name, &server, live] {
    return shutdown_watcher(*shared, control_name, *server, *live);
  });
  std::future<int> exit_status = watcher.get_future();
  std::move_only_function<void()> watcher_body = std::move(watcher);
  std::move_only_function<void()> reaper_body = [shared, live] { reaper_loop(*shared, *live); };
  for (auto* body : {&watcher_body, &reaper_body}) {
    if (auto started = platform::start_detached_thread(kControlThreadStackBytes, std::move(*body));
        !started) {
      log_line(fmt::format("❌ Failed to start the daemon's threads: {}", started.error().message()));
      return 1;
    }
  }
  log_line(fmt::format("✅ Daemon ready, accepting connections on {}", control_name));

  bool out_of_resources = false;  // in a burst of accept failures for want of descriptors or memory
  bool at_bound = false;          // in a burst of connections refused past the bound
  for (;;) {
    if (shared->shutdown.load()) {
      debug_line("🛑 Shutdown flag set, exiting accept loop");
      break;
    }
    auto accepted = server->accept();
    if (!accepted) {
      if (shared->shutdown.load()) {
        debug_line("🛑 Shutdown during connection accept");
        break;
      }
      const bool exhausted = platform::is_out_of_resources(accepted.error());
      if (!exhausted || !out_of_resources)
        log_line(fmt::format("❌ Connection error: {}", accepted.error().message()));
      out_of_resources = exhausted;
      if (exhausted) std::this_thread::sleep_for(platform::kAcceptBackoff);
      continue;
    }
    out_of_resources = false;
    if (!accepted->has_value()) break;
    auto connection = std::make_shared<platform::LocalConnection>(std::move(**accepted));
    // Connections are shared by the processes that made them; one whose maker is unknown counts as
    // made by process 0.
    const std::optional<ControlSlots::Id> slot =
        slots->admit(connection, platform::peer_process_id(connection->fd()).value_or(0));
    if (!slot) {
      if (!at_bound) log_line(fmt::format("❌ Connection refused: {}", too_many));
      at_bound = true;
      refusals->refuse(std::move(*connection), error_line(too_many));
      continue;
    }
    at_bound = false;
    if (auto started = platform::start_detached_thread(kControlThreadStackBytes,
                                                       [connection, shared, budget, slots, id = *slot] {
                                                         serve_control_client(connection, *shared, *budget,
                                                                              *slots, id);
                                                         slots->leave(id);
                                                       });
        !started) {
      // This one connection goes; the daemon and the accept loop go on.
      log_line(fmt::format("❌ Failed to start a control connection thread: {}", started.error().message()));
      connection->shutdown();
      slots->leave(*slot);
    }
  }
  debug_line("🛑 Accept loop exited, daemon shutting down");
  // The process ends only after the watcher has ended every session's process tree.
  return exit_status.get();
}

}  // namespace

int pty_daemon_main(int argc, char** argv) {
  if (argc > 1) {
    const std::string_view first = argv[1];
    if (first == "-h" || first == "--help") {
      std::fputs(kUsageText, stdout);
      return 0;
    }
    if (first == "-V" || first == "--version") {
      out_line(kVersionLine);
      return 0;
    }
  }
  return run_pty_daemon();
}

}  // namespace vorlane::pty
