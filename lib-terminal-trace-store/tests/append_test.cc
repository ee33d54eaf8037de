#include <gtest/gtest.h>

#include <thread>

#include "session_test.h"
#include "terminal_trace_contract/hashing.h"
#include "terminal_trace_store/options.h"

namespace vorlane::trace::testing {
namespace {

namespace fs = std::filesystem;

class AppendTest : public SessionTest {
 public:
  StoreResult<AppendReceipt> append(const PendingBatch& b) { return append_batch(*session_, b); }
  // Every row a batch can write or change, to prove that nothing moved.
  std::string snapshot() {
    RawDb db(path());
    std::string out;
    for (const char* q :
         {"SELECT group_concat(sequence_key || event_json, '|') FROM terminal_events",
          "SELECT group_concat(gap_json, '|') FROM trace_gaps",
          "SELECT group_concat(payload_ref, '|') FROM trace_payloads",
          "SELECT group_concat(start_key || end_key || chain_root, '|') FROM append_batches",
          "SELECT committed_end_key || event_count_key || gap_count_key || dropped_event_count_key || "
          "dropped_byte_count_key || dropped_byte_count_complete || ifnull(last_batch_chain_root, '-') FROM "
          "trace_state",
          "SELECT expires_at_monotonic_key || last_heartbeat_wall_key FROM producer_leases",
          "SELECT capture_health || ifnull(last_committed_at_key, '-') || updated_at_key FROM "
          "trace_health"}) {
      out += db.one(q) + "\n";
    }
    return out;
  }
};

// The digest of a batch of metadata-only output events, recomputed from its rows' JSON texts.
std::string chain(std::optional<std::string> previous, const std::string& digest) {
  Sha256 h;
  hash_length_prefixed(h, "terminal-trace-store-chain-v1");
  hash_length_prefixed(h, previous ? *previous : "genesis");
  hash_length_prefixed(h, digest);
  return hex_lower(h.finish());
}

TEST_F(AppendTest, BatchesChainFromGenesisAndAdvanceTheHorizon) {
  clock_->wall = 1'500'000;
  auto first = append(output_batch(0, 3));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, (AppendReceipt{{0, 3}, 3, 0}));
  clock_->monotonic = 12'000;
  ASSERT_TRUE(append(output_batch(3, 2)));

