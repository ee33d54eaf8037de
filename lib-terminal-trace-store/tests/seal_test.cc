#include <gtest/gtest.h>

#include "session_test.h"

namespace vorlane::trace::testing {
namespace {

namespace fs = std::filesystem;

class SealTest : public SessionTest {
 public:
  void append(PendingBatch b) {
    auto r = append_batch(*session_, b);
    ASSERT_TRUE(r) << r.error().message();
  }

  // The final documents for the committed range [0, end) and these gaps.
  TraceManifest final_manifest(std::uint64_t end) {
    TraceManifest m = session_->manifest;
    m.history_horizon = SequenceRange{0, end};
    return m;
  }
  GapLedger ledger(std::uint64_t end, std::vector<TraceGap> gaps) {
    GapLedger l = sample_ledger();
    l.coverage = SequenceRange{0, end};
    l.gaps = std::move(gaps);
    return l;
  }
  TraceSeal seal(std::uint64_t end, bool with_gaps) {
    TraceSeal s = sample_seal();
    s.sealed_horizon = SequenceRange{0, end};
    s.completeness = with_gaps ? SealCompleteness::partial : SealCompleteness::complete;
    return s;
  }
  std::string state_row() {
    return db().one(
        "SELECT state || ' ' || ifnull(terminalized_at_key, '-') || ' ' || "
        "ifnull(metadata_expires_at_key, '-') FROM trace_state");
  }
};

TraceGap stored_gap(std::uint64_t start, std::uint64_t end, std::uint64_t bytes) {
  return TraceGap{"gap://t/" + std::to_string(start) + "-" + std::to_string(end),
                  "trace://t",
                  SequenceRange{start, end},
                  "data_lane_busy",
                  end - start,
                  bytes,
                  std::nullopt};
}

TEST_F(SealTest, SealWritesTheDocumentsAndEndsTheLease) {
  append(batch_of({output_record(0), gap_record(1, 3, 5), output_record(3), gap_record(4, 6, 9)}));
  std::vector<TraceGap> gaps{stored_gap(4, 6, 9), stored_gap(1, 3, 5)};  // in another order
  auto outcome_ = seal_trace(*session_, final_manifest(6), ledger(6, gaps), seal(6, true));
  ASSERT_TRUE(outcome_) << outcome_.error().message();
  EXPECT_EQ(*outcome_, (SealOutcome{{0, 6}, 9000 + 3600 * 1000}));
  EXPECT_EQ(state_row(), "sealed 00000000000000009000 00000000000003609000");
  auto d = db();
  EXPECT_EQ(d.one("SELECT active FROM producer_leases"), "0");
  EXPECT_EQ(d.one("SELECT capture_health || ' ' || updated_at_key FROM trace_health"),
            "sealed 00000000000000009000");
  EXPECT_EQ(
      d.one("SELECT final_manifest_json IS NOT NULL AND gap_ledger_json IS NOT NULL AND seal_json IS NOT "
            "NULL FROM trace_manifests"),
      "1");
  // After the seal: writes see an inactive lease, and the trace cannot be opened again.
  EXPECT_EQ(outcome(seal_trace(*session_, final_manifest(6), ledger(6, gaps), seal(6, true))),
            "trace is abandoned and cannot accept another writer");
  EXPECT_EQ(outcome(append_batch(*session_, output_batch(6, 1))),
            "trace is abandoned and cannot accept another writer");
  EXPECT_EQ(outcome(renew_lease(*session_)), "trace is abandoned and cannot accept another writer");
  EXPECT_EQ(outcome(open_session(tmp_.path() / "trace.db", clock_)), "trace already has a final seal");
}

TEST_F(SealTest, TraceWithoutGapsSealsWithAnEmptyLedger) {
  append(output_batch(0, 4));
  ASSERT_EQ(outcome(seal_trace(*session_, final_manifest(4), ledger(4, {}), seal(4, false))), "ok");
}

TEST_F(SealTest, EmptyTraceSeals) {
  ASSERT_EQ(outcome(seal_trace(*session_, final_manifest(0), ledger(0, {}), seal(0, false))), "ok");
  EXPECT_EQ(state_row(), "sealed 00000000000000009000 00000000000003609000");
}

TEST_F(SealTest, DocumentsMustDescribeWhatWasCommitted) {
  append(batch_of({output_record(0), gap_record(1, 3, 5), output_record(3)}));
  const std::vector<TraceGap> gaps{stored_gap(1, 3, 5)};
  TraceManifest other_field = final_manifest(4);
  other_field.clock_domain = "monotonic";
  GapLedger best_effort = ledger(4, gaps);
  best_effort.completeness = LedgerCompleteness::best_effort;
  TraceGap changed = stored_gap(1, 3, 6);
  TraceSeal early = seal(4, true);
  early.sealed_at_ms = 1;
  TraceSeal overflowing = seal(4, true);
  overflowing.sealed_at_ms = UINT64_MAX - 1000;
  struct Case {
    std::string name;
    TraceManifest manifest;
    GapLedger ledger;
    TraceSeal seal;
    std::string expected;
  } cases[] = {
      {"shorter horizon", final_manifest(3), ledger(3, gaps), seal(3, true),
       "trace store integrity violation: final manifest differs from initial evidence beyond the final "
       "horizon"},
      {"longer horizon", final_manifest(5), ledger(5, gaps), seal(5, true),
       "trace store integrity violation: final manifest differs from initial evidence beyond the final "
       "horizon"},
      {"another field", other_field, ledger(4, gaps), seal(4, true),
       "trace store integrity violation: final manifest differs from initial evidence beyond the final "
       "horizon"},
      {"best effort ledger", final_manifest(4), best_effort, seal(4, true),
       "trace store integrity violation: final gap ledger is not authoritative"},
      {"ledger misses a gap", final_manifest(4), ledger(4, {}), seal(4, true),
       "trace store integrity violation: final gap ledger does not equal stored gap facts"},
      {"ledger has an extra gap", final_manifest(4), ledger(4, {stored_gap(1, 3, 5), stored_gap(3, 4, 1)}),
       seal(4, true), "trace store integrity violation: final gap ledger does not equal stored gap facts"},
      {"ledger gap differs", final_manifest(4), ledger(4, {changed}), seal(4, true),
       "trace store integrity violation: final gap ledger does not equal stored gap facts"},
      {"complete seal with gaps", final_manifest(4), ledger(4, gaps), seal(4, false),
       "terminal trace contract rejected the value: seal.completeness is inconsistent: "
       "complete-seal-cannot-contain-gaps-or-recovery"},
      {"seal before attachment", final_manifest(4), ledger(4, gaps), early,
       "terminal trace contract rejected the value: seal.sealed_at_ms is inconsistent: "
       "precedes-manifest-attachment"},
      {"expiry overflows", final_manifest(4), ledger(4, gaps), overflowing,
       "numeric value overflows while computing metadata seal expiry"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(seal_trace(*session_, c.manifest, c.ledger, c.seal)), c.expected) << c.name;
    EXPECT_EQ(state_row(), "active - -") << c.name;
    EXPECT_EQ(db().one("SELECT active FROM producer_leases"), "1") << c.name;
  }
  EXPECT_EQ(outcome(seal_trace(*session_, final_manifest(4), ledger(4, gaps), seal(4, true))), "ok");
}

TEST_F(SealTest, SealThatChangesNoRowIsNotASuccess) {
  append(output_batch(0, 2));
  // A row a seal must update is gone: the seal fails and nothing of it stays.
  db().exec("DELETE FROM trace_health");
  EXPECT_EQ(outcome(seal_trace(*session_, final_manifest(2), ledger(2, {}), seal(2, false))),
            "trace store integrity violation: seal did not update exactly one trace_health row");
  EXPECT_EQ(state_row(), "active - -");
  EXPECT_EQ(db().one("SELECT final_manifest_json IS NULL FROM trace_manifests"), "1");
}

TEST_F(SealTest, MoreGapsThanALedgerHoldsCannotBeSealed) {
  // 1025 stored gaps, in batches of at most 256 records.
  std::uint64_t next = 0;
  std::vector<TraceGap> gaps;
  for (int b = 0; b < 5; ++b) {
    std::vector<PreparedRecord> records;
    for (int i = 0; i < (b < 4 ? 256 : 1); ++i, ++next) {
      records.push_back(gap_record(next, next + 1, 1));
      gaps.push_back(stored_gap(next, next + 1, 1));
    }
    append(batch_of(std::move(records)));
  }
  EXPECT_EQ(outcome(seal_trace(*session_, final_manifest(next), ledger(next, gaps), seal(next, true))),
            "terminal trace contract rejected the value: gap_ledger.gaps exceeds its 1024-item limit");
  EXPECT_EQ(state_row(), "active - -");
  auto read = read_committed_gaps(*session_);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->gaps.size(), 1025u);
}

TEST_F(SealTest, RangeReads) {
  append(output_batch(0, 10));
  append(batch_of({output_record(10), output_record(11), output_record(12), output_record(13),
                   output_record(14), gap_record(15, 25, 3), output_record(25)}));
  auto read = read_range(*session_, 10, 20);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->committed, (SequenceRange{0, 26}));
  ASSERT_EQ(read->items.size(), 6u);
  for (std::uint64_t i = 0; i < 5; ++i) {
    const auto& e = std::get<RangeEvent>(read->items[i].value);
    EXPECT_EQ(e.event.sequence, 10 + i);
    EXPECT_EQ(e.payload, PayloadState{PayloadState::NotRetained{}});
  }
  EXPECT_EQ(std::get<TraceGap>(read->items[5].value).range, (SequenceRange{15, 25}));

