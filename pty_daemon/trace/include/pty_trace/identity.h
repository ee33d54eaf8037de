// A traced session's identity and every reference derived from it.
//
// The identity H is SHA-256 over eight labelled fields, each label and each value fed as its byte count
// (8 bytes big-endian) followed by its bytes, written as 64 lower-case hexadecimal characters:
//
//   "schema"         "pty-daemon-trace-identity-v1"
//   "machine"        the machine reference
//   "session"        the session id
//   "boot"           the daemon boot id (empty when absent)
//   "generation"     the session generation, 8 bytes big-endian (8 zero bytes when absent)
//   "adapter-kind"   "posix-pty", "conpty", "emulator" or "remote"
//   "adapter"        the adapter reference
//   "native-surface" the native surface reference
//
// References: "trace://pty-daemon/H", "event://pty-daemon/H/", "gap://pty-daemon/H/",
// "producer-lease://pty-daemon/H", "trace-producer://pty-daemon/H", "gap-ledger://pty-daemon/H",
// "seal://pty-daemon/H".
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "terminal_trace_contract/errors.h"
#include "terminal_trace_contract/identity.h"

namespace vorlane::pty {

struct TraceIdentityInput {
  std::string_view machine_ref;
  const trace::PtySessionRef* session = nullptr;
  trace::AdapterKind adapter_kind = trace::AdapterKind::con_pty;
  std::string_view adapter_ref;
  std::string_view native_surface_ref;
};

std::string derive_trace_identity(const TraceIdentityInput& input);

struct TraceReferences {
  std::string trace_id;
  std::string event_id_prefix;
  std::string gap_id_prefix;
  std::string lease_ref;
  std::string producer_authority_ref;
  std::string gap_ledger_ref;
  std::string seal_ref;
};
TraceReferences trace_references(std::string_view identity);

// "adapter://pty-daemon/{boot}/{generation}" and "terminal://pty-daemon/{session}/{boot}/{generation}".
std::string daemon_adapter_ref(std::string_view daemon_boot_id, std::uint64_t generation);
std::string daemon_native_surface_ref(std::string_view session_id, std::string_view daemon_boot_id,
                                      std::uint64_t generation);

// The daemon_session host of a traced session, checked.
std::expected<trace::TerminalHost, trace::TraceContractError> build_daemon_session_projection(
    trace::AdapterKind adapter_kind, std::string_view adapter_ref, std::string_view native_surface_ref,
    const trace::PtySessionRef& session);

inline constexpr std::string_view kDataDirUnavailable = "platform data directory is unavailable";

// <roaming data folder>/Vorlane/protocols/oxel/database/terminal-trace.db; no folder is created.
std::expected<std::filesystem::path, std::string> default_trace_store_path();

// The worker thread's name: "terminal-trace-" and the first 12 characters of the identity.
std::string trace_worker_thread_name(std::string_view identity);

}  // namespace vorlane::pty
