#include "pty_host/session_list.h"

#include <fmt/format.h>

#include "pty_trace/observers.h"
#include "pty_trace/runtime.h"
#include "vorlane/json/writer.h"

namespace vorlane::pty {

SessionListEntry snapshot_session_entry(const std::string& id, PtySession& session, std::uint64_t now_ms) {
  SessionListEntry e;
  e.client_count = session.output->client_count();
  const std::uint64_t last = session.counters->last_output_ms.load();
  e.id = id;
  e.daemon_boot_id = session.daemon_boot_id;
  e.session_generation = session.session_generation;
  e.socket_path = session.socket_path;
  e.idle_ms = last == 0 || now_ms < last ? 0 : now_ms - last;
  e.rows = session.rows;
  e.cols = session.cols;
  e.child_pid = session.child_pid;
  e.input_rejections = session.counters->input_rejections.load();
  e.input_rejections_stale = session.counters->input_rejections_stale.load();
  if (session.trace_hub) {
    std::lock_guard<std::mutex> lock(session.trace_hub->mu);
    if (session.trace_hub->runtime) e.trace = session.trace_hub->runtime->status();
  }
  if (session.pty_log_shadow) e.pty_log_shadow = shadow_list_members(*session.pty_log_shadow);
  return e;
}

void encode_session_list_entry(const SessionListEntry& e, std::string& out) {
  out += R"({"id":)";
  json::append_escaped(out, e.id);
  out += R"(,"daemonBootId":)";
  json::append_escaped(out, e.daemon_boot_id);
  out += fmt::format(R"(,"sessionGeneration":{},"socketPath":)", e.session_generation);
  json::append_escaped(out, e.socket_path);
  out += fmt::format(R"(,"rows":{},"cols":{},"clientCount":{},"childPid":)", e.rows, e.cols, e.client_count);
  out += e.child_pid ? std::to_string(*e.child_pid) : std::string("null");
  out += fmt::format(R"(,"idleMs":{},"inputRejections":{},"inputRejectionsStale":{})", e.idle_ms,
                     e.input_rejections, e.input_rejections_stale);
  if (e.trace) {
    out += R"(,"traceCaptureState":)";
    json::append_escaped(out, trace_runtime_state_name(e.trace->state));
    if (e.trace->trace_id) {
      out += R"(,"traceId":)";
      json::append_escaped(out, *e.trace->trace_id);
    }
    out += fmt::format(R"(,"traceNextEventSequence":{},"traceCommittedEndExclusive":{})",
                       e.trace->next_event_sequence, e.trace->committed_end);
    if (e.trace->failure) {
      out += R"(,"traceFailureCode":)";
      json::append_escaped(out, e.trace->failure->display());
    }
  }
  if (const auto& shadow = e.pty_log_shadow) {
    out += R"(,"ptyLogShadowMode":)";
    json::append_escaped(out, shadow->mode);
    out += R"(,"ptyLogShadowState":)";
    json::append_escaped(out, shadow->state);
    if (shadow->dropped_inputs)
      out += fmt::format(R"(,"ptyLogShadowDroppedInputs":{})", *shadow->dropped_inputs);
    if (shadow->classified_blocks)
      out += fmt::format(R"(,"ptyLogShadowClassifiedBlocks":{})", *shadow->classified_blocks);
    if (shadow->rows_written) out += fmt::format(R"(,"ptyLogShadowRowsWritten":{})", *shadow->rows_written);
    if (shadow->failure_code) {
      out += R"(,"ptyLogShadowFailureCode":)";
      json::append_escaped(out, *shadow->failure_code);
    }
  }
  out.push_back('}');
}

}  // namespace vorlane::pty
