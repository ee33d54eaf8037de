#include "pty_trace/observers.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "pty_protocol/wire_error.h"
#include "pty_trace/runtime.h"

namespace vorlane::pty {
namespace {

using Kind = TraceObserverFrameKind;

constexpr std::string_view kAttachedLive = "attached-live";
constexpr std::string_view kAttachedPriorUnavailable = "attached-live-with-prior-range-unavailable";
constexpr std::string_view kHeartbeat = "observer-heartbeat";
constexpr std::string_view kOverflowDetached = "observer-overflow-detached";
constexpr std::string_view kTransportDetached = "observer-transport-detached";

std::optional<trace::SequenceRange> widen(const std::optional<trace::SequenceRange>& have,
                                          const std::optional<trace::SequenceRange>& add) {
  if (!add) return have;
  if (!have) return add;
  return trace::SequenceRange{std::min(have->start_inclusive, add->start_inclusive),
                              std::max(have->end_exclusive, add->end_exclusive)};
}

TraceObserverFrame identity_frame(const TraceObserverAttachmentWire& handshake, Kind kind) {
  TraceObserverFrame frame;
  frame.trace_id = handshake.trace_id;
  frame.daemon_boot_id = handshake.daemon_boot_id;
  frame.session_id = handshake.session_id;
  frame.session_generation = handshake.session_generation;
  frame.kind = kind;
  return frame;
}

TraceObserverFrame failure_frame(const TraceObserverAttachmentWire& handshake, std::string_view code) {
  TraceObserverFrame frame = identity_frame(handshake, Kind::kFailure);
  frame.status_code = std::string(code);
  frame.discontinuity = true;
  return frame;
}

TraceObserverFrame overflow_gap_frame(const TraceObserverAttachmentWire& handshake,
                                      const ObserverDetach::Overflowed& overflow) {
  TraceObserverFrame frame = identity_frame(handshake, Kind::kGap);
  frame.status_code = std::string(kOverflowDetached);
  frame.event_range = overflow.event_range;
  frame.source_range = overflow.source_range;
  frame.discontinuity = true;
  return frame;
}

std::size_t encoded_size(const TraceObserverFrame& frame) {
  auto bytes = encode_observer_frame(frame);
  return bytes ? bytes->size() : 0;
}

// Room for the frames that close a stream cut off: a gap and a failure frame, or one failure frame (with
// the longest code a stream let go may give).
std::size_t closing_room(const TraceObserverAttachmentWire& handshake) {
  const trace::SequenceRange any{0, 1};
  const std::size_t overflow =
      encoded_size(overflow_gap_frame(handshake, ObserverDetach::Overflowed{any, any})) +
      encoded_size(failure_frame(handshake, kOverflowDetached));
  const std::string longest_let_go(ObserverStream::kMaxLetGoCodeBytes, 'x');
  return std::max({overflow, encoded_size(failure_frame(handshake, kTransportDetached)),
                   encoded_size(failure_frame(handshake, longest_let_go))});
}

// Writes the frames that say why the stream ends, by its detach cell; failures are ignored.
void write_closing_frames(const TraceObserverAttachmentWire& handshake, DetachCell& detach,
                          ObserverStream& stream) {
  ObserverDetach::Value end;
  {
    std::lock_guard<std::mutex> cell(detach.mu);
    end = detach.detach.value;
  }
  auto write = [&](const TraceObserverFrame& frame) {
    if (auto bytes = encode_observer_frame(frame)) (void)stream.write_frame(*bytes, 0);
  };
  if (const auto* overflow = std::get_if<ObserverDetach::Overflowed>(&end)) {
    if (overflow->event_range) write(overflow_gap_frame(handshake, *overflow));
    write(failure_frame(handshake, kOverflowDetached));
  } else if (std::holds_alternative<ObserverDetach::TransportDetached>(end)) {
    write(failure_frame(handshake, kTransportDetached));
  }
}

// Removes from `audits` the records of observers that have gone; live ones go back in line.
void prune_audits(SessionTraceState& state) {
  std::size_t count = state.audit_order.size();
  while (count-- > 0) {
    std::string ref = std::move(state.audit_order.front());
    state.audit_order.pop_front();
    auto it = state.audits.find(ref);
    if (it == state.audits.end()) continue;
    bool held = false;
    for (const auto& [id, slot] : state.observers) {
      if (slot.audit == it->second) {
        held = true;
        break;
      }
    }
    if (held) {
      state.audit_order.push_back(std::move(ref));
    } else {
      state.audits.erase(it);
    }
  }
}

void cut_off(ObserverSlot& slot, ObserverDetach::Value value, std::string_view end_code) {
  std::lock_guard<std::mutex> cell(slot.detach->mu);
  if (std::holds_alternative<ObserverDetach::Attached>(slot.detach->detach.value))
    slot.detach->detach.value = std::move(value);
  std::lock_guard<std::mutex> audit(slot.audit->mu);
  if (!slot.audit->record.end_code) slot.audit->record.end_code = std::string(end_code);
}

// The stream's transport goes, for the reason `code` (the observer's end code unless it has one).
void mark_observer_let_go(DetachCell& detach, ObserverAudit& audit, std::string_view code) {
  std::lock_guard<std::mutex> cell(detach.mu);
  if (std::holds_alternative<ObserverDetach::Attached>(detach.detach.value))
    detach.detach.value = ObserverDetach::TransportDetached{};
  std::lock_guard<std::mutex> lock(audit.mu);
  if (!audit.record.end_code) audit.record.end_code = std::string(code);
}

}  // namespace

ObserverAuditRecord ObserverAudit::snapshot() {
  std::lock_guard<std::mutex> lock(mu);
  return record;
}

SessionTraceState::SessionTraceState(std::shared_ptr<TraceRuntime> rt,
                                     std::shared_ptr<const trace::TraceClock> c)
    : runtime(std::move(rt)), clock(std::move(c)) {}

ObserverStreams::Serving::Serving(ObserverStreams& streams) : streams_(streams) {
  std::lock_guard<std::mutex> lock(streams_.mu_);
  ++streams_.serving_;
}

ObserverStreams::Serving::~Serving() {
  {
    std::lock_guard<std::mutex> lock(streams_.mu_);
    --streams_.serving_;
  }
  streams_.changed_.notify_all();
}

void ObserverStreams::end_all(std::chrono::milliseconds drain, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait_for(lock, std::min(drain, limit), [&] { return serving_ == 0; });
  ending_.store(true);
  changed_.wait_until(lock, deadline, [&] { return serving_ == 0; });
}

TraceWriteInFlight::TraceWriteInFlight(std::shared_ptr<SessionTraceState> state) : state_(std::move(state)) {
  ++state_->writes_in_flight;
}

TraceWriteInFlight::~TraceWriteInFlight() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    --state_->writes_in_flight;
  }
  state_->writes_done.notify_all();
}

