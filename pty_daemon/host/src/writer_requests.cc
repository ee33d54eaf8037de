#include "pty_host/writer_requests.h"

#include <fmt/format.h>

#include "pty_host/session_identity.h"

namespace vorlane::pty {
namespace {

DaemonResponse session_not_found(const std::string& id) {
  return error_response(fmt::format("Session not found: {}", id));
}

// Runs `op` on the locked state of the session's authority and answers with the state afterwards (once
// the writes of an epoch it ended have stopped).
template <class Op>
DaemonResponse with_authority(SessionRegistry& registry, const std::string& session_id, Op op) {
  auto authority = lookup_writer_authority(registry, session_id);
  if (!authority) return session_not_found(session_id);
  auto locked = authority->lock();
  const std::uint64_t now = unix_time_ms();
  const std::uint64_t epoch = locked.state.lease_epoch;
  WriterError error = op(locked.state, now);
  if (error) return writer_state_response(false, locked.state, std::string(*error), now);
  DaemonResponse reply = writer_state_response(true, locked.state, std::nullopt, now);
  // The owner changed: the answer comes once the previous owners' writes have stopped.
  if (locked.state.lease_epoch != epoch) authority->settle_older_writes(locked, kEpochChangeWait);
  return reply;
}

}  // namespace

DaemonResponse error_response(std::string text) {
  DaemonResponse reply;
  reply.success = false;
  reply.error = std::move(text);
  return reply;
}

std::shared_ptr<WriterAuthority> lookup_writer_authority(SessionRegistry& registry,
                                                         const std::string& session_id) {
  auto reg = registry.lock();
  auto it = reg.sessions.find(session_id);
  if (it == reg.sessions.end()) return nullptr;
  return it->second->writer_authority;
}

DaemonResponse writer_state_response(bool success, const WriterState& state, std::optional<std::string> error,
                                     std::uint64_t now_ms) {
  DaemonResponse reply;
  reply.success = success;
  reply.error = std::move(error);
  reply.protocol_version = kProtocolVersion;
  reply.owner_id = state.live_owner(now_ms);
  reply.lease_epoch = state.lease_epoch;
  reply.lease_until_ms = state.lease_until_ms;
  return reply;
}

DaemonResponse handle_writer_state(const WriterStateRequest& request, SessionRegistry& registry) {
  return with_authority(registry, request.session_id,
                        [](WriterState&, std::uint64_t) -> WriterError { return {}; });
}

DaemonResponse handle_acquire_writer(const AcquireWriterRequest& r, SessionRegistry& registry) {
  return with_authority(registry, r.session_id, [&](WriterState& s, std::uint64_t now) {
    return acquire_writer(s, r.owner_id, r.expected_epoch, r.lease_ms, now);
  });
}

DaemonResponse handle_adopt_writer(const AdoptWriterAuthorityRequest& r, SessionRegistry& registry) {
  return with_authority(registry, r.session_id, [&](WriterState& s, std::uint64_t) -> WriterError {
    if (!valid_owner_id(r.owner_id)) return "invalid writer authority owner";
    // The clock is read after the owner check.
    return adopt_writer_authority(s, r.owner_id, r.expected_local_epoch, r.authority_epoch, r.lease_ms,
                                  unix_time_ms());
  });
}

DaemonResponse handle_renew_writer(const RenewWriterRequest& r, SessionRegistry& registry) {
  return with_authority(registry, r.session_id, [&](WriterState& s, std::uint64_t now) {
    return renew_writer(s, r.owner_id, r.lease_epoch, r.lease_ms, now);
  });
}

DaemonResponse handle_release_writer(const ReleaseWriterRequest& r, SessionRegistry& registry) {
  return with_authority(registry, r.session_id, [&](WriterState& s, std::uint64_t) {
    return release_writer(s, r.owner_id, r.lease_epoch);
  });
}

DaemonResponse handle_transfer_writer(const TransferWriterRequest& r, SessionRegistry& registry) {
  return with_authority(registry, r.session_id, [&](WriterState& s, std::uint64_t now) {
    return transfer_writer_lease(s, r.owner_id, r.lease_epoch, r.next_owner_id, r.lease_ms, now);
  });
}

}  // namespace vorlane::pty
