// The trace lineage of one output chunk: what output capture returns and what the activity log stores
// with every activity it reads from that chunk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vorlane::pty_log {

// The three optional fields are present together, exactly when the chunk received an event sequence;
// discontinuity is false only when the chunk was recorded as output.
struct PtyLogTrigger {
  std::optional<std::uint64_t> trigger_source_sequence;
  std::optional<std::uint64_t> trigger_event_sequence;
  std::optional<std::string> trace_id;
  bool discontinuity = false;
};

}  // namespace vorlane::pty_log
