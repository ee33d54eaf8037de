// The six writer-lease requests of the control socket. Each looks the session's authority up (releasing
// the registry lock before taking the authority lock), applies its rule and answers with the writer
// state: protocolVersion 7, ownerId (only while the lease is live), leaseEpoch and leaseUntilMs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pty_host/session.h"
#include "pty_protocol/request.h"
#include "pty_protocol/response.h"

namespace vorlane::pty {

std::shared_ptr<WriterAuthority> lookup_writer_authority(SessionRegistry& registry,
                                                         const std::string& session_id);

DaemonResponse writer_state_response(bool success, const WriterState& state, std::optional<std::string> error,
                                     std::uint64_t now_ms);

DaemonResponse handle_writer_state(const WriterStateRequest& request, SessionRegistry& registry);
DaemonResponse handle_acquire_writer(const AcquireWriterRequest& request, SessionRegistry& registry);
DaemonResponse handle_adopt_writer(const AdoptWriterAuthorityRequest& request, SessionRegistry& registry);
DaemonResponse handle_renew_writer(const RenewWriterRequest& request, SessionRegistry& registry);
DaemonResponse handle_release_writer(const ReleaseWriterRequest& request, SessionRegistry& registry);
DaemonResponse handle_transfer_writer(const TransferWriterRequest& request, SessionRegistry& registry);

DaemonResponse error_response(std::string text);

}  // namespace vorlane::pty
