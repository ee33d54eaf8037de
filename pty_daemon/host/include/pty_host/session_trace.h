// The trace side of session creation and of a session's requests: the activation of a traced session's
// runtime with its receipt, the initial observer, the "spawned" fact, the guard that ends the trace of a
// creation that fails, and the receipts of attributed writes.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pty_host/session.h"
#include "pty_protocol/request.h"
#include "pty_protocol/response.h"
#include "pty_trace/capture.h"
#include "pty_trace/observers.h"

namespace vorlane::pty {

struct SessionTraceStart {
  std::shared_ptr<SessionTraceState> hub;  // absent without a (valid) capture
  std::optional<TraceActivationReceiptWire> activation_receipt;
  std::optional<ObserverAttachment> observer;
  std::optional<std::string> observer_unavailable_reason;
};

// Activation and the initial observer; an error text fails the creation.
std::expected<SessionTraceStart, std::string> start_session_trace(const CreateSessionRequest& request,
                                                                  const SessionTraceIdentity& session);

// Publishes "spawned"; an error text (required capture only) fails the creation.
std::optional<std::string> publish_spawned_fact(SessionTraceState& hub, const SessionTraceIdentity& session);

// At the daemon's shutdown, once the sessions' process trees were ended: every traced session's trace is
// finalised with its forced exit, all in parallel and within the shutdown's bound.
void end_session_traces_at_shutdown(const std::vector<SessionPtr>& sessions);

// Ends the trace of a creation that failed after the trace started.
class StartupAbortGuard {
 public:
  StartupAbortGuard(std::shared_ptr<SessionTraceState> hub, std::string session_id, std::string boot_id,
                    std::uint64_t generation)
      : hub_(std::move(hub)),
        session_id_(std::move(session_id)),
        boot_id_(std::move(boot_id)),
        generation_(generation) {}
  ~StartupAbortGuard();
  void disarm() { armed_ = false; }

 private:
  std::shared_ptr<SessionTraceState> hub_;
  std::string session_id_;
  std::string boot_id_;
  std::uint64_t generation_ = 0;
  bool armed_ = true;
};

// Receipts of attributed writes, oldest first out past kCapacity.
struct AttributedWriteReceipts {
  static constexpr std::size_t kCapacity = 256;
  struct Entry {
    std::string claims_digest;  // owner, lease epoch and the input bytes
    AttributedWriteReceiptWire receipt;
  };
  std::mutex mu;
  std::map<std::string, Entry> by_action;
  std::deque<std::string> order;

  void store(const std::string& action_id, Entry entry);
};

}  // namespace vorlane::pty
