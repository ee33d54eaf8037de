// Appending batches: materialise, digest, chain, write, advance the committed horizon.
#include "terminal_trace_store/append.h"

#include <limits>

#include "internal.h"
#include "terminal_trace_contract/hashing.h"
#include "terminal_trace_contract/json_codec.h"
#include "terminal_trace_contract/text_rules.h"
#include "terminal_trace_contract/validation.h"
#include "terminal_trace_contract/writers.h"
#include "terminal_trace_store/append_group.h"
#include "terminal_trace_store/schema.h"

namespace vorlane::trace {

using namespace store_detail;

namespace {

constexpr std::string_view kUnknownGapPrefix = "gap://unknown/";
constexpr std::size_t kUnknownGapTraceHexChars = 16;

struct PayloadRow {
  std::string payload_ref;
  std::string descriptor_json;
  std::string descriptor_digest;
  const ProtectedPayload* payload;
  std::uint64_t expires_at_ms;
};

struct EventRow {
  std::uint64_t sequence;
  const std::string* event_id;
  std::uint64_t occurred_at_ms;
  std::string_view event_kind;
  std::string event_json;
  std::optional<PayloadRow> payload;
};

struct GapRow {
  TraceGap gap;
  std::string gap_json;
};

using BatchRow = std::variant<EventRow, GapRow>;

struct BatchCounters {
  std::uint64_t event_count = 0;
  std::uint64_t gap_count = 0;
  std::uint64_t dropped_event_count = 0;
  std::uint64_t dropped_byte_count = 0;
  bool dropped_byte_count_complete = true;
};

std::unexpected<TraceStoreError> overflow(std::string_view what) {
  return std::unexpected<TraceStoreError>(TraceStoreError::NumericOverflow{what});
}

// The body's variant name, as the JSON form writes it under "kind".
std::string_view event_kind(const TerminalEvent& event) {
  return json::Variants<decltype(TerminalEventBody::value)>::names[event.body.value.index()];
}

StoreStatus check_tiling(const PendingBatch& batch) {
  std::uint64_t next = batch.coverage.start_inclusive;
  for (const PreparedRecord& record : batch.records) {
    SequenceRange r = record_range(record);
    if (r.start_inclusive != next || r.end_exclusive <= r.start_inclusive) {
      return integrity("batch records do not tile the batch coverage");
    }
    next = r.end_exclusive;
  }
  // An empty batch, or one whose records stop short of (or run past) its end, would leave a silent
  // hole or move the committed end backwards.
  if (batch.records.empty() || next != batch.coverage.end_exclusive) {
    return integrity("batch records do not tile the batch coverage");
  }
  return {};
}

// Materialises, digests and stages the records of one batch, against a manifest validated once for the
// whole batch.
class Stager {
 public:
  Stager(const TraceStoreSession& session, const TraceManifest& manifest, const PendingBatch& batch)
      : session_(session), manifest_(manifest) {
    hash_length_prefixed(digest_, kBatchDigestLabel);
    hash_length_prefixed(digest_, session.manifest.trace_id);
    hash_length_prefixed(digest_, u64_be_bytes(batch.coverage.start_inclusive));
    hash_length_prefixed(digest_, u64_be_bytes(batch.coverage.end_exclusive));
    if (const auto* kept =
            std::get_if<PayloadRetention::ForSeconds>(&session.retention_policy.payload.value)) {
      retention_enabled_ = true;
      retention_overflow_ = __builtin_mul_overflow(kept->seconds, std::uint64_t{1000}, &retention_ms_);
    }
    rows_.reserve(batch.records.size());
  }

  StoreStatus add(const PreparedRecord& record) {
    return std::visit([&](const auto& r) { return add_form(record, r); }, record.value);
  }

  std::string digest() { return hex_lower(digest_.finish()); }
  std::vector<BatchRow>& rows() { return rows_; }
  const BatchCounters& counters() const { return counters_; }

