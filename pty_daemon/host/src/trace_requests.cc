#include "pty_host/trace_requests.h"

#include <chrono>
#include <limits>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "pty_host/input_gate.h"
#include "pty_host/log.h"
#include "pty_host/session_identity.h"
#include "pty_host/session_threads.h"
#include "pty_host/session_trace.h"
#include "pty_host/writer_requests.h"
#include "pty_trace/capture.h"
#include "pty_trace/runtime.h"
#include "pty_trace/worker_store.h"
#include "terminal_trace_contract/hashing.h"
#include "terminal_trace_contract/observation_bundle.h"
#include "vorlane/platform/send_deadline.h"
#include "vorlane/platform/send_room.h"

namespace vorlane::pty {
namespace {

// A send to an observer ends its stream once the observer took none of the bytes sent for this long.
constexpr auto kObserverSendDeadline = std::chrono::seconds(5);
// How often a frame waiting for room in its connection looks again.
constexpr auto kRoomPoll = std::chrono::milliseconds(5);
// What the system may count against the send buffer for one frame beyond its bytes (at most): room kept
// behind a frame must outlast it.
constexpr std::size_t kFrameBookkeeping = 4096;

// Why a stream ends whose connection was let go at the control socket's bound.
constexpr std::string_view kLetGoCode = "too-many-connections";

class ControlObserverStream final : public ObserverStream {
 public:
  ControlObserverStream(ControlConnection& connection, const ObserverStreams::Serving& serving)
      : connection_(connection), serving_(serving), cut_(connection.start_stream()) {}
  bool ending() const override { return serving_.ending(); }
  std::string_view let_go() const override { return cut_->load() ? kLetGoCode : std::string_view(); }
  bool write_reply(const DaemonResponse& reply) override { return connection_.write_response_line(reply); }
  // A frame is started only once the connection can take all of it and `keep` bytes more: the daemon's
  // end, which stops the stream after the frame in progress, then never leaves one cut in half, and an
  // observer that stops reading still finds the frames that say why its stream ended. The wait starts
  // over whenever the observer took bytes: only one that takes none for kObserverSendDeadline stalls
  // the stream. A frame that could not fit even into an empty buffer is written as it goes, except at
  // the end. At the end a frame that does not fit is not started (the stream ends after the last whole
  // frame).
  FrameWrite write_frame(const std::vector<std::uint8_t>& frame, std::size_t keep) override {
    const std::size_t need = frame.size() + (keep > 0 ? keep + kFrameBookkeeping : 0);
    auto give_up = std::chrono::steady_clock::now() + kObserverSendDeadline;
    std::optional<std::size_t> queued;
    for (;;) {
      auto room = platform::send_room(connection_.connection());
      if (!room || room->now >= need) break;
      if (serving_.ending() || cut_->load()) return FrameWrite::kWritten;
      if (room->most < need) break;
      const auto now = std::chrono::steady_clock::now();
      if (queued && room->queued < *queued) give_up = now + kObserverSendDeadline;
      queued = room->queued;
      if (now >= give_up) return FrameWrite::kStalled;
      std::this_thread::sleep_for(kRoomPoll);
    }
    const bool written =
        connection_.connection().write_all(std::as_bytes(std::span(frame.data(), frame.size()))).has_value();
    return written ? FrameWrite::kWritten : FrameWrite::kFailed;
  }

