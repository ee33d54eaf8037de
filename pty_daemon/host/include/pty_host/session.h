// The live session record, the shared objects its threads use, and the registry.
//
// Output path: one lock (SessionOutput::mu) guards the Scrollback together with the client list, so a
// client that attaches gets the replay and then exactly the frames appended after it, each once. Every
// client has its own queue, bounded at 16 MiB: a client that falls that far behind is detached (it may
// attach again and gets the replay); the shell is never held up by a slow viewer. A client that keeps up
// is written by the output thread in place (a write that cannot block, taken only while the client's
// writer is idle), so streaming output costs no thread hand-off per frame and client. With two clients or
// more, those writes take long enough to hold up a fast writer on the terminal, so the terminal is then
// read ahead of the output thread (quorin_pty::PtyReader::set_read_ahead); back to one client, the
// read-ahead stops and its thread and ring go.
//
// Input path: every write into the pseudo-terminal (client input, terminal query answers) goes through
// the session's PtyInputWriter, one chunk at a time and never interleaved; its own thread makes the
// blocking writes, so the output thread never waits on the terminal's input side.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pty_host/scrollback.h"
#include "pty_host/writer_authority.h"
#include "pty_protocol/trace_capture.h"
#include "quorin_pty/pty.h"
#include "vorlane/platform/kept_process_tree.h"
#include "vorlane/platform/local_socket.h"

namespace vorlane::pty {

using OutputFrame = std::shared_ptr<const std::string>;

// Stack of every session thread (listener, output, client writer and input, input writer): their frames
// are small and their buffers live on the heap.
inline constexpr std::size_t kSessionThreadStackBytes = 256 * 1024;

// The receiving side of one client's output. push never blocks, and wakes the writer only when it
// waits for output (a writer that is still writing finds the frame when it comes back).
class ClientQueue {
 public:
  static constexpr std::size_t kMaxQueuedBytes = 16 * 1024 * 1024;

  enum class Push { kQueued, kClosed, kOverflow };
  Push push(OutputFrame frame);
  // Like push; but once the writer has allowed it (allow_direct_writes), a frame that finds the writer
  // waiting with nothing queued is written to `connection` at once, as far as the socket takes it
  // without blocking, and only the rest is queued (and the writer woken). The frame keeps its place: the
  // writer has written everything before it, and it waits for this queue's lock meanwhile.
  Push push_or_write(OutputFrame frame, platform::LocalConnection& connection);
  // Called by the writer once the replay and the first live frame are out.
  void allow_direct_writes();
  // Waits for the next frame; nullopt once closed and drained.
  std::optional<OutputFrame> pop();
  // Waits for the next frame and moves it to `out`, with the frames queued behind it while their total
  // stays within `max_bytes`: a writer that fell behind catches up with one write. False once closed and
  // drained.
  bool pop_batch(std::vector<OutputFrame>& out, std::size_t max_bytes);
  void close();
  // Queues `last` (whatever the bound) as the last frame and closes: the writer ends after writing it.
  // Whether the writer waits with nothing else queued, so that it writes `last` at once.
  bool close_with(OutputFrame last);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<OutputFrame> frames_;
  std::size_t bytes_ = 0;
  Push queue_locked(OutputFrame frame, bool& wake);

  bool closed_ = false;
  bool writer_waiting_ = false;
  bool direct_writes_ = false;
};

struct SessionClient {
  std::uint64_t id = 0;
  int peer = 0;  // the process that made the connection (0 when unknown)
  // Its writer prelude claims the lease while it is granted, or its input was admitted under one: a
  // writer, not a silent viewer (set once, by its input thread).
  std::atomic<bool> writes{false};
  // Let go at the session's bound: its input goes nowhere any more, its output ends with why.
  std::atomic<bool> let_go{false};
  std::shared_ptr<platform::LocalConnection> connection;
  ClientQueue queue;
};

struct SessionOutput {
  std::mutex mu;                    // guards scrollback, clients and reader
  std::condition_variable changed;  // a client attached or the session stopped
  Scrollback scrollback;
  std::map<std::uint64_t, std::shared_ptr<SessionClient>> clients;
  // The terminal's reader while the output thread runs: read-ahead follows the number of clients as
  // they come and go.
  std::shared_ptr<quorin_pty::PtyReader> reader;

