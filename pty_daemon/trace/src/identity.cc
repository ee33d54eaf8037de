#include "pty_trace/identity.h"

#include <fmt/format.h>

#include "terminal_trace_contract/hashing.h"
#include "terminal_trace_contract/validation.h"
#include "vorlane/platform/known_folders.h"

namespace vorlane::pty {
namespace {

constexpr std::string_view kIdentitySchema = "pty-daemon-trace-identity-v1";
constexpr std::size_t kThreadIdentityChars = 12;

std::string_view identity_adapter_kind(trace::AdapterKind kind) {
  switch (kind) {
    case trace::AdapterKind::posix_pty:
      return "posix-pty";
    case trace::AdapterKind::con_pty:
      return "conpty";
    case trace::AdapterKind::emulator:
      return "emulator";
    case trace::AdapterKind::remote:
      return "remote";
  }
  return "remote";
}

}  // namespace

std::string derive_trace_identity(const TraceIdentityInput& input) {
  trace::Sha256 sha;
  auto field = [&](std::string_view label, std::string_view value) {
    trace::hash_length_prefixed(sha, label);
    trace::hash_length_prefixed(sha, value);
  };
  const trace::PtySessionRef empty;
  const trace::PtySessionRef& session = input.session ? *input.session : empty;
  field("schema", kIdentitySchema);
  field("machine", input.machine_ref);
  field("session", session.session_id);
  field("boot", session.daemon_boot_id.value_or(std::string()));
  field("generation", trace::u64_be_bytes(session.session_generation.value_or(0)));
  field("adapter-kind", identity_adapter_kind(input.adapter_kind));
  field("adapter", input.adapter_ref);
  field("native-surface", input.native_surface_ref);
  return trace::hex_lower(sha.finish());
}

TraceReferences trace_references(std::string_view h) {
  return TraceReferences{fmt::format("trace://pty-daemon/{}", h),
                         fmt::format("event://pty-daemon/{}/", h),
                         fmt::format("gap://pty-daemon/{}/", h),
                         fmt::format("producer-lease://pty-daemon/{}", h),
                         fmt::format("trace-producer://pty-daemon/{}", h),
                         fmt::format("gap-ledger://pty-daemon/{}", h),
                         fmt::format("seal://pty-daemon/{}", h)};
}

std::string daemon_adapter_ref(std::string_view daemon_boot_id, std::uint64_t generation) {
  return fmt::format("adapter://pty-daemon/{}/{}", daemon_boot_id, generation);
}

std::string daemon_native_surface_ref(std::string_view session_id, std::string_view daemon_boot_id,
                                      std::uint64_t generation) {
  return fmt::format("terminal://pty-daemon/{}/{}/{}", session_id, daemon_boot_id, generation);
}

std::expected<trace::TerminalHost, trace::TraceContractError> build_daemon_session_projection(
    trace::AdapterKind adapter_kind, std::string_view adapter_ref, std::string_view native_surface_ref,
    const trace::PtySessionRef& session) {
  if (!trace::validate_exact_daemon_identity(session)) {
    return std::unexpected(trace::TraceContractError(
        trace::TraceContractError::Inconsistent{"host.daemon_session", "invalid-exact-daemon-projection"}));
  }
  trace::TerminalHost host;
  host.kind = trace::HostKind::daemon_session;
  host.host_instance_ref = fmt::format("host://pty-daemon/{}", session.session_id);
  host.host_boot_ref = fmt::format("boot://pty-daemon/{}", session.daemon_boot_id.value_or(std::string()));
  host.generation = session.session_generation.value_or(0);
  host.adapter_kind = adapter_kind;
  host.adapter_ref = std::string(adapter_ref);
  host.native_surface_ref = std::string(native_surface_ref);
  host.daemon_session = session;
  if (auto checked = trace::validate_terminal_host(host); !checked) return std::unexpected(checked.error());
  return host;
}

std::expected<std::filesystem::path, std::string> default_trace_store_path() {
  auto data = platform::roaming_app_data_dir();
  if (!data) return std::unexpected(std::string(kDataDirUnavailable));
  return *data / "Vorlane" / "protocols" / "oxel" / "database" / "terminal-trace.db";
}

std::string trace_worker_thread_name(std::string_view identity) {
  return fmt::format("terminal-trace-{}", identity.substr(0, kThreadIdentityChars));
}

}  // namespace vorlane::pty
