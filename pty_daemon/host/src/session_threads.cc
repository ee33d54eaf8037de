#include "pty_host/session_threads.h"

#include <array>
#include <chrono>
#include <exception>
#include <map>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "pty_host/activity_shadow.h"
#include "pty_host/input_gate.h"
#include "pty_host/log.h"
#include "pty_host/session_identity.h"
#include "pty_host/terminal_queries.h"
#include "pty_host/utf8.h"
#include "pty_protocol/writer_prelude.h"
#include "pty_trace/capture.h"
#include "pty_trace/runtime.h"
#include "vorlane/platform/console.h"
#include "vorlane/platform/local_socket.h"
#include "vorlane/platform/send_deadline.h"
#include "vorlane/platform/thread_start.h"

namespace vorlane::pty {
namespace {

constexpr std::size_t kPtyReadBytes = 65536;
constexpr std::size_t kClientReadBytes = 8192;
constexpr std::size_t kClientBatchBytes = 256 * 1024;
// From this many clients on, the terminal is read ahead of the output thread (PtyReader::set_read_ahead);
// below, it is not (and the read-ahead's thread and ring go).
constexpr std::size_t kReadAheadClients = 2;
// An idle output thread sleeps until a client attaches or the session stops (both notify `changed`)
// and looks again after this long in any case. It does not poll at a short interval: every thread that
// wakes after the daemon forked a new shell copies the pages it writes, so a hundred idle sessions
// polling every 50 ms made each new session slower to create than the one before.
constexpr auto kIdleRecheck = std::chrono::seconds(1);
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// Clients one session serves at once. Past the bound a new client takes the place of another: a silent
// viewer while there is one, a writer only when none is left (see client_to_let_go_locked). That one
// reads kTooManyClients and is closed.
constexpr std::size_t kMaxSessionClients = 64;
constexpr std::string_view kTooManyClients =
    "Too many clients: the session serves at most 64 clients at once\r\n";
// Once the session ended, each client still attached has this long to take what is queued for it; then
// its connection is shut (a viewer that stopped reading would hold its writer, its descriptors and its
// queue for good). Whether it is done is looked at every kLetGoPoll.
constexpr auto kEndedSessionSendLimit = std::chrono::seconds(10);
constexpr auto kLetGoPoll = std::chrono::milliseconds(250);
// A client let go at the bound has this long to take why (and what was queued before it) while its
// writer waits for room; then its connection is shut.
constexpr auto kLetGoSendLimit = std::chrono::seconds(2);

std::atomic<bool> g_ime_switch_enabled{false};
std::once_flag g_keyboard_switch_logged;

// Called with the output lock held whenever the clients change, and by the output thread before each
// read.
void match_read_ahead_locked(SessionOutput& output) {
  if (output.reader) output.reader->set_read_ahead(output.clients.size() >= kReadAheadClients);
}

std::string_view as_text(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Writes the replay, then the first live frame alone (its two log lines name its length), then the
// frames as they come: a writer that fell behind takes everything queued, up to kClientBatchBytes, and
// writes it with one gathered write. From the first live frame on, a frame that finds this writer idle is
// written by the output thread as far as the socket takes it without blocking (ClientQueue::push_or_write),
// so a client that keeps up costs no hand-off per frame; whatever could block is left to this thread.
// When it ends (its queue closed and drained: the session ended or the client left; or a write failed)
// it shuts the connection down, so the client sees the end of the stream after its last frame and the
// client's input thread ends too.
void client_output_writer(std::string session_id, std::shared_ptr<SessionClient> client, bool replay_first) {
  const std::uint64_t cid = client->id;
  const auto finish = [&client] {
    client->queue.close();
    client->connection->shutdown();
  };
  if (replay_first) {
    if (auto replay = client->queue.pop()) {
      if (auto w = client->connection->write_all(**replay); !w) {
        log_line(fmt::format("❌ WriteFile failed: {} (session={}, client={})", w.error().message(),
                             session_id, cid));
        log_line(
            fmt::format("📡 Client disconnected during scrollback replay: {} (client={})", session_id, cid));
        finish();
        return;
      }
    }
  }
  if (auto first = client->queue.pop()) {
    const std::string& bytes = **first;
    log_line(fmt::format("📝 First write to client socket: {} bytes (session={}, client={})", bytes.size(),
                         session_id, cid));
    if (auto w = client->connection->write_all(bytes); !w) {
      log_line(fmt::format("❌ WriteFile failed: {} (session={}, client={})", w.error().message(), session_id,
                           cid));
    } else {
      log_line(fmt::format("✅ First flush OK: {} bytes delivered (session={}, client={})", bytes.size(),
                           session_id, cid));
      client->queue.allow_direct_writes();
      std::vector<OutputFrame> batch;
      std::vector<std::string_view> parts;
      while (client->queue.pop_batch(batch, kClientBatchBytes)) {
        for (const OutputFrame& frame : batch) parts.emplace_back(*frame);
        auto w = client->connection->write_all_parts(parts);
        parts.clear();
        batch.clear();
        if (!w) {
          log_line(fmt::format("❌ WriteFile failed: {} (session={}, client={})", w.error().message(),
                               session_id, cid));
          break;
        }
      }
    }
  }
  finish();
  log_line(fmt::format("📡 Client writer exited: {} (client={})", session_id, cid));
}

void client_input_reader(SessionThreadContext ctx, std::shared_ptr<SessionClient> client) {
  const bool gate_on = input_gate_enabled();
  InputGate gate;
  std::string pending;
  std::optional<WriterPrelude> claims;
  std::vector<std::byte> buf(kClientReadBytes);
  const std::uint64_t cid = client->id;
  // A read may hold several preludes: each piece of its input goes out under the claims it was sent with,
  // and the next read waits until the last piece of this one is through.
  std::string_view read;
  bool more = false;
  for (;;) {
    if (!more) {
      auto n = client->connection->read(buf);
      if (!n) {
        log_line(fmt::format("❌ Read error from client: {}", n.error().message()));
        break;
      }
      if (*n == 0) {
        log_line(fmt::format("📡 Client disconnected (input): {} (client={})", ctx.session_id, cid));
        break;
      }
      read = as_text(std::span(buf).first(*n));
    }
    PreludeResult result = parse_writer_prelude(read, pending, claims);
    read = {};
    more = result.more;
    if (client->let_go.load()) break;
    // A writer once its claims hold the lease (a prelude whose lease was refused leaves it a viewer).
    if (claims && !client->writes.load() &&
        ctx.writer_authority->holds(WriterClaims{claims->owner_id, claims->lease_epoch}, unix_time_ms()))
      client->writes.store(true);
    if (result.kind == PreludeResult::Kind::kRejected) {
      ctx.counters->input_rejections.fetch_add(1);
      log_line(fmt::format("🛡️ Rejected unfenced PTY input: {} (session={}, client={})", result.error,
                           ctx.session_id, cid));
      break;
    }
    if (result.kind == PreludeResult::Kind::kPending) continue;
    const WriterClaims held{claims ? claims->owner_id : std::string(), claims ? claims->lease_epoch : 0};
    // Counted as a write of its epoch until it is through: a change of owner waits for it.
    std::optional<WriterAuthority::Write> admitted =
        claims ? ctx.writer_authority->begin_write(held, unix_time_ms()) : std::nullopt;
    if (!admitted) {
      ctx.counters->input_rejections_stale.fetch_add(1);
      log_line(fmt::format("🛡️ Rejected stale PTY writer epoch {} (session={}, client={})",
                           held.lease_epoch, ctx.session_id, cid));
      continue;
    }
    client->writes.store(true);
    if (auto failure = required_trace_failure(ctx.trace_hub)) {
      // The session stops as it does for an attributed write: its required trace can record no input.
      ctx.stop_flag->store(true);
      ctx.counters->input_rejections.fetch_add(1);
      log_line(fmt::format(
          "🛡️ Rejected PTY input: required terminal trace failed: {} (session={}, client={})", *failure,
          ctx.session_id, cid));
      continue;
    }
    if (ime_switch_enabled() && result.bytes.find('\r') != std::string::npos) switch_keyboard_to_us_english();
    if (gate_on) {
      if (auto rule = gate.classify(result.bytes)) {
        log_line(fmt::format("🛡️ Blocked high-risk input at daemon gate: {} (session={}, client={})",
                             input_gate_rule_name(*rule), ctx.session_id, cid));
        continue;
      }
    }
    if (auto failed = ctx.pty_writer->write(result.bytes)) {
      log_line(fmt::format("❌ Failed to write to PTY: {}", *failed));
      break;
    }
  }
  bool removed = false;
  {
    std::lock_guard<std::mutex> lock(ctx.output->mu);
    removed = ctx.output->clients.erase(cid) > 0;
    match_read_ahead_locked(*ctx.output);
  }
  client->queue.close();
  if (removed)
    debug_line(fmt::format("🔌 Client {} deregistered from session {} (input EOF)", cid, ctx.session_id));
}

// Offers one frame to every client; prunes the ones whose writer is gone and detaches the ones that fell
// too far behind. Called with the output lock held.
void broadcast_to_clients_locked(const std::string& session_id, SessionOutput& output,
                                 const OutputFrame& frame) {
  std::vector<std::uint64_t> stale;
  std::vector<std::uint64_t> behind;
  for (auto& [id, client] : output.clients) {
    switch (client->queue.push_or_write(frame, *client->connection)) {
      case ClientQueue::Push::kQueued:
        break;
      case ClientQueue::Push::kClosed:
        stale.push_back(id);
        break;
      case ClientQueue::Push::kOverflow:
        behind.push_back(id);
        break;
    }
  }
  for (std::uint64_t id : stale) {
    output.clients.erase(id);
    log_line(fmt::format("📡 Removed stale client {} from session {} (channel closed)", id, session_id));
  }
  for (std::uint64_t id : behind) {
    auto it = output.clients.find(id);
    it->second->queue.close();
    it->second->connection->shutdown();
    output.clients.erase(it);
    log_line(fmt::format("📡 Detached client {} from session {}: more than {} bytes of output queued", id,
                         session_id, ClientQueue::kMaxQueuedBytes));
  }
}

// Records the end of the terminal's output (eof) or a read failure in the session's trace.
void publish_output_end(const SessionThreadContext& ctx, bool eof) {
  if (!ctx.trace_hub) return;
  const SessionTraceIdentity session{ctx.session_id, ctx.daemon_boot_id, ctx.session_generation};
  if (eof) {
    (void)publish_control_fact(*ctx.trace_hub, session,
                               trace::TerminalEventBody{trace::TerminalEventBody::Eof{}}, false, false,
                               ControlFactFrame{TraceObserverFrameKind::kEof, "eof", false});
  } else if (auto body = make_error_code("adapter-read-failed")) {
    (void)publish_control_fact(
        *ctx.trace_hub, session, std::move(*body), false, false,
        ControlFactFrame{TraceObserverFrameKind::kFailure, "adapter-read-failed", true});
  }
}

// Lends the output thread's reader to the threads that change the clients, while the output thread runs.
class LentReader {
 public:
  LentReader(SessionOutput& output, std::shared_ptr<quorin_pty::PtyReader> reader) : output_(output) {
    std::lock_guard<std::mutex> lock(output_.mu);
    output_.reader = std::move(reader);
  }
  ~LentReader() {
    std::lock_guard<std::mutex> lock(output_.mu);
    output_.reader.reset();
  }
  LentReader(const LentReader&) = delete;
  LentReader& operator=(const LentReader&) = delete;

 private:
  SessionOutput& output_;
};

void session_output_broadcast(SessionThreadContext ctx, std::shared_ptr<quorin_pty::PtyReader> reader) {
  log_line(fmt::format("🎨 Quorin rendering enabled (broadcast) for session: {}", ctx.session_id));
  const LentReader lent(*ctx.output, reader);
  // Taken at the first read: a session nobody attaches to never reads.
  std::unique_ptr<std::byte[]> buf;
  bool ahead_drained = false;  // nothing read ahead is left since the last read
  Utf8Framer framer;
  TerminalQueryScanner queries;
  for (;;) {
    if (ctx.stop_flag->load()) {
      log_line(fmt::format("🛑 Session output broadcast shutting down: {}", ctx.session_id));
      return;
    }
    bool unread = false;  // nobody to read for: only what was read ahead is taken
    {
      // Without a client, an active trace or a running shadow the output is not read: it waits in the
      // terminal until someone attaches. What was read ahead for clients that all left is taken first,
      // so that the read-ahead's thread, ring and descriptor go with them.
      const bool shadow = shadow_running(ctx.pty_log_shadow.get());
      std::unique_lock<std::mutex> lock(ctx.output->mu);
      // Each chunk is written to every client before the next read: with several of them, that is long
      // enough to hold up a fast writer, so the terminal is read ahead meanwhile.
      match_read_ahead_locked(*ctx.output);
      unread = ctx.output->clients.empty() && !shadow && !trace_capture_active(ctx.trace_hub);
      if (unread && (!buf || ahead_drained)) {
        ctx.output->changed.wait_for(lock, kIdleRecheck,
                                     [&] { return ctx.stop_flag->load() || !ctx.output->clients.empty(); });
        continue;
      }
    }
    if (!buf) buf = std::make_unique_for_overwrite<std::byte[]>(kPtyReadBytes);
    const std::span<std::byte> into(buf.get(), kPtyReadBytes);
    std::expected<std::size_t, quorin_pty::PtyError> n;
    if (unread) {
      auto ahead = reader->take_read_ahead(into);
      ahead_drained = !ahead;
      if (!ahead) continue;
      n = std::move(*ahead);
    } else {
      ahead_drained = false;
      n = reader->read(into);
    }
    if (!n) {
      log_line(fmt::format("❌ Read error from PTY (broadcast): {}", n.error().message()));
      publish_output_end(ctx, false);
      return;
    }
    if (*n == 0) {
      log_line(fmt::format("📡 PTY closed (broadcast): {}", ctx.session_id));
      publish_output_end(ctx, true);
      return;
    }
    log_line(fmt::format("📤 PTY read {} bytes for session: {}", *n, ctx.session_id));
    const std::string_view chunk = as_text(std::span(buf.get(), *n));
    // The chunk's trace lineage goes with it to the activity log; without a trace it is empty.
    pty_log::PtyLogTrigger trigger;
    if (ctx.trace_hub)
      trigger = capture_output_chunk(
          *ctx.trace_hub, SessionTraceIdentity{ctx.session_id, ctx.daemon_boot_id, ctx.session_generation},
          std::make_shared<const std::string>(chunk));
    feed_shadow_output(ctx.pty_log_shadow.get(), chunk, trigger);
    if (ctx.auto_answer) {
      std::string replies;
      for (std::string_view reply : queries.scan(chunk)) replies.append(reply);
      if (!replies.empty()) ctx.pty_writer->write_detached(std::move(replies));
    }
    std::string text = framer.feed(chunk);
    if (text.empty()) continue;
    OutputFrame frame;
    {
      std::lock_guard<std::mutex> render(*ctx.quorin_writer);
      frame = std::make_shared<const std::string>(std::move(text));
    }
    ctx.counters->last_output_ms.store(unix_time_ms());
    std::lock_guard<std::mutex> lock(ctx.output->mu);
    ctx.output->scrollback.append(*frame);
    broadcast_to_clients_locked(ctx.session_id, *ctx.output, frame);
  }
}

// The client to let go for a new one made by process `peer`: silent viewers before writers; among those
// that go first, one of the process that holds the most of them (the new client counted with its own
// process, which goes first on a tie), its oldest. Called with the output lock held, with at least one
// client attached.
std::uint64_t client_to_let_go_locked(const SessionOutput& output, int peer) {
  struct Holder {
    std::size_t held = 0;
    std::uint64_t oldest = 0;
  };
  // Writers go only when no silent viewer is left. A client's input thread may make it a writer
  // meanwhile: each is judged once.
  std::vector<std::pair<std::uint64_t, bool>> writes;  // in order of arrival
  bool viewers = false;
  for (const auto& [id, client] : output.clients) {
    writes.emplace_back(id, client->writes.load());
    viewers = viewers || !writes.back().second;
  }
  std::map<int, Holder> holders;
  for (const auto& [id, writer] : writes) {
    if (viewers && writer) continue;
    Holder& h = holders[output.clients.at(id)->peer];
    if (h.held++ == 0) h.oldest = id;
  }
  ++holders[peer].held;
  const Holder* top = nullptr;
  int top_peer = 0;
  for (const auto& [p, h] : holders) {
    if (h.oldest == 0) continue;  // the new client's own process, holding no other
    if (top == nullptr || h.held > top->held ||
        (h.held == top->held && top_peer != peer && (p == peer || h.oldest < top->oldest))) {
      top = &h;
      top_peer = p;
    }
  }
  return top->oldest;
}

void shut_after(std::chrono::seconds limit, std::vector<std::weak_ptr<platform::LocalConnection>> open,
                std::string what);

// Makes room for a new client made by process `peer` when the session is at its bound.
void make_room_for(const SessionThreadContext& ctx, std::uint64_t newcomer, int peer) {
  std::lock_guard<std::mutex> lock(ctx.output->mu);
  if (ctx.output->clients.size() < kMaxSessionClients) return;
  auto it = ctx.output->clients.find(client_to_let_go_locked(*ctx.output, peer));
  SessionClient& gone = *it->second;
  // Why goes as its last frame: its writer writes it after what is queued before it and then shuts the
  // connection; no write to it waits more than kLetGoSendLimit for room.
  gone.let_go.store(true);
  (void)platform::set_send_deadline(*gone.connection, kLetGoSendLimit);
  if (!gone.queue.close_with(std::make_shared<const std::string>(kTooManyClients)))
    shut_after(kLetGoSendLimit, {gone.connection},
               fmt::format("client {} of session {} let go", gone.id, ctx.session_id));
  log_line(fmt::format("📡 Client {} of session {} let go: {} clients attached; client {} takes its place",
                       gone.id, ctx.session_id, kMaxSessionClients, newcomer));
  ctx.output->clients.erase(it);
}

void attach_client(const SessionThreadContext& ctx, std::uint64_t id, platform::LocalConnection connection) {
  log_line(fmt::format("🔌 Client connected to session socket: {} (client={})", ctx.session_id, id));
  auto client = std::make_shared<SessionClient>();
  client->id = id;
  client->peer = platform::peer_process_id(connection.fd()).value_or(0);
  client->connection = std::make_shared<platform::LocalConnection>(std::move(connection));
  make_room_for(ctx, id, client->peer);
  bool replay = false;
  {
    std::lock_guard<std::mutex> lock(ctx.output->mu);
    ctx.output->clients.emplace(id, client);
    std::string snapshot = ctx.output->scrollback.snapshot();
    if (!snapshot.empty()) {
      replay = true;
      client->queue.push(std::make_shared<const std::string>(std::move(snapshot)));
    }
    ctx.output->changed.notify_all();
  }
  SessionThreadContext input_ctx = ctx;
  input_ctx.listener.reset();  // the socket goes with the listener, not with its clients
  // A thread the system refuses ends only this client: a writer already started drains its closed queue
  // and ends; the listener goes on accepting.
  auto refuse = [&](const platform::OsError& error) {
    log_line(fmt::format("❌ Failed to start a client thread: {} (session={}, client={})", error.message(),
                         ctx.session_id, id));
    {
      std::lock_guard<std::mutex> lock(ctx.output->mu);
      ctx.output->clients.erase(id);
      match_read_ahead_locked(*ctx.output);
    }
    client->queue.close();
    client->connection->shutdown();
  };
  if (auto started = platform::start_detached_thread(
          kSessionThreadStackBytes,
          [id = ctx.session_id, client, replay] { client_output_writer(id, client, replay); });
      !started) {
    refuse(started.error());
    return;
  }
  if (auto started = platform::start_detached_thread(kSessionThreadStackBytes,
                                                     [input_ctx = std::move(input_ctx), client]() mutable {
                                                       client_input_reader(std::move(input_ctx), client);
                                                     });
      !started)
    refuse(started.error());
}

void shut_open(const std::vector<std::weak_ptr<platform::LocalConnection>>& connections) {
  for (const auto& weak : connections) {
    if (auto connection = weak.lock()) connection->shutdown();
  }
}

// Shuts the connections of `open` that are still open after `limit`; `what` names them in the log.
void shut_after(std::chrono::seconds limit, std::vector<std::weak_ptr<platform::LocalConnection>> open,
                std::string what) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto body = [what = std::move(what), open, deadline, limit]() mutable {
    for (;;) {
      std::erase_if(open, [](const auto& weak) { return weak.expired(); });
      if (open.empty()) return;
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(kLetGoPoll);
    }
    shut_open(open);
    log_line(fmt::format("📡 Let go of {}: output not taken within {} s", what, limit.count()));
  };
  // Without a thread to wait, they are let go at once.
  if (auto started = platform::start_detached_thread(kSessionThreadStackBytes, std::move(body)); !started)
    shut_open(open);
}

void session_listener_thread(SessionThreadContext ctx, std::promise<void> done) {
  std::uint64_t next_client_id = 1;
  bool out_of_resources = false;  // in a burst of accept failures for want of descriptors or memory
  for (;;) {
    if (ctx.stop_flag->load()) {
      debug_line(fmt::format("🛑 Session listener shutting down: {}", ctx.session_id));
      break;
    }
    auto accepted = ctx.listener->accept();
    if (!accepted) {
      if (ctx.stop_flag->load()) {
        debug_line(fmt::format("🛑 Session listener closed (shutdown): {}", ctx.session_id));
        break;
      }
      const bool exhausted = platform::is_out_of_resources(accepted.error());
      if (!exhausted || !out_of_resources)
        log_line(fmt::format("❌ Accept error on session socket: {}", accepted.error().message()));
      out_of_resources = exhausted;
      std::this_thread::sleep_for(kAcceptRetry);
      continue;
    }
    out_of_resources = false;
    if (!accepted->has_value()) {
      debug_line(fmt::format("🛑 Session listener shutting down: {}", ctx.session_id));
      break;
    }
    attach_client(ctx, next_client_id, std::move(**accepted));
    ++next_client_id;
  }
  std::vector<std::weak_ptr<platform::LocalConnection>> still_open;
  {
    std::lock_guard<std::mutex> lock(ctx.output->mu);
    for (auto& [id, client] : ctx.output->clients) {
      client->queue.close();
      still_open.push_back(client->connection);
    }
    ctx.output->clients.clear();
    ctx.output->changed.notify_all();
  }
  if (!still_open.empty()) {
    const std::size_t n = still_open.size();
    shut_after(kEndedSessionSendLimit, std::move(still_open),
               fmt::format("{} client(s) of ended session {}", n, ctx.session_id));
  }
  ctx.listener.reset();
  debug_line(fmt::format("✅ Session listener thread exited: {}", ctx.session_id));
  done.set_value();
}

}  // namespace

bool ime_switch_enabled() {
  return g_ime_switch_enabled.load(std::memory_order_relaxed);
}
void set_ime_switch_enabled(bool on) {
  g_ime_switch_enabled.store(on, std::memory_order_relaxed);
}

void switch_keyboard_to_us_english() {
  auto switched = platform::switch_keyboard_layout("00000409");
  if (switched) {
    debug_line("🔤 Input switch to US English: success");
    return;
  }
  std::call_once(g_keyboard_switch_logged, [&] {
    log_line(fmt::format("⚠️ Keyboard layout switch skipped: {}", switched.error()));
  });
}

std::expected<void, std::string> start_session_threads(SessionThreadContext context,
                                                       std::unique_ptr<quorin_pty::PtyReader> reader,
                                                       std::promise<void> listener_done) {
  const std::string session_id = context.session_id;
  auto refused = [&](const platform::OsError& error) {
    const std::string text =
        fmt::format("failed to spawn thread for session {}: {}", session_id, error.message());
    log_line(fmt::format("❌ {}", text));
    return std::unexpected(text);
  };
  SessionThreadContext output_ctx = context;
  output_ctx.listener.reset();
  if (auto started = platform::start_detached_thread(
          kSessionThreadStackBytes,
          [output_ctx = std::move(output_ctx),
           reader = std::shared_ptr<quorin_pty::PtyReader>(std::move(reader))]() mutable {
            session_output_broadcast(std::move(output_ctx), std::move(reader));
          });
      !started)
    return refused(started.error());
  const std::shared_ptr<std::atomic<bool>> stop_flag = context.stop_flag;
  const std::shared_ptr<SessionOutput> output = context.output;
  if (auto started = platform::start_detached_thread(
          kSessionThreadStackBytes,
          [context = std::move(context), done = std::move(listener_done)]() mutable {
            session_listener_thread(std::move(context), std::move(done));
          });
      !started) {
    // The output thread already runs: it ends at the stop flag.
    stop_flag->store(true);
    {
      std::lock_guard<std::mutex> lock(output->mu);
      output->changed.notify_all();
    }
    return refused(started.error());
  }
  return {};
}

}  // namespace vorlane::pty