 private:
  template <class Form>
  StoreStatus add_form(const PreparedRecord& record, const Form& form) {
    auto event = materialize_terminal_event(record, manifest_, ManifestValidated{});
    if (!event) return rejected(event.error());
    EventRow row{event->sequence, &form.stamp.event_id, event->occurred_at_ms, event_kind(*event), {}, {}};
    // The texts of a batch's events are much alike: room for the last one's saves growing it step by step.
    row.event_json.reserve(last_event_json_size_);
    if (auto ok = terminal_event_to_json(*event, row.event_json); !ok) return serialization(ok.error());
    last_event_json_size_ = row.event_json.size();
    hash_length_prefixed(digest_, "event");
    hash_length_prefixed(digest_, row.event_json);
    if constexpr (std::is_same_v<Form, MetadataOutputEvent>) {
      if (std::holds_alternative<PayloadDescriptor::Retained>(form.payload.value)) {
        return integrity("retained descriptor is missing protected ciphertext");
      }
    } else if constexpr (std::is_same_v<Form, RetainedOutputEvent>) {
      STORE_ASSIGN(row.payload, stage_payload(form.payload, event->occurred_at_ms));
    }
    if (__builtin_add_overflow(counters_.event_count, 1, &counters_.event_count))
      return overflow("batch event_count");
    rows_.emplace_back(std::move(row));
    return {};
  }

  StoreStatus add_form(const PreparedRecord&, const ProducerGap& gap) {
    auto materialized = materialize_trace_gap(gap, manifest_, ManifestValidated{});
    if (!materialized) return rejected(materialized.error());
    STORE_TRY(stage_gap(std::move(*materialized), "gap"));
    return count_gap(gap.dropped_event_count, gap.dropped_byte_count);
  }

  StoreStatus add_form(const PreparedRecord&, const UnknownHole& hole) {
    const std::string& trace_id = session_.manifest.trace_id;
    TraceGap gap;
    gap.gap_id = std::string(kUnknownGapPrefix) + sha256_hex(trace_id).substr(0, kUnknownGapTraceHexChars) +
                 "/" + fixed_key(hole.start) + "-" + fixed_key(hole.end);
    gap.trace_id = trace_id;
    gap.range = SequenceRange{hole.start, hole.end};
    gap.reason_code = drop_reason_name(hole.reason);
    gap.dropped_event_count = hole.end - hole.start;
    if (auto ok = validate_trace_gap_against(gap, manifest_); !ok) return rejected(ok.error());
    const std::uint64_t dropped = gap.dropped_event_count;
    STORE_TRY(stage_gap(std::move(gap), "unknown-gap"));
    counters_.dropped_byte_count_complete = false;
    return count_gap(dropped, 0);
  }

  StoreStatus stage_gap(TraceGap gap, std::string_view label) {
    GapRow row{std::move(gap), {}};
    if (auto ok = trace_gap_to_json(row.gap, row.gap_json); !ok) return serialization(ok.error());
    hash_length_prefixed(digest_, label);
    hash_length_prefixed(digest_, row.gap_json);
    rows_.emplace_back(std::move(row));
    return {};
  }

  StoreStatus count_gap(std::uint64_t events, std::uint64_t bytes) {
    if (__builtin_add_overflow(counters_.gap_count, 1, &counters_.gap_count))
      return overflow("batch gap_count");
    if (__builtin_add_overflow(counters_.dropped_event_count, events, &counters_.dropped_event_count)) {
      return overflow("batch dropped_event_count");
    }
    if (__builtin_add_overflow(counters_.dropped_byte_count, bytes, &counters_.dropped_byte_count)) {
      return overflow("batch dropped_byte_count");
    }
    return {};
  }

  StoreResult<std::optional<PayloadRow>> stage_payload(const ProtectedPayload& p,
                                                       std::uint64_t occurred_at_ms) {
    if (!retention_enabled_) return std::unexpected(TraceStoreError::RetentionPolicyMismatch{});
    STORE_TRY(validate_prefixed_ref("payload.key_epoch_ref", p.key_epoch_ref, kKeyEpochPrefix));
    const auto* retained = std::get_if<PayloadDescriptor::Retained>(&p.descriptor.value);
    if (retained == nullptr) return integrity("ciphertext is paired with a non-retained descriptor");
    PayloadRow row{retained->payload_ref, {}, {}, &p, 0};
    if (auto ok = payload_descriptor_to_json(p.descriptor, row.descriptor_json); !ok) {
      return serialization(ok.error());
    }
    if (retention_overflow_ || __builtin_add_overflow(occurred_at_ms, retention_ms_, &row.expires_at_ms)) {
      return overflow("payload expiry");
    }
    hash_length_prefixed(digest_, p.key_epoch_ref);
    hash_length_prefixed(digest_, p.ciphertext);
    row.descriptor_digest = sha256_hex(row.descriptor_json);
    return std::optional<PayloadRow>(std::move(row));
  }

