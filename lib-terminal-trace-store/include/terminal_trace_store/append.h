// Appending a batch of prepared records to a trace, and the hash chain over its batches.
//
// A batch must tile its coverage: at least one record, the first starting at coverage.start, each
// next one where the previous ended, the last ending at coverage.end. It is stored in one transaction
// when it starts at the committed end; a batch that repeats a committed coverage with the same content
// is answered with the stored receipt and writes nothing.
//
// Batch digest: one SHA-256 over length-prefixed fields (u64be(len) || bytes), hex_lower:
//   "terminal-trace-store-batch-v1", trace_id, u64be(coverage.start), u64be(coverage.end), then per record:
//     event:         "event", event_json [, key_epoch_ref, ciphertext  for a retained payload]
//     gap:           "gap", gap_json
//     unknown hole:  "unknown-gap", gap_json
// Chain root: SHA-256 over "terminal-trace-store-chain-v1", previous chain root hex (or "genesis" for
// the first batch), batch digest hex; hex_lower.
//
// An unknown hole [s, e) is stored as the gap
//   "gap://unknown/{first 16 hex of sha256(trace_id)}/{fixed_key(s)}-{fixed_key(e)}"
// with the drop reason's name as reason code and no byte count.
#ifndef TERMINAL_TRACE_STORE_APPEND_H_
#define TERMINAL_TRACE_STORE_APPEND_H_

#include "terminal_trace_records/prepared.h"
#include "terminal_trace_records/store_adapter.h"
#include "terminal_trace_store/errors.h"
#include "terminal_trace_store/store.h"

namespace vorlane::trace {

inline constexpr std::string_view kBatchDigestLabel = "terminal-trace-store-batch-v1";
inline constexpr std::string_view kChainRootLabel = "terminal-trace-store-chain-v1";
inline constexpr std::string_view kChainGenesis = "genesis";

StoreResult<AppendReceipt> append_batch(TraceStoreSession& session, const PendingBatch& batch);

// The producer's reduced kind of a store error.
StoreErrorKind store_error_kind(const TraceStoreError& error);

// Transient: a SQLite failure because the database stayed busy or locked past the busy timeout (this or
// another process holds it), a WAL lock race SQLite asks to retry, an interrupted operation, or a batch
// whose shared transaction was rolled back for another batch's sake (append_group.h). Every other
// error is permanent.
StoreFailureClass store_failure_class(const TraceStoreError& error);

// The kind and class together, as the producer's adapter reports them.
StoreFailure store_failure(const TraceStoreError& error);

// The producer's append interface over one store session (which must outlive it).
class SessionStoreAdapter final : public TraceStoreAdapter {
 public:
  explicit SessionStoreAdapter(TraceStoreSession& session) : session_(session) {}
  AppendResult append_batch(const PendingBatch& batch) override;

 private:
  TraceStoreSession& session_;
};

}  // namespace vorlane::trace

#endif  // TERMINAL_TRACE_STORE_APPEND_H_
