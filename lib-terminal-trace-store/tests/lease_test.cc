#include <gtest/gtest.h>

#include "store_fixture.h"
#include "terminal_trace_store/options.h"

namespace vorlane::trace::testing {
namespace {

namespace fs = std::filesystem;

TEST(LeaseRefs, ReferenceRuleInOrder) {
  const std::string long_ref = "producer-lease://" + std::string(2049 - 17, 'x');
  struct Case {
    std::string lease, authority, expected;
  } cases[] = {
      {"producer-lease://p", "trace-producer://p", "ok"},
      {"producer-lease://", "trace-producer://p",
       "invalid reference lease_ref; expected prefix producer-lease://"},
      {"   ", "trace-producer://p", "invalid store option lease_ref: must-not-be-empty"},
      {long_ref, "trace-producer://p", "invalid store option lease_ref: exceeds-length-bound"},
      {long_ref.substr(0, 2048), "trace-producer://p", "ok"},
      {"lease://p", "trace-producer://p", "invalid reference lease_ref; expected prefix producer-lease://"},
      {"producer-lease://p", "trace-producer://",
       "invalid reference producer_authority_ref; expected prefix trace-producer://"},
      {"producer-lease://p", "", "invalid store option producer_authority_ref: must-not-be-empty"},
      {"", "", "invalid store option lease_ref: must-not-be-empty"},
  };
  for (const auto& c : cases) {
    auto r = validate_lease_refs(c.lease, c.authority);
    EXPECT_EQ(r ? "ok" : r.error().message(), c.expected) << c.lease.substr(0, 40) << " / " << c.authority;
  }
  auto epoch = validate_prefixed_ref("clock.epoch_ref", "clock-epoch://", "clock-epoch://");
  ASSERT_FALSE(epoch);
  EXPECT_EQ(epoch.error().message(), "invalid reference clock.epoch_ref; expected prefix clock-epoch://");
}

class LeaseTest : public ::testing::Test {
 public:
  fs::path path() const { return tmp_.path() / name_; }
  StoreResult<TraceStoreSession> open(std::string lease = "producer-lease://p1",
                                      std::string authority = "trace-producer://p1",
                                      TraceManifest manifest = initial_manifest()) {
    return open_session(path(), clock_, std::move(manifest), std::move(lease), std::move(authority));
  }
  std::string lease_row() {
    RawDb db(path());
    return db.one(
        "SELECT expires_at_monotonic_key || ' ' || last_heartbeat_wall_key || ' ' || active FROM "
        "producer_leases");
  }