  const TraceStoreSession& session_;
  const TraceManifest& manifest_;
  Sha256 digest_;
  bool retention_enabled_ = false;
  bool retention_overflow_ = false;
  std::uint64_t retention_ms_ = 0;
  std::size_t last_event_json_size_ = 0;
  std::vector<BatchRow> rows_;
  BatchCounters counters_;
};

std::string next_chain_root(const std::optional<std::string>& previous, std::string_view batch_digest) {
  Sha256 h;
  hash_length_prefixed(h, kChainRootLabel);
  hash_length_prefixed(h, previous ? std::string_view(*previous) : kChainGenesis);
  hash_length_prefixed(h, batch_digest);
  return hex_lower(h.finish());
}

constexpr std::string_view kInsertEvent =
    "INSERT INTO terminal_events (trace_id, sequence_key, event_id, occurred_at_key, event_kind, event_json, "
    "batch_start_key) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr std::string_view kInsertPayload =
    "INSERT INTO trace_payloads (payload_ref, trace_id, sequence_key, descriptor_json, descriptor_digest, "
    "key_epoch_ref, ciphertext, ciphertext_len, expires_at_key, created_at_key) VALUES (?1, ?2, ?3, ?4, ?5, "
    "?6, "
    "?7, ?8, ?9, ?10)";
constexpr std::string_view kInsertGap =
    "INSERT INTO trace_gaps (trace_id, start_key, end_key, gap_id, reason_code, dropped_event_count_key, "
    "dropped_byte_count_key, gap_json, batch_start_key) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

// Each statement is taken from the cache once per batch and run once per row. The rows' texts outlive
// each run and are bound without a copy; so are the keys, kept until their row has run.
StoreStatus insert_batch_items(Connection& c, std::string_view trace_id, std::uint64_t batch_start,
                               std::uint64_t wall_ms, const std::vector<BatchRow>& rows) {
  const std::string start_key = fixed_key(batch_start);
  const std::string now_key = fixed_key(wall_ms);
  const Borrowed trace{trace_id};
  const Borrowed start{start_key};
  std::optional<Statement> insert_event, insert_payload, insert_gap;
  auto take = [&c](std::optional<Statement>& slot, std::string_view sql) -> StoreStatus {
    if (slot) return {};
    STORE_ASSIGN(auto st, c.prepare(sql));
    slot.emplace(std::move(st));
    return {};
  };
  for (const BatchRow& row : rows) {
    if (const auto* e = std::get_if<EventRow>(&row)) {
      const FixedKeyText sequence_key(e->sequence);
      const FixedKeyText occurred_key(e->occurred_at_ms);
      STORE_TRY(take(insert_event, kInsertEvent));
      STORE_TRY(insert_event->bind(trace, Borrowed{sequence_key.view()}, Borrowed{*e->event_id},
                                   Borrowed{occurred_key.view()}, Borrowed{e->event_kind},
                                   Borrowed{e->event_json}, start));
      STORE_TRY(insert_event->run());
      if (e->payload) {
        const PayloadRow& p = *e->payload;
        const std::string& bytes = p.payload->ciphertext;
        const std::string expires_key = fixed_key(p.expires_at_ms);
        STORE_TRY(take(insert_payload, kInsertPayload));
        STORE_TRY(insert_payload->bind(
            Borrowed{p.payload_ref}, trace, Borrowed{sequence_key.view()}, Borrowed{p.descriptor_json},
            Borrowed{p.descriptor_digest}, Borrowed{p.payload->key_epoch_ref},
            BorrowedBlob{{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}},
            static_cast<std::int64_t>(bytes.size()), Borrowed{expires_key}, Borrowed{now_key}));
        STORE_TRY(insert_payload->run());
      }
    } else {
      const auto& g = std::get<GapRow>(row);
      std::optional<std::string> dropped_bytes;
      if (g.gap.dropped_byte_count) dropped_bytes = fixed_key(*g.gap.dropped_byte_count);
      STORE_TRY(take(insert_gap, kInsertGap));
      STORE_TRY(insert_gap->bind(trace_id, fixed_key(g.gap.range.start_inclusive),
                                 fixed_key(g.gap.range.end_exclusive), g.gap.gap_id, g.gap.reason_code,
                                 fixed_key(g.gap.dropped_event_count), dropped_bytes, g.gap_json, start_key));
      STORE_TRY(insert_gap->run());
    }
  }
  return {};
}

StoreResult<AppendReceipt> find_committed_batch(Connection& c, std::string_view trace_id,
                                                const PendingBatch& batch, std::string_view digest,
                                                std::uint64_t committed_end) {
  STORE_ASSIGN(auto st, c.prepare("SELECT batch_digest, item_count, stored_bytes FROM append_batches WHERE "
                                  "trace_id = ?1 AND start_key = ?2 AND end_key = ?3"));
  STORE_TRY(
      st.bind(trace_id, fixed_key(batch.coverage.start_inclusive), fixed_key(batch.coverage.end_exclusive)));
  STORE_ASSIGN(bool row, st.step());
  if (!row) {
    return std::unexpected(
        TraceStoreError::NonContiguousBatch{committed_end, batch.coverage.start_inclusive});
  }
  STORE_ASSIGN(std::string stored_digest, st.text(0));
  STORE_ASSIGN(std::int64_t item_count, st.integer(1));
  STORE_ASSIGN(std::int64_t stored_bytes, st.integer(2));
  if (stored_digest != digest || stored_bytes < 0 || item_count < 0 ||
      static_cast<std::uint64_t>(item_count) != batch.records.size() ||
      static_cast<std::uint64_t>(stored_bytes) != batch.byte_count) {
    return std::unexpected(TraceStoreError::ConflictingCoverage{});
  }
  return AppendReceipt{batch.coverage, static_cast<std::uint64_t>(item_count),
                       static_cast<std::uint64_t>(stored_bytes)};
}

StoreStatus add_batch_counters(TraceState& s, const BatchCounters& c, std::uint64_t end, std::string root) {
  s.committed_end = end;
  if (__builtin_add_overflow(s.event_count, c.event_count, &s.event_count))
    return overflow("trace event_count");
  if (__builtin_add_overflow(s.gap_count, c.gap_count, &s.gap_count)) return overflow("trace gap_count");
  if (__builtin_add_overflow(s.dropped_event_count, c.dropped_event_count, &s.dropped_event_count)) {
    return overflow("trace dropped_event_count");
  }
  if (__builtin_add_overflow(s.dropped_byte_count, c.dropped_byte_count, &s.dropped_byte_count)) {
    return overflow("trace dropped_byte_count");
  }
  s.dropped_byte_count_complete = s.dropped_byte_count_complete && c.dropped_byte_count_complete;
  s.last_batch_chain_root = std::move(root);
  return {};
}

StoreStatus check_batch_limits(const TraceStoreOptions& options, const PendingBatch& batch) {
  if (batch.records.size() > options.max_batch_items) {
    return std::unexpected(TraceStoreError::BatchLimitExceeded{options.max_batch_items, "items"});
  }
  if (batch.byte_count > options.max_batch_bytes) {
    return std::unexpected(TraceStoreError::BatchLimitExceeded{options.max_batch_bytes, "stored_bytes"});
  }
  return {};
}

}  // namespace

namespace store_detail {

StoreResult<AppendReceipt> append_in_transaction(Connection& c, const TraceStoreSession& session,
                                                 const PendingBatch& batch) {
  const TraceStoreOptions& options = session.options;
  STORE_TRY(check_batch_limits(options, batch));
  const std::string epoch = session.clock->epoch_ref();
  const std::uint64_t wall = session.clock->wall_ms();
  const std::uint64_t monotonic = session.clock->monotonic_ms();
  std::uint64_t lease_expiry = 0;
  if (__builtin_add_overflow(monotonic, options.lease_duration_ms, &lease_expiry))
    return overflow("lease renewal");

  const std::string& trace_id = session.manifest.trace_id;
  STORE_ASSIGN(TraceState state, load_trace_state(c, trace_id));
  STORE_TRY(
      check_live_lease(c, trace_id, session.lease_ref, session.producer_authority_ref, epoch, monotonic));
  STORE_TRY(check_tiling(batch));
  if (auto ok = validate_trace_manifest(session.manifest); !ok) return rejected(ok.error());

  // Records are checked against the horizon they will extend: the committed start up to the batch's end.
  const TraceManifest manifest =
      manifest_with_horizon(session.manifest, state.committed_start, batch.coverage.end_exclusive);
  if (auto ok = validate_trace_manifest(manifest); !ok) return rejected(ok.error());
  Stager stager(session, manifest, batch);
  for (const PreparedRecord& record : batch.records) STORE_TRY(stager.add(record));
  const std::string digest = stager.digest();

  if (batch.coverage.start_inclusive != state.committed_end) {
    return find_committed_batch(c, trace_id, batch, digest, state.committed_end);
  }
  std::string root = next_chain_root(state.last_batch_chain_root, digest);
  STORE_TRY(insert_batch_items(c, trace_id, batch.coverage.start_inclusive, wall, stager.rows()));
  if (batch.byte_count > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return overflow("batch stored_bytes");
  }
  const std::string now_key = fixed_key(wall);
  {
    STORE_ASSIGN(auto st,
                 c.prepare("INSERT INTO append_batches (trace_id, start_key, end_key, item_count, "
                           "stored_bytes, batch_digest, previous_chain_root, chain_root, committed_at_key) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"));
    STORE_TRY(
        st.bind(trace_id, fixed_key(batch.coverage.start_inclusive), fixed_key(batch.coverage.end_exclusive),
                static_cast<std::int64_t>(batch.records.size()), static_cast<std::int64_t>(batch.byte_count),
                digest, state.last_batch_chain_root, root, now_key));
    STORE_TRY(st.run());
  }
  STORE_TRY(add_batch_counters(state, stager.counters(), batch.coverage.end_exclusive, std::move(root)));
  STORE_TRY(store_trace_state(c, trace_id, state));
  {
    STORE_ASSIGN(auto st, c.prepare("UPDATE producer_leases SET expires_at_monotonic_key = ?2, "
                                    "last_heartbeat_wall_key = ?3 WHERE trace_id = ?1 AND active = 1"));
    STORE_TRY(st.bind(trace_id, fixed_key(lease_expiry), now_key));
    STORE_TRY(st.run());
  }
  {
    STORE_ASSIGN(auto st,
                 c.prepare("UPDATE trace_health SET capture_health = 'healthy', last_error_code = NULL, "
                           "last_committed_at_key = ?2, updated_at_key = ?2 WHERE trace_id = ?1"));
    STORE_TRY(st.bind(trace_id, now_key));
    STORE_TRY(st.run());
  }
  return AppendReceipt{batch.coverage, batch.records.size(), batch.byte_count};
}

}  // namespace store_detail

StoreResult<AppendReceipt> append_batch(TraceStoreSession& session, const PendingBatch& batch) {
  STORE_TRY(check_batch_limits(session.options, batch));
  Connection& c = session.trace_store.connection();
  STORE_ASSIGN(auto tx, Transaction::begin(c, Transaction::Mode::kImmediate));
  STORE_ASSIGN(AppendReceipt receipt, append_in_transaction(c, session, batch));
  STORE_TRY(tx.commit());
  return receipt;
}

StoreErrorKind store_error_kind(const TraceStoreError& error) {
  using K = StoreErrorKind;
  static constexpr K kByVariant[] = {K::PolicyRejected,  K::Unavailable,
                                     K::Unavailable,     K::Unavailable,
                                     K::PolicyRejected,  K::PolicyRejected,
                                     K::Unavailable,     K::Unavailable,
                                     K::IntegrityFailed, K::LeaseExpired,
                                     K::LeaseHeld,       K::LeaseExpired,
                                     K::LeaseExpired,    K::NotAtHorizon,
                                     K::LimitsExceeded,  K::IntegrityFailed,
                                     K::IntegrityFailed, K::FactSerializationFailed,
                                     K::IntegrityFailed, K::FactSerializationFailed,
                                     K::Unavailable,     K::Unavailable};
  static_assert(std::size(kByVariant) == std::variant_size_v<TraceStoreError::Variant>);
  return kByVariant[error.index()];
}

StoreFailureClass store_failure_class(const TraceStoreError& error) {
  const auto* sqlite = std::get_if<TraceStoreError::Sqlite>(&error.value);
  if (sqlite == nullptr) return StoreFailureClass::Permanent;
  // Written with other traces' batches whose transaction was rolled back for another batch's sake.
  if (sqlite->code == kGroupRolledBack) return StoreFailureClass::Transient;
  switch (sqlite->code & 0xff) {  // the primary result code
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_PROTOCOL:
    case SQLITE_INTERRUPT:
      return StoreFailureClass::Transient;
    default:
      return StoreFailureClass::Permanent;
  }
}

StoreFailure store_failure(const TraceStoreError& error) {
  StoreFailure failure{store_error_kind(error), store_failure_class(error)};
  // "Unavailable" stands for every fault of the file itself and of its disk: the cause (a full disk, an
  // I/O error) goes with it, for the status and the log.
  if (failure.kind == StoreErrorKind::Unavailable && !failure.transient()) failure.cause = error.message();
  return failure;
}

AppendResult SessionStoreAdapter::append_batch(const PendingBatch& batch) {
  auto receipt = vorlane::trace::append_batch(session_, batch);
  if (!receipt) return std::unexpected(store_failure(receipt.error()));
  return *receipt;
}

}  // namespace vorlane::trace