  auto around_gap = read_range(*session_, 20, 26);
  ASSERT_TRUE(around_gap);
  ASSERT_EQ(around_gap->items.size(), 2u);
  EXPECT_EQ(std::get<TraceGap>(around_gap->items[0].value).range, (SequenceRange{15, 25}));
  EXPECT_EQ(std::get<RangeEvent>(around_gap->items[1].value).event.sequence, 25u);

  struct Case {
    std::uint64_t start, end;
    std::string expected;
  } cases[] = {
      {0, 26, "ok"},
      {5, 5, "terminal trace contract rejected the value: store.read_range is inverted or empty"},
      {6, 5, "terminal trace contract rejected the value: store.read_range is inverted or empty"},
      {0, 27, "trace store integrity violation: requested range exceeds committed horizon"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(read_range(*session_, c.start, c.end)), c.expected);

  auto gaps = read_committed_gaps(*session_);
  ASSERT_TRUE(gaps);
  EXPECT_EQ(gaps->committed, (SequenceRange{0, 26}));
  ASSERT_EQ(gaps->gaps.size(), 1u);
  EXPECT_EQ(gaps->gaps[0], stored_gap(15, 25, 3));
}

TEST_F(SealTest, NewTraceHasNoReadableRange) {
  EXPECT_EQ(outcome(read_range(*session_, 0, 0)),
            "terminal trace contract rejected the value: store.read_range is inverted or empty");
  EXPECT_EQ(outcome(read_range(*session_, 0, 1)),
            "trace store integrity violation: requested range exceeds committed horizon");
  auto gaps = read_committed_gaps(*session_);
  ASSERT_TRUE(gaps);
  EXPECT_TRUE(gaps->gaps.empty());
}

TEST_F(SealTest, PayloadStatesOfReadEvents) {
  append(batch_of({retained_record(0, "abc"), output_record(1), retained_record(2, "de")}, 5));
  // One payload row lost, one replaced by a tombstone.
  auto d = db();
  d.exec("DELETE FROM trace_payloads WHERE payload_ref = 'payload://t/2'");
  d.exec(
      "INSERT INTO payload_tombstones VALUES ('trace://t', '00000000000000000001', 'payload://t/1', 'x', 3, "
      "'00000000000000004000')");
  auto read = read_range(*session_, 0, 3);
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->items.size(), 3u);
  EXPECT_EQ(std::get<RangeEvent>(read->items[0].value).payload,
            (PayloadState{PayloadState::Stored{"payload://t/0", "key-epoch://k1", 3, 602000}}));
  EXPECT_EQ(std::get<RangeEvent>(read->items[1].value).payload,
            (PayloadState{PayloadState::Tombstoned{"payload://t/1", 4000}}));
  EXPECT_EQ(std::get<RangeEvent>(read->items[2].value).payload,
            (PayloadState{PayloadState::Missing{"payload://t/2"}}));

  d.exec("UPDATE trace_payloads SET ciphertext_len = -1");
  EXPECT_EQ(outcome(read_range(*session_, 0, 1)),
            "trace store integrity violation: negative ciphertext length");
  d.exec("UPDATE trace_payloads SET ciphertext_len = 3, expires_at_key = '0000000000000000000x'");
  EXPECT_EQ(outcome(read_range(*session_, 0, 1)),
            "trace store integrity violation: payload.expires_at_key is not a fixed-width u64 key");
}

}  // namespace
}  // namespace vorlane::trace::testing