 private:
  ControlConnection& connection_;
  const ObserverStreams::Serving& serving_;
  const std::shared_ptr<const std::atomic<bool>> cut_;
};

}  // namespace

void serve_observer_on(ControlConnection& connection, ObserverAttachment attachment,
                       const DaemonResponse& reply, ObserverStreams& streams) {
  const ObserverStreams::Serving serving(streams);  // until the connection is shut down
  // A client that stops reading holds the stream no longer than this per send.
  if (auto limited = platform::set_send_deadline(connection.connection(), kObserverSendDeadline); !limited)
    log_line(fmt::format("⚠️ Observer stream without a send deadline: {}", limited.error().message()));
  ControlObserverStream stream(connection, serving);
  serve_trace_observer(std::move(attachment), stream, reply);
  // The stream has ended (its closing frames written, or a send ran past its deadline): the connection
  // goes with it, and with it the thread that serves it.
  connection.connection().shutdown();
}

void handle_observe_trace(const ObserveTraceRequest& request, SessionRegistry& registry,
                          ObserverStreams& streams, const std::shared_ptr<ControlConnection>& stream) {
  std::shared_ptr<SessionTraceState> hub;
  std::string boot_id;
  std::uint64_t generation = 0;
  {
    auto reg = registry.lock();
    auto it = reg.sessions.find(request.session_id);
    if (it == reg.sessions.end()) {
      (void)stream->write_response_line(error_response("PTY session not found"));
      return;
    }
    if (!it->second->trace_hub) {
      (void)stream->write_response_line(error_response("terminal trace capture is disabled"));
      return;
    }
    hub = it->second->trace_hub;
    boot_id = it->second->daemon_boot_id;
    generation = it->second->session_generation;
  }
  auto attached =
      attach_trace_observer(hub, request.session_id, boot_id, generation, request.from_event_sequence, false);
  if (!attached) {
    (void)stream->write_response_line(error_response(attached.error()));
    return;
  }
  DaemonResponse reply;
  reply.success = true;
  const TraceObserverAttachmentWire& handshake = attached->handshake();
  reply.trace_response = TraceResponseWire{TraceObserverHandshakeWire{
      handshake.trace_id, handshake.frame_version, handshake.attachment_event_sequence}};
  serve_observer_on(*stream, std::move(*attached), reply, streams);
}

void publish_resize_fact(PtySession& session, std::uint16_t cols, std::uint16_t rows, bool applied) {
  if (!session.trace_hub) return;
  const SessionTraceIdentity identity{session.id, session.daemon_boot_id, session.session_generation};
  trace::ResizeResult result;
  if (applied) {
    result.value = trace::ResizeResult::Applied{cols, rows};
  } else {
    result.value = trace::ResizeResult::Failed{"adapter-resize-failed"};
  }
  auto body = build_resize_body(cols, rows, std::move(result));
  if (!body) return;
  const ControlFactFrame frame =
      applied ? ControlFactFrame{TraceObserverFrameKind::kStatus, "resize-applied", false}
              : ControlFactFrame{TraceObserverFrameKind::kFailure, "resize-failed", true};
  (void)publish_control_fact(*session.trace_hub, identity, std::move(*body), false, false, frame);
}

}  // namespace vorlane::pty

