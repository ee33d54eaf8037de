// Range rules on SequenceRange {start_inclusive, end_exclusive}.
//
//   proper range:   start < end, else InvertedRange on the path (an empty range counts as inverted);
//   horizon shape:  end >= start, else InvertedRange on "history_horizon" (an empty range passes);
//   containment:    H.start <= start and end <= H.end, else OutsideHorizon on the path;
//   sequence in H:  H.start <= s < H.end, else OutsideHorizon on the path.
#ifndef TERMINAL_TRACE_CONTRACT_RANGE_RULES_H_
#define TERMINAL_TRACE_CONTRACT_RANGE_RULES_H_

#include <cstdint>
#include <string_view>

#include "terminal_trace_contract/errors.h"
#include "terminal_trace_contract/identity.h"

namespace vorlane::trace {

inline constexpr std::string_view kHistoryHorizonPath = "history_horizon";

ContractResult check_proper_range(std::string_view field, const SequenceRange& range);
ContractResult check_horizon_shape(const SequenceRange& range);
ContractResult check_range_within(std::string_view field, const SequenceRange& range,
                                  const SequenceRange& horizon);
ContractResult check_sequence_within(std::string_view field, std::uint64_t sequence,
                                     const SequenceRange& horizon);

// True when the two half-open ranges share at least one sequence.
bool ranges_overlap(const SequenceRange& a, const SequenceRange& b);

}  // namespace vorlane::trace

#endif  // TERMINAL_TRACE_CONTRACT_RANGE_RULES_H_