  RawDb db(path());
  auto digests = db.column("SELECT batch_digest FROM append_batches ORDER BY start_key");
  auto previous =
      db.column("SELECT ifnull(previous_chain_root, 'NULL') FROM append_batches ORDER BY start_key");
  auto roots = db.column("SELECT chain_root FROM append_batches ORDER BY start_key");
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(previous[0], "NULL");
  EXPECT_EQ(roots[0], chain(std::nullopt, digests[0]));
  EXPECT_EQ(previous[1], roots[0]);
  EXPECT_EQ(roots[1], chain(roots[0], digests[1]));
  EXPECT_EQ(db.one("SELECT committed_end_key || ' ' || event_count_key || ' ' || last_batch_chain_root FROM "
                   "trace_state"),
            "00000000000000000005 00000000000000000005 " + roots[1]);
  EXPECT_EQ(
      db.one("SELECT event_kind || ' ' || batch_start_key || ' ' || occurred_at_key FROM terminal_events "
             "WHERE sequence_key = '00000000000000000004'"),
      "output_chunk 00000000000000000003 00000000000000002004");
  // Each append renewed the lease from its own clock reading and marked the trace healthy.
  EXPECT_EQ(db.one("SELECT expires_at_monotonic_key FROM producer_leases"), "00000000000000042000");
  EXPECT_EQ(db.one("SELECT capture_health || ' ' || last_committed_at_key FROM trace_health"),
            "healthy 00000000000001500000");
  auto committed = read_committed_state(*session_);
  ASSERT_TRUE(committed);
  EXPECT_EQ(*committed, (SequenceRange{0, 5}));
}

TEST_F(AppendTest, BatchLimitsAreInclusive) {
  struct Case {
    std::uint64_t items, bytes;
    std::string expected;
  } cases[] = {
      {257, 0, "batch exceeds configured items limit 256"},
      {1, 8'388'609, "batch exceeds configured stored_bytes limit 8388608"},
      {256, 0, "ok"},
  };
  std::uint64_t start = 0;
  for (const auto& c : cases) {
    PendingBatch b = output_batch(start, c.items);
    b.byte_count = c.bytes;
    EXPECT_EQ(outcome(append(b)), c.expected) << c.items;
    if (c.expected == "ok") start += c.items;
  }
  PendingBatch bytes_at_limit = batch_of({retained_record(start, std::string(16, 'x'))}, 8'388'608);
  EXPECT_EQ(outcome(append(bytes_at_limit)), "ok");
}

TEST_F(AppendTest, RecordsMustTileTheCoverage) {
  auto with_coverage = [](PendingBatch b, std::uint64_t start, std::uint64_t end) {
    b.coverage = SequenceRange{start, end};
    return b;
  };
  ASSERT_TRUE(append(output_batch(0, 2)));
  const std::string before = snapshot();
  const std::string refused = "trace store integrity violation: batch records do not tile the batch coverage";
  struct Case {
    std::string name;
    PendingBatch batch;
  } cases[] = {
      {"empty at the horizon", with_coverage(PendingBatch{}, 2, 2)},
      {"empty with a coverage", with_coverage(PendingBatch{}, 2, 5)},
      {"inverted coverage", with_coverage(output_batch(2, 1), 3, 2)},
      {"records stop short", with_coverage(output_batch(2, 2), 2, 6)},
      {"coverage ends inside", with_coverage(output_batch(2, 3), 2, 4)},
      {"hole between records", batch_of({output_record(2), output_record(4)})},
      {"records out of order", batch_of({output_record(3), output_record(2)})},
      {"coverage starts late", with_coverage(output_batch(2, 2), 3, 4)},
      {"empty unknown hole", batch_of({output_record(2), hole_record(3, 3), output_record(3)})},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(append(c.batch)), refused) << c.name;
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(outcome(append(output_batch(2, 1))), "ok");
}

TEST_F(AppendTest, ReplayOfACommittedBatchAnswersTheStoredReceiptAndWritesNothing) {
  PendingBatch b = batch_of({output_record(0), gap_record(1, 3), output_record(3)});
  auto first = append(b);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(append(output_batch(4, 2)));
  const std::string before = snapshot();
  clock_->wall = 9'000'000;
  clock_->monotonic = 20'000;
  auto again = append(b);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(AppendTest, SameCoverageWithOtherContentConflicts) {
  PendingBatch b = batch_of({output_record(0, 100), output_record(1, 100)});
  ASSERT_TRUE(append(b));
  ASSERT_TRUE(append(output_batch(2, 1)));
  const std::string before = snapshot();
  PendingBatch other_bytes = batch_of({output_record(0, 100), output_record(1, 101)});
  PendingBatch other_count = b;
  other_count.byte_count = 5;
  PendingBatch other_records = batch_of({output_record(0), gap_record(1, 2)});
  PendingBatch other_time = b;
  std::get<MetadataOutputEvent>(other_time.records[0].value).stamp.wall_ms += 1;
  for (const auto& changed : {other_bytes, other_count, other_records, other_time}) {
    EXPECT_EQ(outcome(append(changed)),
              "same trace coverage was previously committed with different content");
  }
  EXPECT_EQ(snapshot(), before);
}

TEST_F(AppendTest, BatchOffTheHorizonIsNonContiguous) {
  ASSERT_TRUE(append(output_batch(0, 4)));
  EXPECT_EQ(outcome(append(output_batch(5, 1))), "batch starts at 5, expected 4");
  EXPECT_EQ(outcome(append(output_batch(1, 2))), "batch starts at 1, expected 4");
  EXPECT_EQ(outcome(append(output_batch(0, 2))), "batch starts at 0, expected 4");
}

TEST_F(AppendTest, UnknownHoleIsAGapWithoutByteCountForGood) {
  ASSERT_TRUE(append(batch_of({output_record(0), output_record(1), output_record(2), output_record(3),
                               output_record(4), hole_record(5, 8, DropReason::ReorderTimeout)})));
  RawDb db(path());
  const std::string trace_hash = sha256_hex("trace://t").substr(0, 16);
  EXPECT_EQ(db.one("SELECT gap_id || ' ' || reason_code || ' ' || dropped_event_count_key || ' ' || "
                   "ifnull(dropped_byte_count_key, 'NULL') FROM trace_gaps"),
            "gap://unknown/" + trace_hash +
                "/00000000000000000005-00000000000000000008 reorder_timeout 00000000000000000003 NULL");
  EXPECT_EQ(
      db.one("SELECT gap_json FROM trace_gaps"),
      R"({"gap_id":"gap://unknown/)" + trace_hash +
          R"(/00000000000000000005-00000000000000000008","trace_id":"trace://t","range":{"start_inclusive":5,)"
          R"("end_exclusive":8},"reason_code":"reorder_timeout","dropped_event_count":3})");
  ASSERT_TRUE(append(batch_of({gap_record(8, 10, 70)})));
  EXPECT_EQ(
      db.one(
          "SELECT gap_count_key || ' ' || dropped_event_count_key || ' ' || dropped_byte_count_key || ' ' || "
          "dropped_byte_count_complete FROM trace_state"),
      "00000000000000000002 00000000000000000005 00000000000000000070 0");
}

TEST_F(AppendTest, ClassifiedGapCountsItsBytesAndKeepsTheFlag) {
  ASSERT_TRUE(append(batch_of({gap_record(0, 3, 40), output_record(3), gap_record(4, 5, 2)})));
  RawDb db(path());
  EXPECT_EQ(
      db.one("SELECT event_count_key || ' ' || gap_count_key || ' ' || dropped_event_count_key || ' ' || "
             "dropped_byte_count_key || ' ' || dropped_byte_count_complete FROM trace_state"),
      "00000000000000000001 00000000000000000002 00000000000000000004 00000000000000000042 1");
  EXPECT_EQ(db.one("SELECT reason_code || ' ' || dropped_byte_count_key FROM trace_gaps WHERE start_key = "
                   "'00000000000000000000'"),
            "data_lane_busy 00000000000000000040");
}

TEST_F(AppendTest, RetainedPayloadRowAndItsChecks) {
  std::string cipher("\x00\x01secret\xff", 9);
  ASSERT_EQ(outcome(append(batch_of({retained_record(0, cipher, "key-epoch://k1", 7000)}, 9))), "ok");
  RawDb db(path());
  // Expires at the event's time plus the policy's 600 s of payload retention.
  EXPECT_EQ(
      db.one(
          "SELECT payload_ref || ' ' || key_epoch_ref || ' ' || ciphertext_len || ' ' || expires_at_key || "
          "' ' || created_at_key || ' ' || length(ciphertext) || ' ' || hex(ciphertext) FROM trace_payloads"),
      "payload://t/0 key-epoch://k1 9 00000000000000607000 00000000000001000000 9 0001736563726574FF");
  const std::string descriptor = db.one("SELECT descriptor_json FROM trace_payloads");
  EXPECT_EQ(db.one("SELECT descriptor_digest FROM trace_payloads"), sha256_hex(descriptor));
  auto read = read_range(*session_, 0, 1);
  ASSERT_TRUE(read);
  EXPECT_EQ(std::get<RangeEvent>(read->items[0].value).payload,
            (PayloadState{PayloadState::Stored{"payload://t/0", "key-epoch://k1", 9, 607000}}));

  PendingBatch metadata_with_retained = batch_of({output_record(1)});
  std::get<MetadataOutputEvent>(metadata_with_retained.records[0].value).payload =
      std::get<RetainedOutputEvent>(retained_record(1, "x").value).payload.descriptor;
  PendingBatch cipher_with_metadata = batch_of({retained_record(1, "x")});
  std::get<RetainedOutputEvent>(cipher_with_metadata.records[0].value).payload.descriptor =
      metadata_payload();
  struct Case {
    std::string name;
    PendingBatch batch;
    std::string expected;
  } cases[] = {
      {"bare key epoch", batch_of({retained_record(1, "x", "key-epoch://")}),
       "invalid reference payload.key_epoch_ref; expected prefix key-epoch://"},
      {"blank key epoch", batch_of({retained_record(1, "x", "   ")}),
       "invalid store option payload.key_epoch_ref: must-not-be-empty"},
      {"long key epoch", batch_of({retained_record(1, "x", "key-epoch://" + std::string(2040, 'k'))}),
       "invalid store option payload.key_epoch_ref: exceeds-length-bound"},
      {"metadata plan with a retained descriptor", metadata_with_retained,
       "trace store integrity violation: retained descriptor is missing protected ciphertext"},
      {"ciphertext with a metadata descriptor", cipher_with_metadata,
       "trace store integrity violation: ciphertext is paired with a non-retained descriptor"},
  };
  const std::string before = snapshot();
  for (const auto& c : cases) EXPECT_EQ(outcome(append(c.batch)), c.expected) << c.name;
  EXPECT_EQ(snapshot(), before);
}

TEST(AppendPolicy, RetainedPayloadWhileRetentionIsDisabled) {
  TempDir tmp;
  auto clock = std::make_shared<FakeClock>();
  TraceManifest m = initial_manifest();
  m.retention_policy.payload = PayloadRetention{PayloadRetention::Disabled{}};
  m.retention_policy.replay = ReplayPolicy::disabled;
  auto session = open_session(tmp.path() / "t.db", clock, m);
  ASSERT_TRUE(session) << session.error().message();
  // The contract refuses the retained descriptor before the store's own policy check is reached.
  EXPECT_EQ(outcome(append_batch(*session, batch_of({retained_record(0, "x")}))),
            "terminal trace contract rejected the value: payload is inconsistent: "
            "retained-payload-disabled-by-policy");
}

TEST_F(AppendTest, FailureInTheLastRecordLeavesNoRowOfTheBatch) {
  ASSERT_TRUE(append(output_batch(0, 1)));
  const std::string before = snapshot();
  PendingBatch b = output_batch(1, 5);
  // The last event repeats an id already stored: refused by the schema at insert time.
  std::get<MetadataOutputEvent>(b.records.back().value).stamp.event_id = "event://t/0";
  auto r = append(b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<TraceStoreError::Sqlite>()) << r.error().message();
  // A record from another trace is refused by the contract before any write.
  PendingBatch foreign = output_batch(1, 3);
  std::get<MetadataOutputEvent>(foreign.records.back().value).stamp.trace_id = "trace://other";
  EXPECT_EQ(outcome(append(foreign)).substr(0, 44), "terminal trace contract rejected the value: ");
  EXPECT_EQ(snapshot(), before);
}

TEST_F(AppendTest, AppendAfterSealFailsInTheLeaseCheck) {
  RawDb(path()).exec("UPDATE producer_leases SET active = 0");
  PendingBatch bad = output_batch(0, 1);
  std::get<MetadataOutputEvent>(bad.records[0].value).stamp.trace_id = "trace://other";
  EXPECT_EQ(outcome(append(bad)), "trace is abandoned and cannot accept another writer");
  // The lease is checked before the batch's shape: a writer that lost its lease learns that first.
  PendingBatch untiled = batch_of({output_record(0), output_record(2)});
  EXPECT_EQ(outcome(append(untiled)), "trace is abandoned and cannot accept another writer");
  clock_->epoch = "clock-epoch://test/boot-2";
  EXPECT_EQ(outcome(append(output_batch(0, 1))), "trace writer clock epoch does not match the stored lease");
  clock_->monotonic = UINT64_MAX;
  EXPECT_EQ(outcome(append(output_batch(0, 1))), "numeric value overflows while computing lease renewal");
}

TEST(AppendConcurrency, TwoConnectionsOnOneFileBothAppend) {
  TempDir tmp;
  const fs::path p = tmp.path() / "shared.db";
  auto clock = std::make_shared<FakeClock>();
  auto a = open_session(p, clock, initial_manifest("trace://a"), "producer-lease://a", "trace-producer://a");
  auto b = open_session(p, clock, initial_manifest("trace://b"), "producer-lease://b", "trace-producer://b");
  ASSERT_TRUE(a && b);
  constexpr int kBatches = 40;
  std::string failures[2];
  auto run = [&](TraceStoreSession& s, std::string trace, std::string& failure) {
    for (int i = 0; i < kBatches && failure.empty(); ++i) {
      auto r = append_batch(s, output_batch(i * 8, 8, trace));
      if (!r) failure = r.error().message();
    }
  };
  std::thread ta(run, std::ref(*a), "trace://a", std::ref(failures[0]));
  std::thread tb(run, std::ref(*b), "trace://b", std::ref(failures[1]));
  ta.join();
  tb.join();
  EXPECT_EQ(failures[0], "");
  EXPECT_EQ(failures[1], "");
  RawDb db(p);
  EXPECT_EQ(db.one("SELECT group_concat(committed_end_key, ' ') FROM trace_state ORDER BY trace_id"),
            "00000000000000000320 00000000000000000320");
}

TEST(AppendHorizon, RealInitialManifestWithEmptyHorizonAcceptsBatches) {
  TempDir tmp;
  auto clock = std::make_shared<FakeClock>();
  TraceManifest m = initial_manifest();
  ASSERT_EQ(m.history_horizon, (SequenceRange{0, 0}));
  auto session = open_session(tmp.path() / "t.db", clock, m);
  ASSERT_TRUE(session);
  ASSERT_EQ(outcome(append_batch(*session, output_batch(0, 3))), "ok");
  ASSERT_EQ(outcome(append_batch(*session, batch_of({hole_record(3, 5), output_record(5)}))), "ok");
  EXPECT_EQ(session->manifest.history_horizon, (SequenceRange{0, 0}));
}

TEST(AppendAdapter, ReducesStoreErrorsToTheProducersKinds) {
  TempDir tmp;
  auto clock = std::make_shared<FakeClock>();
  auto session = open_session(tmp.path() / "t.db", clock);
  ASSERT_TRUE(session);
  SessionStoreAdapter adapter(*session);
  auto ok = adapter.append_batch(output_batch(0, 2));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (AppendReceipt{{0, 2}, 2, 0}));
  auto off = adapter.append_batch(output_batch(5, 1));
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error(), StoreFailure(StoreErrorKind::NotAtHorizon, StoreFailureClass::Permanent));

