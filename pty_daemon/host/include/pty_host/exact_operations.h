// Exact operations: requests aimed at one session incarnation (id, boot id, generation), and the cache
// of action receipts that makes close and writer-transfer safe to send again.
//
// A stored receipt is replayed only for the same action id, fingerprint, session id and operation kind;
// an action id reused for anything else is refused. While one copy of a request runs, its action id is
// reserved: a second copy waits for it and then gets the replay (or runs itself when the first failed).
// At most 256 receipts are kept, the oldest stored first evicted.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "pty_host/notification_hub.h"
#include "pty_host/session.h"
#include "pty_protocol/exact_operation.h"
#include "pty_protocol/response.h"

namespace vorlane::pty {

class ActionReceipts {
 public:
  static constexpr std::size_t kCapacity = 256;

  struct Proceed {};
  struct Replay {
    ExactActionReceipt receipt;
  };
  struct Conflict {
    std::string error;
  };
  using Begin = std::variant<Proceed, Replay, Conflict>;

  // On Proceed the caller owns the reservation and must call finish.
  Begin begin(const std::string& action_id, const std::string& fingerprint, const std::string& session_id,
              std::string_view op_kind);
  // Ends a reservation; stores the receipt when the action completed.
  void finish(const std::string& action_id, std::optional<ExactActionReceipt> receipt,
              std::string_view op_kind);
  std::size_t size();

 private:
  struct Stored {
    ExactActionReceipt receipt;
    std::string op_kind;
  };
  struct InFlight {
    std::string fingerprint;
    std::string session_id;
    std::string op_kind;
  };
  std::mutex mu_;
  std::condition_variable done_;
  std::unordered_map<std::string, Stored> receipts_;
  std::deque<std::string> order_;
  std::unordered_map<std::string, InFlight> in_flight_;
};

// ACTION_RECEIPTS of the process.
ActionReceipts& action_receipts();

DaemonResponse handle_exact_operation(const ExactOperationRequest& request, SessionRegistry& registry,
                                      NotificationHub& hub, ActionReceipts& receipts);

}  // namespace vorlane::pty