  std::size_t client_count();
};

struct SessionCounters {
  std::atomic<std::uint64_t> last_output_ms{0};
  std::atomic<std::uint64_t> input_rejections{0};
  std::atomic<std::uint64_t> input_rejections_stale{0};
};

// The one path into the terminal's input. Every chunk is written whole under one lock, so chunks never
// interleave. Callers that may block (client input threads) write on their own thread; the output thread
// hands its terminal query answers to the writer's own thread instead, so it never waits on the
// terminal's input side (which may be full while the shell waits for its output to be read).
class PtyInputWriter {
 public:
  static constexpr std::size_t kMaxQueuedBytes = 1024 * 1024;

  // The writer's thread starts with the first queued chunk (most sessions never queue one).
  // `session_id` names the session in the writer's log lines.
  PtyInputWriter(std::string session_id, std::unique_ptr<quorin_pty::PtyWriter> writer);
  // Stops taking queued chunks; the writer thread ends after the queued ones (it is not waited for, since
  // a write may block until the terminal goes away).
  ~PtyInputWriter();
  PtyInputWriter(const PtyInputWriter&) = delete;
  PtyInputWriter& operator=(const PtyInputWriter&) = delete;

  // Writes one chunk on the calling thread; the error text when not every byte was written.
  std::optional<std::string> write(std::string_view bytes);
  // Writes one chunk within `limit`: the bytes the terminal took (nothing more is written after the
  // call returns), and whether all of them were written and flushed in time. Once `stop` (asked on the
  // writer's thread between parts of the write, and at least every 20 ms) says so, no more is written.
  struct Written {
    std::uint64_t bytes = 0;
    bool complete = false;
  };
  Written write_within(std::string_view bytes, std::chrono::milliseconds limit,
                       std::function<bool()> stop = {});
  // Queues one chunk for the writer's thread without waiting for it (dropped once kMaxQueuedBytes wait).
  void write_detached(std::string bytes);
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The session's trace (present only with trace capture); the activity-log shadow slot is in
// pty_host/activity_shadow.h.
struct SessionTraceState;
struct PtyLogShadowSlot;
struct AttributedWriteReceipts;

struct PtySession {
  std::string id;
  std::string daemon_boot_id;
  std::string socket_path;            // "{app}-{id}.sock", reported to clients
  std::filesystem::path socket_file;  // the session socket in the pipe folder
  std::optional<std::uint32_t> child_pid;
  std::unique_ptr<quorin_pty::PtySlave> slave;
  std::unique_ptr<quorin_pty::PtyMaster> master;
  std::shared_ptr<std::mutex> quorin_writer;
  std::unique_ptr<quorin_pty::PtyChild> child;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::shared_ptr<SessionOutput> output;
  std::shared_ptr<WriterAuthority> writer_authority;
  std::shared_ptr<PtyInputWriter> pty_writer;
  std::shared_ptr<SessionCounters> counters;
  std::uint64_t session_generation = 0;
  std::shared_ptr<platform::KeptProcessTree> job;  // the shell's kill-on-close tree
  std::shared_ptr<SessionTraceState> trace_hub;
  std::shared_ptr<AttributedWriteReceipts> attributed_write_receipts;
  std::shared_ptr<PtyLogShadowSlot> pty_log_shadow;
  std::shared_ptr<platform::LocalServer> listener;
  std::shared_future<void> listener_done;  // ready once the listener thread let go of its socket
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;

  PtySession() = default;
  PtySession(PtySession&&) = default;
  PtySession& operator=(PtySession&&) = default;
  // Stops the listener and the input writer; the job's release ends what is left of the tree.
  ~PtySession();

  // Sets the stop flag and wakes the listener and the output thread.
  void signal_stop();
};

using SessionPtr = std::unique_ptr<PtySession>;

class SessionRegistry {
 public:
  struct Locked {
    std::unique_lock<std::mutex> lock;
    std::unordered_map<std::string, SessionPtr>& sessions;
  };
  Locked lock() { return Locked{std::unique_lock<std::mutex>(mu_), sessions_}; }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, SessionPtr> sessions_;
};

// Removes and returns the session under `id` (caller holds the lock).
SessionPtr take_session(std::unordered_map<std::string, SessionPtr>& sessions, const std::string& id);

}  // namespace vorlane::pty