namespace vorlane::pty {
namespace {

constexpr auto kInputWriteLimit = std::chrono::seconds(2);
constexpr std::string_view kActionIdUsed = "attributed action id was already used by a different request";
constexpr std::string_view kWriterChanged =
    "writer authority changed during the write; the rest was not written";

// Stops a session whose required trace failed: no input is applied and its listener takes no client
// any more (it is woken; no lock is taken, so this may run under any of the request's locks).
void stop_session(std::atomic<bool>& stop_flag, platform::LocalServer* listener) {
  stop_flag.store(true);
  if (listener) listener->wake();
}

DaemonResponse attributed_reply(std::optional<std::string> message, AttributedWriteReceiptWire receipt) {
  DaemonResponse reply;
  reply.success = true;
  reply.message = std::move(message);
  reply.trace_response = TraceResponseWire{std::move(receipt)};
  return reply;
}

struct Lineage {
  std::string trace_id;
  std::uint64_t sequence = 0;
};

DaemonResponse rejection(const AttributedWriteRequest& request, std::uint64_t input_len, std::string reason,
                         std::optional<Lineage> lineage = std::nullopt) {
  AttributedWriteReceiptWire receipt;
  receipt.action_id = request.attribution.action_id;
  receipt.outcome = AttributedWriteOutcome::rejected_before_apply;
  receipt.requested_byte_count = input_len;
  if (lineage) {
    receipt.trace_id = lineage->trace_id;
    receipt.input_event_sequence = lineage->sequence;
  }
  return attributed_reply(std::move(reason), std::move(receipt));
}

// What makes two attributed writes the same request: the writer's claims and the input bytes.
std::string claims_digest(const AttributedWriteRequest& request, std::string_view input) {
  trace::Sha256 sha;
  trace::hash_length_prefixed(sha, request.owner_id);
  trace::hash_length_prefixed(sha, trace::u64_be_bytes(request.lease_epoch));
  trace::hash_length_prefixed(sha, input);
  return trace::hex_lower(sha.finish());
}

trace::ActionOutcome action_outcome(AttributedWriteOutcome outcome) {
  switch (outcome) {
    case AttributedWriteOutcome::applied:
      return trace::ActionOutcome::applied;
    case AttributedWriteOutcome::partially_applied:
      return trace::ActionOutcome::partially_applied;
    default:
      return trace::ActionOutcome::unknown;
  }
}

std::string_view input_frame_code(AttributedWriteOutcome outcome) {
  switch (outcome) {
    case AttributedWriteOutcome::applied:
      return "applied";
    case AttributedWriteOutcome::partially_applied:
      return "partially-applied";
    default:
      return "effect-may-have-occurred";
  }
}

// An action id reserved in the database for one request: given back when the request is refused before
// any byte is written, kept otherwise.
class ReservedActionId {
 public:
  ReservedActionId(std::shared_ptr<TraceDatabase> database, std::string action_id, std::string reserved_by)
      : database_(std::move(database)),
        action_id_(std::move(action_id)),
        reserved_by_(std::move(reserved_by)) {}
  ReservedActionId(const ReservedActionId&) = delete;
  ReservedActionId& operator=(const ReservedActionId&) = delete;
  ~ReservedActionId() {
    if (!kept_) (void)database_->release_action_id(action_id_, reserved_by_);
  }
  void keep() { kept_ = true; }