  constexpr auto kPermanent = StoreFailureClass::Permanent;
  constexpr auto kTransient = StoreFailureClass::Transient;
  struct Case {
    TraceStoreError error;
    StoreErrorKind kind;
    StoreFailureClass failure_class;
  } cases[] = {
      {TraceStoreError::ContractRejected{TraceContractError::Zero{"x"}}, StoreErrorKind::PolicyRejected,
       kPermanent},
      {TraceStoreError::LeaseHeld{}, StoreErrorKind::LeaseHeld, kPermanent},
      {TraceStoreError::TraceAbandoned{}, StoreErrorKind::LeaseExpired, kPermanent},
      {TraceStoreError::AlreadySealed{}, StoreErrorKind::IntegrityFailed, kPermanent},
      {TraceStoreError::BatchLimitExceeded{1, "items"}, StoreErrorKind::LimitsExceeded, kPermanent},
      {TraceStoreError::NumericOverflow{"x"}, StoreErrorKind::FactSerializationFailed, kPermanent},
      {TraceStoreError::Serialization{"x"}, StoreErrorKind::FactSerializationFailed, kPermanent},
      {TraceStoreError::RetentionPolicyMismatch{}, StoreErrorKind::PolicyRejected, kPermanent},
      {TraceStoreError::Io{"disk"}, StoreErrorKind::Unavailable, kPermanent},
      {TraceStoreError::Integrity{"x"}, StoreErrorKind::IntegrityFailed, kPermanent},
      // SQLite: busy or locked past the busy timeout, a WAL lock race, an interrupt may be retried;
      // a corrupt file, a full disk, a constraint or a missing row may not.
      {TraceStoreError::Sqlite{SQLITE_BUSY, "busy"}, StoreErrorKind::Unavailable, kTransient},
      {TraceStoreError::Sqlite{SQLITE_BUSY_SNAPSHOT, "busy"}, StoreErrorKind::Unavailable, kTransient},
      {TraceStoreError::Sqlite{SQLITE_LOCKED, "locked"}, StoreErrorKind::Unavailable, kTransient},
      {TraceStoreError::Sqlite{SQLITE_PROTOCOL, "protocol"}, StoreErrorKind::Unavailable, kTransient},
      {TraceStoreError::Sqlite{SQLITE_INTERRUPT, "interrupted"}, StoreErrorKind::Unavailable, kTransient},
      {TraceStoreError::Sqlite{SQLITE_CORRUPT, "corrupt"}, StoreErrorKind::Unavailable, kPermanent},
      {TraceStoreError::Sqlite{SQLITE_FULL, "full"}, StoreErrorKind::Unavailable, kPermanent},
      {TraceStoreError::Sqlite{SQLITE_IOERR_FSYNC, "fsync"}, StoreErrorKind::Unavailable, kPermanent},
      {TraceStoreError::Sqlite{SQLITE_CONSTRAINT_PRIMARYKEY, "constraint"}, StoreErrorKind::Unavailable,
       kPermanent},
      {TraceStoreError::Sqlite{SQLITE_DONE, "query returned no rows"}, StoreErrorKind::Unavailable,
       kPermanent},
  };
  for (const auto& c : cases) {
    const StoreFailure failure = store_failure(c.error);
    EXPECT_EQ(failure.kind, c.kind) << c.error.message();
    EXPECT_EQ(failure.failure_class, c.failure_class) << c.error.message();
    // A store that stays unavailable says why (a full disk); the other kinds say it in their own text.
    const bool says_why = c.kind == StoreErrorKind::Unavailable && c.failure_class == kPermanent;
    EXPECT_EQ(failure.cause, says_why ? c.error.message() : "") << c.error.message();
  }
}

}  // namespace
}  // namespace vorlane::trace::testing
