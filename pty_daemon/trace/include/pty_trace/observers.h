// Live observers of a session's trace and the per-session state they share with capture.
//
// SessionTraceState is shared by the session, every attachment and the threads that publish frames; its
// mutex (the session trace lock) is held for a whole attachment, a whole capture or control-fact
// publication (admission and broadcast, so frames leave in the order their sequences were reserved), a
// release's removal and finalisation. Lock order: this lock, then an observer's detach cell, then its
// audit.
//
// Every observer has a queue of 128 encoded frames. Each frame is encoded once and shared by every
// queue; a publisher never waits for an observer: an observer whose queue is full is cut off
// ("observer-overflow-detached") and one whose reader is gone too ("observer-transport-detached").
// An audit record per attachment (at most 256 per session, departed observers' records pruned first)
// keeps the delivered event and source ranges and how the stream ended; observation bundles are
// checked against it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "pty_protocol/observer_frame.h"
#include "pty_protocol/response.h"
#include "pty_protocol/trace_capture.h"
#include "pty_trace/channel.h"
#include "terminal_trace_records/clock.h"

namespace vorlane::pty {

class TraceRuntime;

using EncodedFrame = std::shared_ptr<const std::vector<std::uint8_t>>;

inline constexpr std::size_t kObserverQueueFrames = 128;
inline constexpr std::size_t kObserverAuditCapacity = 256;
inline constexpr auto kObserverHeartbeat = std::chrono::seconds(1);

struct ObserverDetach {
  struct Attached {};
  struct Overflowed {
    std::optional<trace::SequenceRange> event_range;
    std::optional<trace::SequenceRange> source_range;
  };
  struct TransportDetached {};
  using Value = std::variant<Attached, Overflowed, TransportDetached>;
  Value value;
};

struct DetachCell {
  std::mutex mu;
  ObserverDetach detach;
};

struct ObserverAuditRecord {
  std::optional<trace::SequenceRange> delivered_event_range;
  std::optional<trace::SequenceRange> delivered_source_range;
  std::string observer_attachment_ref;
  std::string trace_id;
  std::string daemon_boot_id;
  std::string session_id;
  std::optional<std::string> end_code;
  std::uint64_t session_generation = 0;
  std::uint64_t attachment_event_sequence = 0;
  bool initial = false;
};

struct ObserverAudit {
  std::mutex mu;
  ObserverAuditRecord record;

  ObserverAuditRecord snapshot();
};

struct ObserverSlot {
  Channel<EncodedFrame>::Sender frames;
  std::shared_ptr<DetachCell> detach;
  std::shared_ptr<ObserverAudit> audit;
};

struct SessionTraceState {
  SessionTraceState(std::shared_ptr<TraceRuntime> runtime, std::shared_ptr<const trace::TraceClock> clock);

  std::mutex mu;                          // the session trace lock; guards every field below
  std::shared_ptr<TraceRuntime> runtime;  // absent once the trace is finalised
  std::shared_ptr<const trace::TraceClock> clock;
  std::uint64_t source_chunk_counter = 0;
  bool failure_announced = false;  // observers were told that the trace failed
  std::uint64_t next_observer_id = 1;
  std::unordered_map<std::uint64_t, ObserverSlot> observers;
  std::unordered_map<std::string, std::shared_ptr<ObserverAudit>> audits;
  std::deque<std::string> audit_order;
  // Attributed writes between the admission of their input event and the commit of their action:
  // finalisation waits for them (bounded), so a trace is not sealed with an input event but no action.
  std::size_t writes_in_flight = 0;
  std::condition_variable writes_done;  // notified when writes_in_flight falls
  // The session's end began: no attributed write is admitted any more.
  bool ending = false;
  // The writes in flight were waited for and the exit frame goes out next: it is the stream's last, so a
  // write that outlasted the wait shows no input frame.
  bool input_frames_closed = false;
};

// Counts one attributed write in flight on a session's trace from its admission (made with the
// session trace lock held) until it is destroyed (after the write's action was committed or not).
class TraceWriteInFlight {
 public:
  // The caller holds state->mu.
  explicit TraceWriteInFlight(std::shared_ptr<SessionTraceState> state);
  TraceWriteInFlight(const TraceWriteInFlight&) = delete;
  TraceWriteInFlight& operator=(const TraceWriteInFlight&) = delete;
  ~TraceWriteInFlight();

