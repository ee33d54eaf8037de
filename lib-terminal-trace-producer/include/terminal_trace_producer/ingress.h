// The ingress side of the trace producer: sequence reservation and the two lanes that session threads
// admit records into.
//
// Every admission first reserves the next sequence number (a compare-and-swap on one shared cell; the
// u64 maximum means exhausted), then either queues the record in its lane or records a drop. Lane and
// ledger locks are only tried: a busy lane, a full lane or an oversized record becomes a ledgered drop
// with a DropReason, reported as a successful outcome with `dropped` set. Admissions fail only for an
// abandoned producer, an exhausted sequence, a fenced attributed action or a poisoned lane; no admission
// ever waits for the worker.
//
// Stored state: Live -> Degraded (lost accounting: a saturated counter, an unledgered drop, a dropped
// control record, a worker fault) -> Abandoned (a poisoned lane, a store receipt mismatch). Degrading
// also fences attributed control admissions for good. The reported ProducerState adds StoreRetrying
// (an append failed and is being retried) and DropsPending (data drops not yet committed as gaps).
//
// Error texts:
//   Config                   the configuration error's text
//   SequenceExhausted        "terminal trace sequence is exhausted"
//   AttributedActionsFenced  "attributed actions are fenced"
//   Abandoned                "terminal trace producer is abandoned"
//   LanePoisoned             "{Data|Control} ingress lane is poisoned"
#ifndef TERMINAL_TRACE_PRODUCER_INGRESS_H_
#define TERMINAL_TRACE_PRODUCER_INGRESS_H_

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "terminal_trace_contract/events.h"
#include "terminal_trace_contract/payload.h"
#include "terminal_trace_producer/config.h"
#include "terminal_trace_records/lanes.h"
#include "terminal_trace_records/record_error.h"

namespace vorlane::trace {

// One PTY output chunk. The bytes are shared, never copied into the lane.
struct Presentation {
  std::shared_ptr<const std::string> bytes;
  std::uint64_t source_sequence = 0;
  StreamSemantics stream_semantics = StreamSemantics::posix_pty_bytes;
};

struct AdmissionOutcome {
  bool dropped = false;
  std::uint64_t sequence = 0;
  std::optional<DropReason> reason;  // present exactly when dropped
  IngressLane lane = IngressLane::Data;
  bool operator==(const AdmissionOutcome&) const = default;
};

struct IngressError {
  struct SequenceExhausted {
    bool operator==(const SequenceExhausted&) const = default;
  };
  struct AttributedActionsFenced {
    bool operator==(const AttributedActionsFenced&) const = default;
  };
  struct Abandoned {
    bool operator==(const Abandoned&) const = default;
  };
  struct LanePoisoned {
    IngressLane lane = IngressLane::Data;
    bool operator==(const LanePoisoned&) const = default;
  };
  std::variant<ProducerConfigError, SequenceExhausted, AttributedActionsFenced, Abandoned, LanePoisoned>
      value;
  std::string message() const;
  bool operator==(const IngressError&) const = default;
};

enum class ProducerState : std::uint8_t {
  Healthy = 0,
  DropsPending = 1,
  StoreRetrying = 2,
  Degraded = 3,
  Abandoned = 4,
};

class ProducerShared;

// Two handles to one new shared state: the runtime's ingress side and the worker's.
struct NewProducer {
  std::shared_ptr<ProducerShared> ingress;
  std::shared_ptr<ProducerShared> worker;
  std::uint64_t initial_sequence = 0;
};

// The references are those validate_writer_refs gave. Fails with Config for an invalid configuration and
// with SequenceExhausted when the initial sequence is the u64 maximum.
std::expected<NewProducer, IngressError> new_producer(WriterRefs refs, std::string activation_ref,
                                                      ProducerConfig config, std::uint64_t initial_sequence);

std::expected<AdmissionOutcome, IngressError> admit_data(ProducerShared& shared, Presentation presentation,
                                                         std::optional<PayloadScope> scope_request,
                                                         std::uint64_t wall_ms, std::uint64_t monotonic_ms);

// `attributed`: an attributed action, refused once the fence is up. `emergency`: may use the emergency
// slots above the control lane's capacity.
std::expected<AdmissionOutcome, IngressError> admit_control(ProducerShared& shared, TerminalEventBody body,
                                                            bool attributed, bool emergency,
                                                            std::uint64_t wall_ms,
                                                            std::uint64_t monotonic_ms);

ProducerState producer_state(const ProducerShared& shared);
std::uint64_t next_reserved_sequence(const ProducerShared& shared);
// The commit cursor, readable from any thread: the end of the last coverage the store confirmed. Every
// sequence below it is committed (as an event, a gap or an unknown hole); it only grows. A thread that
// admitted sequence s knows its record is durable once this is above s.
std::uint64_t committed_sequence_end(const ProducerShared& shared);
bool is_attributed_fenced(const ProducerShared& shared);
void degrade_producer(ProducerShared& shared);
void abandon_producer(ProducerShared& shared);

}  // namespace vorlane::trace

#endif  // TERMINAL_TRACE_PRODUCER_INGRESS_H_
