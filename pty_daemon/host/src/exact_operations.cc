#include "pty_host/exact_operations.h"

#include <fmt/format.h>

#include "pty_host/log.h"
#include "pty_host/session_end.h"
#include "pty_host/session_identity.h"
#include "pty_host/trace_requests.h"
#include "pty_host/writer_requests.h"

namespace vorlane::pty {
namespace {

constexpr std::string_view kFingerprintConflict =
    "action-conflict: action id reused with a different fingerprint";
constexpr std::string_view kOperationConflict = "action-conflict: action id reused for a different operation";

std::string_view op_kind_name(const ExactOperationKind& kind) {
  switch (kind.value.index()) {
    case 0:
      return "close";
    case 1:
      return "resize";
    case 2:
      return "writer-state";
    default:
      return "writer-transfer";
  }
}

ExactActionReceipt applied_receipt(const ExactOperationRequest& request) {
  ExactActionReceipt receipt;
  receipt.action_id = request.action_id;
  receipt.action_fingerprint = request.action_fingerprint.value_or("");
  receipt.disposition = ActionDisposition::applied;
  receipt.session_id = request.session_id;
  receipt.completed_at_ms = unix_time_ms();
  return receipt;
}

DaemonResponse stale_reply(const std::string& session_id, std::string error,
                           std::optional<std::string> boot_id, std::optional<std::uint64_t> generation) {
  DaemonResponse reply;
  reply.success = false;
  reply.session_id = session_id;
  reply.error = std::move(error);
  ExactOperationResponse exact;
  exact.stale_target = true;
  exact.actual_boot_id = std::move(boot_id);
  exact.actual_generation = generation;
  reply.exact_response = std::move(exact);
  return reply;
}

// Ends the reservation on every path.
class Reservation {
 public:
  Reservation(ActionReceipts& receipts, std::string action_id, std::string_view op_kind)
      : receipts_(receipts), action_id_(std::move(action_id)), op_kind_(op_kind) {}
  ~Reservation() { receipts_.finish(action_id_, std::move(receipt_), op_kind_); }
  void complete(ExactActionReceipt receipt) { receipt_ = std::move(receipt); }

 private:
  ActionReceipts& receipts_;
  std::string action_id_;
  std::string_view op_kind_;
  std::optional<ExactActionReceipt> receipt_;
};

}  // namespace

ActionReceipts::Begin ActionReceipts::begin(const std::string& action_id, const std::string& fingerprint,
                                            const std::string& session_id, std::string_view op_kind) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (auto it = receipts_.find(action_id); it != receipts_.end()) {
      const Stored& stored = it->second;
      if (stored.receipt.action_fingerprint != fingerprint)
        return Conflict{std::string(kFingerprintConflict)};
      if (stored.receipt.session_id != session_id || stored.op_kind != op_kind)
        return Conflict{std::string(kOperationConflict)};
      return Replay{stored.receipt};
    }
    auto running = in_flight_.find(action_id);
    if (running == in_flight_.end()) break;
    if (running->second.fingerprint != fingerprint) return Conflict{std::string(kFingerprintConflict)};
    if (running->second.session_id != session_id || running->second.op_kind != op_kind)
      return Conflict{std::string(kOperationConflict)};
    done_.wait(lock);
  }
  in_flight_.emplace(action_id, InFlight{fingerprint, session_id, std::string(op_kind)});
  return Proceed{};
}

void ActionReceipts::finish(const std::string& action_id, std::optional<ExactActionReceipt> receipt,
                            std::string_view op_kind) {
  std::lock_guard<std::mutex> lock(mu_);
  in_flight_.erase(action_id);
  if (receipt) {
    if (!receipts_.contains(action_id)) {
      order_.push_back(action_id);
      if (order_.size() > kCapacity) {
        receipts_.erase(order_.front());
        order_.pop_front();
      }
    }
    receipts_.insert_or_assign(action_id, Stored{std::move(*receipt), std::string(op_kind)});
  }
  done_.notify_all();
}

std::size_t ActionReceipts::size() {
  std::lock_guard<std::mutex> lock(mu_);
  return receipts_.size();
}

ActionReceipts& action_receipts() {
  static ActionReceipts receipts;
  return receipts;
}

