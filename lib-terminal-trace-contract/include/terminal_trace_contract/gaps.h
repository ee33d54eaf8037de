// Gaps: a stated run of missing records, and the final list of a trace's gaps.
#ifndef TERMINAL_TRACE_CONTRACT_GAPS_H_
#define TERMINAL_TRACE_CONTRACT_GAPS_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "terminal_trace_contract/enum_names.h"
#include "terminal_trace_contract/identity.h"

namespace vorlane::trace {

// One run of missing records.
struct TraceGap {
  std::string gap_id;    // "gap://"
  std::string trace_id;  // "trace://"
  SequenceRange range;
  std::string reason_code;
  std::uint64_t dropped_event_count = 0;
  std::optional<std::uint64_t> dropped_byte_count;
  std::optional<std::string> recovered_by_checkpoint;  // "checkpoint://"
  bool operator==(const TraceGap&) const = default;
};

enum class LedgerCompleteness : std::uint8_t { best_effort, authoritative };
template <>
struct EnumNames<LedgerCompleteness> {
  static constexpr std::array<std::string_view, 2> names{"best_effort", "authoritative"};
};

// The final list of gaps of a trace; `gaps` is left out of the JSON form when empty.
struct GapLedger {
  std::uint32_t schema_version = kTraceSchemaVersion;
  std::string ledger_ref;  // "gap-ledger://"
  std::string trace_id;    // "trace://"
  SequenceRange coverage;
  LedgerCompleteness completeness = LedgerCompleteness::best_effort;
  PrincipalEvidence produced_by;
  std::vector<TraceGap> gaps;
  bool operator==(const GapLedger&) const = default;
};

}  // namespace vorlane::trace

#endif  // TERMINAL_TRACE_CONTRACT_GAPS_H_
