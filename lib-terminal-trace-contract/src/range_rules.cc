#include "terminal_trace_contract/range_rules.h"

namespace vorlane::trace {

ContractResult check_proper_range(std::string_view field, const SequenceRange& range) {
  if (range.start_inclusive >= range.end_exclusive) {
    return std::unexpected(TraceContractError::InvertedRange{field});
  }
  return {};
}

ContractResult check_horizon_shape(const SequenceRange& range) {
  if (range.end_exclusive < range.start_inclusive) {
    return std::unexpected(TraceContractError::InvertedRange{kHistoryHorizonPath});
  }
  return {};
}

ContractResult check_range_within(std::string_view field, const SequenceRange& range,
                                  const SequenceRange& horizon) {
  if (range.start_inclusive < horizon.start_inclusive || range.end_exclusive > horizon.end_exclusive) {
    return std::unexpected(TraceContractError::OutsideHorizon{field});
  }
  return {};
}

ContractResult check_sequence_within(std::string_view field, std::uint64_t sequence,
                                     const SequenceRange& horizon) {
  if (sequence < horizon.start_inclusive || sequence >= horizon.end_exclusive) {
    return std::unexpected(TraceContractError::OutsideHorizon{field});
  }
  return {};
}

bool ranges_overlap(const SequenceRange& a, const SequenceRange& b) {
  return a.start_inclusive < b.end_exclusive && b.start_inclusive < a.end_exclusive;
}

}  // namespace vorlane::trace
