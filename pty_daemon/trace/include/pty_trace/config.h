// The configuration of one traced session and its check.
//
// prepare_trace_runtime runs these checks in order; the first failure is a TraceRuntimeFailure of stage
// Configuration, effect NoTraceEffect, with the message given:
//   1 store options absent        "enabled capture requires an explicit retention/store selection"
//   2 store options               the store's error text (the result is the trace's retention policy)
//   3 producer configuration      the producer's error text
//   4 heartbeat interval          "heartbeat_interval_ms must be nonzero",
//                                 "heartbeat_interval_ms overflowed while checking lease margin",
//                                 "heartbeat interval must be at most half the producer lease duration"
//   5 adapter kind                "daemon trace runtime supports only posix_pty or con_pty adapters"
//   6 exact daemon identity       the contract's error text
//   7 recorded_by                 "authoritative runtime requires an exact authenticated producer principal"
//   8 activation reference        the record error text
//   9 session projection          the contract's error text
//  10 terminal reference          the contract's error text
//  11 identity, 12 writer references, 13 lease references, 14 the initial manifest (checked).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "pty_protocol/trace_capture.h"
#include "pty_trace/failure.h"
#include "pty_trace/trace_clock.h"
#include "terminal_trace_contract/records.h"
#include "terminal_trace_producer/config.h"
#include "terminal_trace_producer/ingress.h"
#include "terminal_trace_records/record_error.h"
#include "terminal_trace_store/options.h"

namespace vorlane::pty {

struct TraceRuntimeConfig {
  trace::PtySessionRef session;
  std::optional<trace::TraceStoreOptions> store_options;
  std::string activation_ref;
  std::string machine_ref;
  std::string adapter_ref;
  std::string native_surface_ref;
  trace::PrincipalEvidence recorded_by;
  trace::ProducerConfig producer;
  std::uint64_t created_at_ms = 0;
  std::uint64_t heartbeat_interval_ms = 0;
  bool required = false;
  trace::AdapterKind adapter_kind = trace::AdapterKind::con_pty;
};

struct PreparedTraceRuntime {
  trace::TraceManifest manifest;
  std::string trace_id;
  std::string event_id_prefix;
  std::string gap_id_prefix;
  std::string lease_ref;
  std::string producer_authority_ref;
  trace::TraceStoreOptions store_options;
  trace::RetentionPolicy retention_policy;
  trace::WriterRefs writer_refs;
  std::string activation_ref;
  std::string identity;
  trace::ProducerConfig producer;
  std::uint64_t heartbeat_interval_ms = 0;
  bool required = false;
};

std::expected<PreparedTraceRuntime, TraceRuntimeFailure> prepare_trace_runtime(TraceRuntimeConfig config);

// The configuration the session host fills for a create-session request with trace capture.
TraceRuntimeConfig session_trace_config(const TraceCaptureRequestWire& capture, const std::string& session_id,
                                        const std::string& daemon_boot_id, std::uint64_t session_generation,
                                        std::uint64_t created_at_ms);

// Checks the epoch text ("clock.epoch_ref", "clock-epoch://") and makes a clock on the daemon's base.
std::expected<std::shared_ptr<const trace::TraceClock>, trace::TraceStoreError> make_clock_epoch_ref(
    std::string epoch_ref);

}  // namespace vorlane::pty
