// The trace lineage stored with every activity row.
//   trace_observer:  a trace id ("trace://...", longer than 8 bytes) and the trigger's event sequence
//                    (its source sequence when known); quality trigger_only, or gapped after lost input.
//   legacy_unframed: no trace id and no sequences; quality legacy_unframed.
// The projection version is always 1.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorlane::pty_log {

enum class TraceSourceMode : std::uint8_t { trace_observer, legacy_unframed };
enum class LineageQuality : std::uint8_t { trigger_only, gapped, legacy_unframed };

std::string_view trace_source_mode_name(TraceSourceMode mode);
std::string_view lineage_quality_name(LineageQuality quality);

inline constexpr std::uint32_t kTraceProjectionVersion = 1;

struct TraceLineage {
  TraceSourceMode trace_source_mode = TraceSourceMode::legacy_unframed;
  std::optional<std::string> trace_id;
  std::optional<std::uint64_t> trace_trigger_source_sequence;
  std::optional<std::uint64_t> trace_trigger_event_sequence;
  std::uint32_t trace_projection_version = kTraceProjectionVersion;
  LineageQuality trace_lineage_quality = LineageQuality::legacy_unframed;
  friend bool operator==(const TraceLineage&, const TraceLineage&) = default;
};

// The failure text of the first broken rule, or nullopt.
std::optional<std::string> validate_trace_lineage(const TraceLineage& lineage);

}  // namespace vorlane::pty_log
