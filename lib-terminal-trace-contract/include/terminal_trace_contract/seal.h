// The final seal of a trace.
#ifndef TERMINAL_TRACE_CONTRACT_SEAL_H_
#define TERMINAL_TRACE_CONTRACT_SEAL_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "terminal_trace_contract/enum_names.h"
#include "terminal_trace_contract/events.h"
#include "terminal_trace_contract/identity.h"

namespace vorlane::trace {

enum class SealCompleteness : std::uint8_t { complete, partial };
template <>
struct EnumNames<SealCompleteness> {
  static constexpr std::array<std::string_view, 2> names{"complete", "partial"};
};

struct TraceSeal {
  std::uint32_t schema_version = kTraceSchemaVersion;
  std::string seal_ref;  // "seal://"
  std::string trace_id;  // "trace://"
  std::uint64_t sealed_at_ms = 0;
  SequenceRange sealed_horizon;
  std::string gap_ledger_ref;        // "gap-ledger://"
  std::string retention_policy_ref;  // "retention-policy://"
  SealCompleteness completeness = SealCompleteness::partial;
  ProcessExit process_exit;
  PrincipalEvidence sealed_by;
  std::optional<std::string> recovery_ref;  // "recovery://"
  bool operator==(const TraceSeal&) const = default;
};

}  // namespace vorlane::trace

#endif  // TERMINAL_TRACE_CONTRACT_SEAL_H_
