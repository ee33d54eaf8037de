#include "pty_log/lineage.h"

#include <array>

namespace vorlane::pty_log {
namespace {

constexpr std::array<std::string_view, 2> kSourceModeNames = {"trace_observer", "legacy_unframed"};
constexpr std::array<std::string_view, 3> kQualityNames = {"trigger_only", "gapped", "legacy_unframed"};
constexpr std::string_view kTraceIdScheme = "trace://";
constexpr std::size_t kMinTraceIdBytes = 9;

}  // namespace

std::string_view trace_source_mode_name(TraceSourceMode mode) {
  return kSourceModeNames[static_cast<std::size_t>(mode)];
}

std::string_view lineage_quality_name(LineageQuality quality) {
  return kQualityNames[static_cast<std::size_t>(quality)];
}

std::optional<std::string> validate_trace_lineage(const TraceLineage& l) {
  if (l.trace_projection_version != kTraceProjectionVersion)
    return "unsupported pty-log trace projection version";
  if (l.trace_source_mode == TraceSourceMode::trace_observer) {
    if (!l.trace_id) return "trace observer lineage requires trace_id";
    if (l.trace_id->size() < kMinTraceIdBytes || !l.trace_id->starts_with(kTraceIdScheme))
      return "trace observer lineage has invalid trace_id";
    if (!l.trace_trigger_event_sequence) return "trace observer lineage requires trigger_event_sequence";
    if (l.trace_lineage_quality == LineageQuality::legacy_unframed)
      return "trace observer lineage cannot be legacy_unframed";
    return std::nullopt;
  }
  if (l.trace_id || l.trace_trigger_source_sequence || l.trace_trigger_event_sequence ||
      l.trace_lineage_quality != LineageQuality::legacy_unframed)
    return "legacy unframed lineage cannot claim trace sequences";
  return std::nullopt;
}

}  // namespace vorlane::pty_log