 private:
  std::shared_ptr<TraceDatabase> database_;
  std::string action_id_;
  std::string reserved_by_;
  bool kept_ = false;
};

}  // namespace

DaemonResponse handle_attributed_write(const AttributedWriteRequest& request, SessionRegistry& registry) {
  auto input = validate_attributed_write_request(request);
  if (!input) return error_response(input.error().text());
  const std::uint64_t len = input->size();

  std::shared_ptr<WriterAuthority> authority;
  std::shared_ptr<PtyInputWriter> pty_writer;
  std::shared_ptr<AttributedWriteReceipts> receipts;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::shared_ptr<platform::LocalServer> listener;
  std::shared_ptr<SessionTraceState> hub;
  std::string boot_id;
  std::uint64_t generation = 0;
  {
    auto reg = registry.lock();
    auto it = reg.sessions.find(request.session_id);
    if (it == reg.sessions.end()) return rejection(request, len, "PTY session not found");
    PtySession& session = *it->second;
    authority = session.writer_authority;
    pty_writer = session.pty_writer;
    receipts = session.attributed_write_receipts;
    stop_flag = session.stop_flag;
    listener = session.listener;
    hub = session.trace_hub;
    boot_id = session.daemon_boot_id;
    generation = session.session_generation;
  }
  const trace::PtySessionRef& target = request.attribution.target_pty;
  if (target.daemon_boot_id != boot_id || target.session_generation != generation)
    return rejection(request, len, "attribution targets a different PTY incarnation");

  const std::string& action_id = request.attribution.action_id;
  const std::string digest = claims_digest(request, *input);
  std::lock_guard<std::mutex> receipts_lock(receipts->mu);
  if (auto stored = receipts->by_action.find(action_id); stored != receipts->by_action.end()) {
    if (stored->second.claims_digest != digest) return rejection(request, len, std::string(kActionIdUsed));
    return attributed_reply("idempotent action receipt replay", stored->second.receipt);
  }

  // The lease is checked under the authority's lock, which is not held across the slow steps below (the
  // database look-up, the write, the trace commit): the owner's renewals are answered meanwhile.
  // The write counts as one of its epoch until its last byte: a change of owner waits for it, and it stops
  // at the change.
  std::optional<WriterAuthority::Write> epoch_write;
  {
    auto writer = authority->lock();
    const std::uint64_t now = unix_time_ms();
    if (!writer.state.live(now) || request.lease_epoch != writer.state.lease_epoch ||
        writer.state.owner_id != request.owner_id) {
      return rejection(request, len, "writer authority is stale or owned by another controller");
    }
    epoch_write.emplace(authority->begin_write_locked(writer));
  }
  if (input_gate_enabled()) {
    InputGate gate;
    if (auto rule = gate.classify(*input))
      return rejection(request, len,
                       fmt::format("daemon input gate blocked action: {}", input_gate_rule_name(*rule)));
  }

  // Admission of the input event, when the trace is active.
  std::optional<TraceWriteInFlight> in_flight;
  std::optional<Lineage> lineage;
  std::shared_ptr<TraceRuntime> runtime;
  std::optional<trace::TraceManifest> manifest;
  std::optional<ReservedActionId> reservation;
  if (hub) {
    // Action ids are unique across the whole trace database, whichever process or session uses them:
    // the id is reserved in the database file before any byte is written, and stays reserved (also when
    // the trace has failed meanwhile). An id reserved or stored before is refused.
    std::shared_ptr<TraceDatabase> database;
    {
      std::lock_guard<std::mutex> hub_lock(hub->mu);
      const TraceRuntimeStatus status = hub->runtime ? hub->runtime->status() : TraceRuntimeStatus{};
      if (hub->runtime && !status.active() && status.required.value_or(false)) {
        // A required trace that failed guards the input as a failing admission does.
        stop_session(*stop_flag, listener.get());
        return rejection(
            request, len,
            status.failure ? status.failure->message : std::string("required trace is not active"));
      }
      if (hub->runtime) database = hub->runtime->database();
    }
    if (database) {
      // Through the file at the path, which a replaced file's sessions share with later ones.
      auto current = database->at_path(unix_time_ms());
      if (!current)
        return rejection(
            request, len,
            fmt::format("attributed action id could not be checked: {}", current.error().message()));
      database = std::move(*current);
      std::string reserved_by =
          fmt::format("pty-session://{}/{}/{}", boot_id, request.session_id, generation);
      auto reserved = database->reserve_action_id(action_id, reserved_by, unix_time_ms());
      if (!reserved)
        return rejection(
            request, len,
            fmt::format("attributed action id could not be checked: {}", reserved.error().message()));
      if (*reserved == trace::ActionIdReservation::kTaken)
        return rejection(request, len, std::string(kActionIdUsed));
      reservation.emplace(std::move(database), action_id, std::move(reserved_by));
    }
    std::lock_guard<std::mutex> hub_lock(hub->mu);
    TraceRuntimeStatus status;
    if (hub->runtime) status = hub->runtime->status();
    if (hub->runtime && !status.active() && status.required.value_or(false)) {
      // (It failed while the action id was checked.)
      stop_session(*stop_flag, listener.get());
      return rejection(
          request, len,
          status.failure ? status.failure->message : std::string("required trace is not active"));
    }
    if (hub->ending) return rejection(request, len, "PTY session not found");  // it is being removed
    if (hub->runtime && status.active()) {
      const bool required = status.required.value_or(false);
      auto body = make_action_id(action_id);
      if (!body) return rejection(request, len, body.error().message());
      const std::uint64_t wall = hub->clock->wall_ms();
      const std::uint64_t mono = hub->clock->monotonic_ms();
      if (wall == 0)
        return rejection(
            request, len,
            trace::TraceRecordError(trace::TraceRecordError::Zero{"record_time.wall_ms"}).message());
      const SubmitOutcome outcome =
          hub->runtime->submit_control_fact(std::move(*body), true, false, wall, mono);
      std::optional<Lineage> reserved;
      if (outcome.admission && status.trace_id)
        reserved = Lineage{*status.trace_id, outcome.admission->sequence};
      switch (outcome.kind) {
        case SubmitOutcome::Kind::kDisabled:
          break;
        case SubmitOutcome::Kind::kFailed:
          if (required) stop_session(*stop_flag, listener.get());
          return rejection(request, len, outcome.failure->message);
        case SubmitOutcome::Kind::kAdmittedWakeLost:
          if (required) stop_session(*stop_flag, listener.get());
          return rejection(request, len, outcome.failure->message, reserved);
        case SubmitOutcome::Kind::kAdmitted:
          if (outcome.admission->dropped) {
            return rejection(request, len,
                             outcome.admission->reason ? trace::drop_reason_name(*outcome.admission->reason)
                                                       : std::string("trace action admission dropped"),
                             reserved);
          }
          lineage = Lineage{status.trace_id.value_or(std::string(kUnavailableTraceRef)),
                            outcome.admission->sequence};
          in_flight.emplace(hub);  // the trace is not sealed before this write's action is committed
          runtime = hub->runtime;
          manifest = *runtime->manifest();
          break;
      }
    }
  }

  if (reservation) reservation->keep();  // from here on the id names input that may reach the shell
  if (ime_switch_enabled() && input->find('\r') != std::string::npos) switch_keyboard_to_us_english();
  const std::uint64_t epoch = epoch_write->epoch();
  const PtyInputWriter::Written write = pty_writer->write_within(
      *input, kInputWriteLimit, [authority, epoch] { return authority->superseded(epoch); });
  const bool superseded = !write.complete && authority->superseded(epoch);
  epoch_write.reset();  // its last byte has reached the terminal
  const std::uint64_t written = write.bytes;
  AttributedWriteOutcome outcome =
      write.complete ? AttributedWriteOutcome::applied : AttributedWriteOutcome::effect_may_have_occurred;

  std::optional<std::string> message;
  if (superseded) message = std::string(kWriterChanged);
  std::optional<Lineage> receipt_lineage;
  if (lineage) {
    const std::uint64_t s = lineage->sequence;
    const std::uint64_t s_end = s == std::numeric_limits<std::uint64_t>::max() ? s : s + 1;
    trace::TerminalControlAction action;
    action.action_id = action_id;
    action.trace_id = lineage->trace_id;
    action.sequence = s;
    action.occurred_at_ms = request.attribution.requested_at_ms;
    action.target = manifest->terminal;
    action.requested_by = request.attribution.requested_by;
    action.executed_by = manifest->recorded_by;
    action.on_behalf_of = request.attribution.on_behalf_of;
    action.run_ref = request.attribution.run_ref;
    action.action.value = trace::ControlActionKind::Keystrokes{};
    action.input.value = trace::PayloadDescriptor::Metadata{
        trace::PayloadDigest{
            trace::PayloadDigest::Omitted{trace::DigestOmissionReason::metadata_only_policy}},
        len, trace::SensitivityDisposition{trace::SensitivityDisposition::Unknown{}}};
    action.application.requested_range = trace::SequenceRange{s, s_end};
    if (written > 0) action.application.applied_range = trace::SequenceRange{s, s_end};
    action.application.requested_byte_count = len;
    action.application.applied_byte_count = written;
    action.writer_authority_ref =
        fmt::format("writer-authority://pty-daemon/{}/{}", request.owner_id, request.lease_epoch);
    action.outcome = action_outcome(outcome);
    trace::TerminalRelation relation;
    relation.relation_id = fmt::format("relation://controlled/{}", action_id);
    relation.trace_id = lineage->trace_id;
    relation.occurred_at_ms = request.attribution.requested_at_ms;
    relation.terminal = manifest->terminal;
    relation.subject = request.attribution.requested_by;
    relation.relation.value = trace::TerminalRelationKind::Controlled{action_id};
    auto committed = runtime->commit_input_action(std::move(action), std::move(relation), kTraceCommandLimit);
    if (!committed) {
      outcome = AttributedWriteOutcome::effect_may_have_occurred;
      message = fmt::format("terminal input trace commit failed: {}", committed.error().display());
      receipt_lineage = lineage;
    } else if (*committed) {
      receipt_lineage = lineage;
      std::lock_guard<std::mutex> hub_lock(hub->mu);
      TraceObserverFrame frame = session_frame(SessionTraceIdentity{request.session_id, boot_id, generation},
                                               lineage->trace_id, TraceObserverFrameKind::kInput);
      frame.event_range = trace::SequenceRange{s, s_end};
      frame.status_code = std::string(input_frame_code(outcome));
      if (!hub->input_frames_closed) broadcast_observer_frame(*hub, std::move(frame));
    }
  }
  AttributedWriteReceiptWire receipt;
  receipt.action_id = action_id;
  receipt.outcome = outcome;
  receipt.requested_byte_count = len;
  receipt.accepted_byte_count = len;
  receipt.applied_byte_count = written;
  if (receipt_lineage) {
    receipt.trace_id = receipt_lineage->trace_id;
    receipt.input_event_sequence = receipt_lineage->sequence;
  }
  receipts->store(action_id, AttributedWriteReceipts::Entry{digest, receipt});
  return attributed_reply(std::move(message), std::move(receipt));
}

}  // namespace vorlane::pty