 private:
  std::shared_ptr<SessionTraceState> state_;
};

// How the write of one frame to an observer ended.
enum class FrameWrite {
  kWritten,  // all of it (or, when the stream is to end, none: the frame was left out)
  kStalled,  // none of it: the reader made no room for it for too long; the stream is between frames
  kFailed,   // the connection failed, perhaps inside the frame
};

// The connection an observer is served on (the control connection of the client that asked).
class ObserverStream {
 public:
  virtual ~ObserverStream() = default;
  virtual bool write_reply(const DaemonResponse& reply) = 0;
  // Writes one whole frame, leaving `keep` bytes of room behind it where the connection allows: room
  // for the frames that say why the stream ended, should the reader stop.
  virtual FrameWrite write_frame(const std::vector<std::uint8_t>& frame, std::size_t keep) = 0;
  // True once the stream is to end after the frame in progress (the daemon is ending).
  virtual bool ending() const { return false; }
  // Empty while the stream is served; else why it was let go (a status code of at most
  // kMaxLetGoCodeBytes): the stream ends after the frame in progress with a failure frame naming it.
  virtual std::string_view let_go() const { return {}; }
  static constexpr std::size_t kMaxLetGoCodeBytes = 96;
};

// Every observer stream the daemon serves, so that its end lets each one finish the frame in progress
// and closes its connection, instead of cutting it inside a frame.
class ObserverStreams {
 public:
  // Counts one stream as served for as long as it lives.
  class Serving {
   public:
    explicit Serving(ObserverStreams& streams);
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;
    ~Serving();
    bool ending() const { return streams_.ending_.load(); }

   private:
    ObserverStreams& streams_;
  };

  // Gives the streams `drain` to send what is queued for them, then has each end after the frame in
  // progress; waits for them up to `limit` in all.
  void end_all(std::chrono::milliseconds drain, std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::size_t serving_ = 0;
  std::atomic<bool> ending_{false};
};

// What attach_trace_observer returns; destroying it releases the observer.
class ObserverAttachment {
 public:
  ObserverAttachment(std::shared_ptr<SessionTraceState> state, std::uint64_t id,
                     Channel<EncodedFrame>::Receiver frames, TraceObserverAttachmentWire handshake,
                     std::shared_ptr<DetachCell> detach, std::shared_ptr<ObserverAudit> audit);
  ObserverAttachment(ObserverAttachment&&) = default;
  ObserverAttachment& operator=(ObserverAttachment&&) = delete;
  ~ObserverAttachment();

  const TraceObserverAttachmentWire& handshake() const { return handshake_; }
  std::uint64_t id() const { return id_; }

 private:
  friend void serve_trace_observer(ObserverAttachment attachment, ObserverStream& stream,
                                   const DaemonResponse& reply);
  std::shared_ptr<SessionTraceState> state_;
  std::uint64_t id_ = 0;
  Channel<EncodedFrame>::Receiver frames_;
  TraceObserverAttachmentWire handshake_;
  std::shared_ptr<DetachCell> detach_;
  std::shared_ptr<ObserverAudit> audit_;
};

std::expected<ObserverAttachment, std::string> attach_trace_observer(
    const std::shared_ptr<SessionTraceState>& state, const std::string& session_id,
    const std::string& daemon_boot_id, std::uint64_t session_generation,
    std::optional<std::uint64_t> requested_event_sequence, bool initial);

// Writes the reply, then the frames (a heartbeat after each second of silence) until the stream ends or
// is to end (ObserverStream::ending, checked between frames). A stream that ends for any other reason
// than the end of the trace says why in its last frames (when its connection still takes them): an
// observer cut off for falling behind gets the gap it missed and a failure frame
// "observer-overflow-detached"; one that stopped taking frames gets "observer-transport-detached".
void serve_trace_observer(ObserverAttachment attachment, ObserverStream& stream, const DaemonResponse& reply);

// The caller holds state.mu. Encodes the frame once (only when someone observes) and queues it to every
// observer.
void broadcast_observer_frame(SessionTraceState& state, TraceObserverFrame frame);

void mark_observer_transport_detached(DetachCell& detach, ObserverAudit& audit);

}  // namespace vorlane::pty