  TempDir tmp_;
  std::string name_ = "trace.db";
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
};

TEST_F(LeaseTest, NewTraceWritesOneRowInEachTable) {
  ASSERT_EQ(outcome(open()), "ok");
  RawDb db(path());
  for (const char* table : {"trace_manifests", "trace_state", "producer_leases", "trace_health"}) {
    EXPECT_EQ(db.count(table), 1) << table;
  }
  EXPECT_EQ(db.one("SELECT committed_start_key || ' ' || committed_end_key || ' ' || state || ' ' || "
                   "dropped_byte_count_complete FROM trace_state"),
            "00000000000000000000 00000000000000000000 active 1");
  EXPECT_EQ(db.one("SELECT policy_ref || ' ' || tombstone_residue FROM trace_manifests"),
            "retention-policy://p metadata_and_hash");
  EXPECT_EQ(db.one("SELECT clock_epoch_ref FROM producer_leases"), "clock-epoch://test/boot-1");
  // Lease expiry = monotonic 10000 + 30000; heartbeat = wall 1000000.
  EXPECT_EQ(lease_row(), "00000000000000040000 00000000000001000000 1");
  EXPECT_EQ(db.one("SELECT capture_health || ' ' || updated_at_key FROM trace_health"),
            "healthy 00000000000001000000");
}

TEST_F(LeaseTest, SameProducerResumesAndOnlyTheLeaseMoves) {
  ASSERT_EQ(outcome(open()), "ok");
  const std::string manifests =
      RawDb(path()).one("SELECT group_concat(initial_manifest_json) FROM trace_manifests");
  clock_->monotonic = 20'000;
  clock_->wall = 1'005'000;
  ASSERT_EQ(outcome(open()), "ok");
  EXPECT_EQ(lease_row(), "00000000000000050000 00000000000001005000 1");
  RawDb db(path());
  EXPECT_EQ(db.one("SELECT group_concat(initial_manifest_json) FROM trace_manifests"), manifests);
  EXPECT_EQ(db.one("SELECT updated_at_key FROM trace_health"), "00000000000001000000");
}

TEST_F(LeaseTest, ReopeningChecksManifestStateAndLease) {
  struct Case {
    std::string name;
    std::function<void(LeaseTest&)> arrange;
    std::string lease = "producer-lease://p1";
    std::string expected;
    std::optional<TraceManifest> manifest = std::nullopt;
  };
  TraceManifest other = initial_manifest();
  other.attached_at_ms += 1;
  Case cases[] = {
      {"manifest differs", [](auto&) {}, "producer-lease://p1",
       "trace store integrity violation: existing initial manifest differs byte-for-byte", other},
      {"other lease while live", [](auto&) {}, "producer-lease://p2",
       "another live writer owns the trace lease"},
      {"same lease after expiry", [](auto& t) { t.clock_->monotonic = 40'000; }, "producer-lease://p1",
       "trace writer lease expired"},
      {"one ms before expiry", [](auto& t) { t.clock_->monotonic = 39'999; }, "producer-lease://p1", "ok"},
      {"other epoch", [](auto& t) { t.clock_->epoch = "clock-epoch://test/boot-2"; }, "producer-lease://p1",
       "trace writer clock epoch does not match the stored lease"},
      {"other epoch and expired",
       [](auto& t) {
         t.clock_->epoch = "clock-epoch://test/boot-2";
         t.clock_->monotonic = 1'000'000;
       },
       "producer-lease://p1", "trace writer clock epoch does not match the stored lease"},
      {"sealed state", [](auto& t) { RawDb(t.path()).exec("UPDATE trace_state SET state = 'sealed'"); },
       "producer-lease://p1", "trace already has a final seal"},
      {"final manifest written",
       [](auto& t) { RawDb(t.path()).exec("UPDATE trace_manifests SET final_manifest_json = '{}'"); },
       "producer-lease://p1", "trace already has a final seal"},
      {"abrupt", [](auto& t) { RawDb(t.path()).exec("UPDATE trace_state SET state = 'abrupt'"); },
       "producer-lease://p1", "trace is abandoned and cannot accept another writer"},
      {"inactive lease", [](auto& t) { RawDb(t.path()).exec("UPDATE producer_leases SET active = 0"); },
       "producer-lease://p1", "another live writer owns the trace lease"},
  };
  int n = 0;
  for (auto& c : cases) {
    name_ = "case" + std::to_string(n++) + ".db";
    clock_ = std::make_shared<FakeClock>();
    ASSERT_EQ(outcome(open()), "ok") << c.name;
    c.arrange(*this);
    const std::string before = lease_row();
    EXPECT_EQ(outcome(open(c.lease, "trace-producer://p1", c.manifest.value_or(initial_manifest()))),
              c.expected)
        << c.name;
    if (c.expected != "ok") {
      EXPECT_EQ(lease_row(), before) << c.name;
    }
  }
}

TEST_F(LeaseTest, HeartbeatLapsesAtTheExpiryInstant) {
  auto session = open();
  ASSERT_TRUE(session);
  clock_->monotonic = 39'999;
  clock_->wall = 1'002'000;
  auto renewal = renew_lease(*session);
  ASSERT_TRUE(renewal) << renewal.error().message();
  EXPECT_EQ(*renewal, (LeaseRenewal{1'002'000, 69'999}));
  EXPECT_EQ(lease_row(), "00000000000000069999 00000000000001002000 1");

  clock_->monotonic = 69'999;
  EXPECT_EQ(outcome(renew_lease(*session)), "trace writer lease expired");
  // A lapsed lease stays lapsed, for its own producer too.
  EXPECT_EQ(outcome(open()), "trace writer lease expired");
  EXPECT_EQ(lease_row(), "00000000000000069999 00000000000001002000 1");
}

TEST_F(LeaseTest, HeartbeatOfAnInactiveLeaseIsAbandonedBeforeExpiry) {
  auto session = open();
  ASSERT_TRUE(session);
  RawDb(path()).exec("UPDATE producer_leases SET active = 0");
  clock_->monotonic = 1'000'000;  // past the expiry too
  EXPECT_EQ(outcome(renew_lease(*session)), "trace is abandoned and cannot accept another writer");
}

TEST_F(LeaseTest, LeaseArithmeticOverflowIsReported) {
  clock_->monotonic = UINT64_MAX - 10;
  EXPECT_EQ(outcome(open()), "numeric value overflows while computing initial lease");
  clock_->monotonic = 10'000;
  auto session = open();
  ASSERT_TRUE(session);
  clock_->monotonic = UINT64_MAX - 10;
  EXPECT_EQ(outcome(renew_lease(*session)),
            "numeric value overflows while computing lease heartbeat renewal");
}

}  // namespace
}  // namespace vorlane::trace::testing