namespace vorlane::pty {
namespace {

bool inside(const trace::SequenceRange& r, const std::optional<trace::SequenceRange>& outer) {
  return outer && r.start_inclusive >= outer->start_inclusive && r.end_exclusive <= outer->end_exclusive;
}

ObservationBundleCommitReceiptWire request_receipt(const trace::TerminalObservationFactBundleRequest& request,
                                                   ObservationCommitState state) {
  ObservationBundleCommitReceiptWire receipt;
  receipt.state = state;
  receipt.trace_id = request.trace_id;
  receipt.event_range = request.event_range;
  receipt.source_range = request.source_range;
  receipt.representation = request.representation;
  receipt.observer_attachment_ref = request.observer_attachment_ref;
  return receipt;
}

DaemonResponse bundle_success(ObservationBundleCommitReceiptWire receipt) {
  DaemonResponse reply;
  reply.success = true;
  reply.trace_response = TraceResponseWire{std::move(receipt)};
  return reply;
}

DaemonResponse bundle_failure(const trace::TerminalObservationFactBundleRequest& request, std::string code,
                              bool required) {
  ObservationBundleCommitReceiptWire receipt = request_receipt(
      request, required ? ObservationCommitState::not_eligible : ObservationCommitState::best_effort_failed);
  receipt.failure_code = code;
  DaemonResponse reply;
  reply.success = !required;
  if (required) reply.error = code;
  reply.trace_response = TraceResponseWire{std::move(receipt)};
  return reply;
}

}  // namespace

DaemonResponse handle_commit_observation_bundle(const CommitObservationBundleRequest& body,
                                                SessionRegistry& registry) {
  trace::TerminalObservationFactBundleRequest request = body.request;
  const RendererObservationProgressProofWire& proof = body.progress;
  if (auto checked = trace::validate_observation_bundle_request(request); !checked)
    return error_response(checked.error().message());
  if (auto invalid = validate_renderer_observation_proof(proof)) return error_response(invalid->text());
  if (body.session_id != proof.session_id || request.trace_id != proof.trace_id ||
      request.observer_attachment_ref != proof.observer_attachment_ref ||
      !(request.event_range == proof.event_range) || request.source_range != proof.source_range) {
    return error_response("observation request and renderer proof identity mismatch");
  }
  std::shared_ptr<SessionTraceState> hub;
  std::string boot_id;
  std::uint64_t generation = 0;
  {
    auto reg = registry.lock();
    auto it = reg.sessions.find(body.session_id);
    if (it == reg.sessions.end()) return error_response("PTY session not found");
    if (!it->second->trace_hub) return error_response("terminal trace capture is disabled");
    hub = it->second->trace_hub;
    boot_id = it->second->daemon_boot_id;
    generation = it->second->session_generation;
  }
  if (proof.daemon_boot_id != boot_id || proof.session_generation != generation)
    return error_response("renderer proof targets a different PTY incarnation");

  std::shared_ptr<TraceRuntime> runtime;
  TraceRuntimeStatus status;
  std::shared_ptr<ObserverAudit> audit;
  {
    std::lock_guard<std::mutex> lock(hub->mu);
    if (!hub->runtime) return error_response("terminal trace runtime is unavailable");
    runtime = hub->runtime;
    status = runtime->status();
    auto it = hub->audits.find(proof.observer_attachment_ref);
    if (it == hub->audits.end()) return error_response("observer-attachment-expired");
    audit = it->second;
  }
  const bool required = status.required.value_or(false);
  if (!status.active() || status.trace_id != request.trace_id)
    return bundle_failure(request, "terminal-trace-not-active", required);

  const ObserverAuditRecord record = audit->snapshot();
  if (record.observer_attachment_ref != proof.observer_attachment_ref || record.trace_id != proof.trace_id ||
      record.daemon_boot_id != proof.daemon_boot_id || record.session_id != proof.session_id ||
      record.session_generation != proof.session_generation ||
      proof.event_range.start_inclusive < record.attachment_event_sequence ||
      !inside(proof.event_range, record.delivered_event_range) ||
      (proof.source_range && !inside(*proof.source_range, record.delivered_source_range))) {
    return error_response("renderer proof exceeds the observer delivery audit");
  }
  const bool initial = record.initial && record.attachment_event_sequence == 0;
  const std::optional<std::string> audit_code = non_clean_end_code(record.end_code);
  if (!request.discontinuity) {
    std::optional<std::string> code = proof.discontinuity_code;
    if (!code && !initial) code = "observer-attachment-not-initial";
    if (!code) code = audit_code;
    if (code) request.discontinuity = trace::ObservationDiscontinuity{*code, std::nullopt, std::nullopt};
  } else {
    const std::string& code = request.discontinuity->code;
    const bool backed = code == proof.discontinuity_code ||
                        (code == "observer-attachment-not-initial" && !initial) || code == audit_code;
    if (!backed) return error_response("observation discontinuity is not backed by progress or audit");
  }
  if (request.discontinuity &&
      (request.proposed_completeness == trace::ObservationCompleteness::exact_range ||
       request.proposed_completeness == trace::ObservationCompleteness::replay_complete)) {
    request.proposed_completeness = trace::ObservationCompleteness::partial;
  }

  bool submit_required = required || body.persistence == ObservationPersistence::required;
  if (!required && body.persistence == ObservationPersistence::disabled)
    return bundle_success(request_receipt(request, ObservationCommitState::not_eligible));
  auto committed = runtime->submit_observation_bundle(request, kTraceCommandLimit);
  if (!committed) {
    const auto& error = committed.error();
    if (std::holds_alternative<TraceCommitError::TimedOut>(error.value))
      return bundle_failure(request, "observation-bundle-timeout", submit_required);
    if (std::holds_alternative<TraceCommitError::Rejected>(error.value))
      return bundle_failure(request, "observation-bundle-rejected", submit_required);
    return bundle_failure(request, "observation-bundle-worker-unavailable", submit_required);
  }
  if (!*committed) return bundle_failure(request, "terminal-trace-disabled", submit_required);
  const trace::ObservationBundleCommit& commit = **committed;
  ObservationBundleCommitReceiptWire receipt =
      request_receipt(request, commit.already_present ? ObservationCommitState::already_present
                                                      : ObservationCommitState::inserted);
  receipt.observation_id = commit.observation_id;
  receipt.episode_id = commit.episode_id;
  receipt.relation_ids = commit.relation_ids;
  receipt.representation = commit.representation;
  receipt.completeness = commit.completeness;
  receipt.gap_refs = commit.gap_refs;
  return bundle_success(std::move(receipt));
}

}  // namespace vorlane::pty