ObserverAttachment::ObserverAttachment(std::shared_ptr<SessionTraceState> state, std::uint64_t id,
                                       Channel<EncodedFrame>::Receiver frames,
                                       TraceObserverAttachmentWire handshake,
                                       std::shared_ptr<DetachCell> detach,
                                       std::shared_ptr<ObserverAudit> audit)
    : state_(std::move(state)),
      id_(id),
      frames_(std::move(frames)),
      handshake_(std::move(handshake)),
      detach_(std::move(detach)),
      audit_(std::move(audit)) {}

ObserverAttachment::~ObserverAttachment() {
  if (!state_) return;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->observers.erase(id_);
  }
  frames_.close();
}

std::expected<ObserverAttachment, std::string> attach_trace_observer(
    const std::shared_ptr<SessionTraceState>& state, const std::string& session_id,
    const std::string& daemon_boot_id, std::uint64_t session_generation,
    std::optional<std::uint64_t> requested, bool initial) {
  std::lock_guard<std::mutex> lock(state->mu);
  if (!state->runtime) return std::unexpected(std::string("terminal trace is no longer active"));
  const TraceRuntimeStatus status = state->runtime->status();
  if (!status.active()) {
    return std::unexpected(status.failure ? status.failure->display()
                                          : std::string("terminal trace is not active"));
  }
  const std::uint64_t boundary = status.next_event_sequence;
  if (requested && *requested > boundary)
    return std::unexpected(fmt::format("requested event sequence exceeds live boundary {}", boundary));
  if (state->next_observer_id == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(std::string("trace observer id space exhausted"));
  const std::uint64_t id = state->next_observer_id++;
  if (!status.trace_id) return std::unexpected(std::string("active terminal trace omitted trace id"));
  const std::string ref =
      fmt::format("observer://pty-daemon/{}/{}/{}", daemon_boot_id, session_generation, id);
  if (state->audits.size() >= kObserverAuditCapacity) {
    prune_audits(*state);
    if (state->audits.size() >= kObserverAuditCapacity)
      return std::unexpected(std::string("trace observer audit capacity exhausted"));
  }
  TraceObserverAttachmentWire handshake{ref,        *status.trace_id,   daemon_boot_id,
                                        session_id, session_generation, kTraceObserverFrameVersion,
                                        boundary};
  if (auto invalid = validate_observer_attachment(handshake)) return std::unexpected(invalid->text());

  auto detach = std::make_shared<DetachCell>();
  auto audit = std::make_shared<ObserverAudit>();
  audit->record.observer_attachment_ref = ref;
  audit->record.trace_id = handshake.trace_id;
  audit->record.daemon_boot_id = daemon_boot_id;
  audit->record.session_id = session_id;
  audit->record.session_generation = session_generation;
  audit->record.attachment_event_sequence = boundary;
  audit->record.initial = initial;
  auto [sender, receiver] = Channel<EncodedFrame>::make(kObserverQueueFrames);

  const bool unavailable = (initial || !requested) ? boundary != 0 : *requested < boundary;
  TraceObserverFrame boundary_frame = identity_frame(handshake, Kind::kStatus);
  boundary_frame.status_code = std::string(unavailable ? kAttachedPriorUnavailable : kAttachedLive);
  boundary_frame.discontinuity = unavailable;
  boundary_frame.attachment_boundary = true;
  auto encoded = encode_observer_frame(boundary_frame);
  if (!encoded) return std::unexpected(std::string("failed to encode trace attachment boundary"));
  if (sender.try_send(std::make_shared<const std::vector<std::uint8_t>>(std::move(*encoded))) !=
      SendResult::kSent) {
    return std::unexpected(std::string("failed to queue trace attachment boundary"));
  }
  state->audits.insert_or_assign(ref, audit);
  state->audit_order.push_back(ref);
  state->observers.emplace(id, ObserverSlot{std::move(sender), detach, audit});
  return ObserverAttachment(state, id, std::move(receiver), std::move(handshake), std::move(detach),
                            std::move(audit));
}

void mark_observer_transport_detached(DetachCell& detach, ObserverAudit& audit) {
  mark_observer_let_go(detach, audit, kTransportDetached);
}

void serve_trace_observer(ObserverAttachment attachment, ObserverStream& stream,
                          const DaemonResponse& reply) {
  const TraceObserverAttachmentWire& handshake = attachment.handshake_;
  auto detached = [&] { mark_observer_transport_detached(*attachment.detach_, *attachment.audit_); };
  if (!stream.write_reply(reply)) return detached();
  const std::size_t keep = closing_room(handshake);
  FrameWrite last = FrameWrite::kWritten;
  while (last == FrameWrite::kWritten) {
    if (stream.ending()) return;
    if (!stream.let_go().empty()) break;
    EncodedFrame frame;
    const RecvStatus got = attachment.frames_.recv_for(frame, kObserverHeartbeat);
    if (got == RecvStatus::kClosed) break;
    if (stream.ending()) return;
    if (!stream.let_go().empty()) break;
    if (got == RecvStatus::kValue) {
      last = stream.write_frame(*frame, keep);
      continue;
    }
    TraceObserverFrame heartbeat = identity_frame(handshake, Kind::kStatus);
    heartbeat.status_code = std::string(kHeartbeat);
    auto bytes = encode_observer_frame(heartbeat);
    last = bytes ? stream.write_frame(*bytes, keep) : FrameWrite::kFailed;
  }
  // A connection that failed may have been cut inside a frame: nothing can follow. A reader that stalled
  // is still between frames, with room kept for the closing ones.
  if (last != FrameWrite::kWritten) detached();
  if (last == FrameWrite::kFailed || stream.ending()) return;
  if (const std::string_view why = stream.let_go(); !why.empty() && last == FrameWrite::kWritten) {
    // Let go between frames: the stream ends with a failure frame that names why.
    mark_observer_let_go(*attachment.detach_, *attachment.audit_, why);
    if (auto bytes = encode_observer_frame(failure_frame(handshake, why)))
      (void)stream.write_frame(*bytes, 0);
    return;
  }
  write_closing_frames(handshake, *attachment.detach_, stream);
}

void broadcast_observer_frame(SessionTraceState& state, TraceObserverFrame frame) {
  if (state.observers.empty()) return;
  auto encoded = encode_observer_frame(frame);
  if (!encoded) return;
  const EncodedFrame shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(*encoded));
  std::vector<std::uint64_t> gone;
  for (auto& [id, slot] : state.observers) {
    switch (slot.frames.try_send(shared)) {
      case SendResult::kSent: {
        std::lock_guard<std::mutex> lock(slot.audit->mu);
        auto& record = slot.audit->record;
        record.delivered_event_range = widen(record.delivered_event_range, frame.event_range);
        record.delivered_source_range = widen(record.delivered_source_range, frame.source_range);
        if (frame.kind == Kind::kEof) {
          record.end_code = "clean-eof";
        } else if (frame.kind == Kind::kExit) {
          record.end_code = "clean-exit";
        } else if (frame.kind == Kind::kFailure) {
          record.end_code = frame.status_code.value_or("observer-failure");
        }
        break;
      }
      case SendResult::kFull:
        cut_off(slot, ObserverDetach::Overflowed{frame.event_range, frame.source_range}, kOverflowDetached);
        gone.push_back(id);
        break;
      case SendResult::kClosed:
        cut_off(slot, ObserverDetach::TransportDetached{}, kTransportDetached);
        gone.push_back(id);
        break;
    }
  }
  for (std::uint64_t id : gone) state.observers.erase(id);
}

}  // namespace vorlane::pty