DaemonResponse handle_exact_operation(const ExactOperationRequest& request, SessionRegistry& registry,
                                      NotificationHub& hub, ActionReceipts& receipts) {
  if (auto invalid = validate_exact_operation_request(request)) {
    return error_response(fmt::format("invalid exact operation: {}", invalid->text()));
  }
  const std::string_view kind = op_kind_name(request.operation);
  const bool receipted = kind == "close" || kind == "writer-transfer";
  std::optional<Reservation> reservation;
  if (receipted) {
    auto begun =
        receipts.begin(request.action_id, request.action_fingerprint.value_or(""), request.session_id, kind);
    if (auto* conflict = std::get_if<ActionReceipts::Conflict>(&begun))
      return error_response(conflict->error);
    if (auto* replay = std::get_if<ActionReceipts::Replay>(&begun)) {
      DaemonResponse reply;
      reply.success = true;
      reply.session_id = request.session_id;
      reply.message = "duplicate action replayed";
      ExactActionReceipt receipt = replay->receipt;
      receipt.disposition = ActionDisposition::duplicate_replayed;
      reply.exact_response = ExactOperationResponse{};
      reply.exact_response->action_receipt = std::move(receipt);
      return reply;
    }
    reservation.emplace(receipts, request.action_id, kind);
  }

  auto reg = registry.lock();
  auto it = reg.sessions.find(request.session_id);
  if (it == reg.sessions.end())
    return error_response(fmt::format("Session not found: {}", request.session_id));
  PtySession& session = *it->second;
  if (session.daemon_boot_id != request.expected_boot_id ||
      session.session_generation != request.expected_generation) {
    return stale_reply(request.session_id, "stale-target: exact incarnation mismatch", session.daemon_boot_id,
                       session.session_generation);
  }

  switch (request.operation.value.index()) {
    case 0: {  // close
      SessionPtr taken = take_session(reg.sessions, request.session_id);
      reg.lock.unlock();
      DaemonResponse reply = close_session(std::move(taken), registry, hub, CloseKind::kExactClose);
      if (reply.success) {
        ExactActionReceipt receipt = applied_receipt(request);
        reservation->complete(receipt);
        reply.exact_response = ExactOperationResponse{};
        reply.exact_response->action_receipt = std::move(receipt);
      }
      return reply;
    }
    case 1: {  // resize
      const auto& resize = std::get<ExactOperationKind::Resize>(request.operation.value);
      quorin_pty::PtyGeometry geometry;
      geometry.cols = std::max<std::uint16_t>(resize.cols, 1);
      geometry.rows = std::max<std::uint16_t>(resize.rows, 1);
      geometry.pixel_width = resize.pixel_width.value_or(0);
      geometry.pixel_height = resize.pixel_height.value_or(0);
      if (auto resized = session.master->resize(geometry); !resized) {
        publish_resize_fact(session, geometry.cols, geometry.rows, false);
        return error_response(fmt::format("Resize failed: {}", resized.error().message()));
      }
      { std::lock_guard<std::mutex> barrier(*session.quorin_writer); }
      session.rows = geometry.rows;
      session.cols = geometry.cols;
      publish_resize_fact(session, geometry.cols, geometry.rows, true);
      DaemonResponse reply;
      reply.success = true;
      return reply;
    }
    case 2: {  // writer-state
      auto authority = session.writer_authority;
      reg.lock.unlock();
      auto locked = authority->lock();
      return writer_state_response(true, locked.state, std::nullopt, unix_time_ms());
    }
    default: {  // writer-transfer
      const auto& transfer = std::get<ExactOperationKind::WriterTransfer>(request.operation.value);
      auto authority = session.writer_authority;
      reg.lock.unlock();
      WriterState snapshot;
      {
        auto locked = authority->lock();
        if (!locked.state.owner_id) {
          DaemonResponse reply = error_response("no writer authority to transfer");
          reply.session_id = request.session_id;
          return reply;
        }
        const std::string owner = *locked.state.owner_id;
        if (WriterError refused =
                transfer_writer_lease(locked.state, owner, transfer.expected_epoch, transfer.new_owner_id,
                                      std::nullopt, unix_time_ms())) {
          DaemonResponse reply = error_response(std::string(*refused));
          reply.session_id = request.session_id;
          return reply;
        }
        snapshot = locked.state;
        authority->settle_older_writes(locked, kEpochChangeWait);  // the previous owner's writes stop first
      }
      bool same_incarnation = false;
      {
        auto again = registry.lock();
        auto found = again.sessions.find(request.session_id);
        same_incarnation = found != again.sessions.end() &&
                           found->second->daemon_boot_id == request.expected_boot_id &&
                           found->second->session_generation == request.expected_generation;
      }
      if (!same_incarnation) {
        return stale_reply(request.session_id, "stale-target: incarnation changed during transfer",
                           std::nullopt, std::nullopt);
      }
      ExactActionReceipt receipt = applied_receipt(request);
      reservation->complete(receipt);
      DaemonResponse reply;
      reply.success = true;
      reply.session_id = request.session_id;
      reply.owner_id = snapshot.owner_id;
      reply.lease_epoch = snapshot.lease_epoch;
      reply.lease_until_ms = snapshot.lease_until_ms;
      reply.exact_response = ExactOperationResponse{};
      reply.exact_response->action_receipt = std::move(receipt);
      return reply;
    }
  }
}

}  // namespace vorlane::pty
