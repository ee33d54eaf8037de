#include <gtest/gtest.h>

#include "session_test.h"
#include "terminal_trace_contract/hashing.h"
#include "terminal_trace_contract/observation_bundle.h"

namespace vorlane::trace::testing {
namespace {

class FactsTest : public SessionTest {
 public:
  // Events 0..9, then at 10 the input action "action://a1", then 11..19.
  void append_through_20(TerminalEventBody at_10 = TerminalEventBody{
                             TerminalEventBody::InputAction{"action://a1"}}) {
    ASSERT_EQ(outcome(append_batch(*session_, output_batch(0, 10))), "ok");
    std::vector<PreparedRecord> records{control_record(10, std::move(at_10))};
    for (std::uint64_t s = 11; s < 20; ++s) records.push_back(output_record(s));
    ASSERT_EQ(outcome(append_batch(*session_, batch_of(std::move(records)))), "ok");
  }
  std::string present(const StoreResult<bool>& r) {
    return r ? (*r ? "present" : "inserted") : r.error().message();
  }
};

TEST_F(FactsTest, InputActionIsStoredOnceItsEventIsDurable) {
  ASSERT_EQ(outcome(append_batch(*session_, output_batch(0, 10))), "ok");
  // Not yet appended: the action's sequence is outside the committed horizon, and has no event.
  auto early = record_input_action(*session_, sample_action());
  EXPECT_EQ(early ? "ok" : early.error().message(),
            "terminal trace contract rejected the value: action.sequence is outside the trace horizon");
  std::vector<PreparedRecord> records{
      control_record(10, TerminalEventBody{TerminalEventBody::InputAction{"action://a1"}})};
  for (std::uint64_t s = 11; s < 20; ++s) records.push_back(output_record(s));
  ASSERT_EQ(outcome(append_batch(*session_, batch_of(std::move(records)))), "ok");
  clock_->wall = 1'234'567;
  EXPECT_EQ(present(record_input_action(*session_, sample_action())), "inserted");
  EXPECT_EQ(present(record_input_action(*session_, sample_action())), "present");
  EXPECT_EQ(db().count("terminal_actions"), 1);
  EXPECT_EQ(db().one("SELECT inserted_at_key FROM terminal_actions"), "00000000000001234567");
  TerminalControlAction changed = sample_action();
  changed.occurred_at_ms += 1;
  EXPECT_EQ(present(record_input_action(*session_, changed)),
            "trace store integrity violation: fact id already exists with different trace or content");
}

TEST_F(FactsTest, ActionWithoutItsEventIsRefused) {
  ASSERT_EQ(
      outcome(append_batch(*session_, batch_of({output_record(0), gap_record(1, 15), output_record(15)}))),
      "ok");
  EXPECT_EQ(
      present(record_input_action(*session_, sample_action())),
      "trace store integrity violation: action sequence has no durable terminal event in the current trace");
}

TEST_F(FactsTest, ActionMustMatchTheInputActionEventAtItsSequence) {
  struct Case {
    std::string name;
    TerminalEventBody at_10;
  } cases[] = {
      {"resize",
       TerminalEventBody{TerminalEventBody::Resize{80, 24, ResizeResult{ResizeResult::Requested{}}}}},
      {"other action", TerminalEventBody{TerminalEventBody::InputAction{"action://other"}}},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    auto s = open_session(tmp.path() / "t.db", clock_);
    ASSERT_TRUE(s);
    std::swap(*session_, *s);
    append_through_20(c.at_10);
    EXPECT_EQ(present(record_input_action(*session_, sample_action())),
              "trace store integrity violation: action does not match the InputAction event at its sequence")
        << c.name;
    std::swap(*session_, *s);
  }
}

TEST_F(FactsTest, RelationsNeedTheFactsTheyName) {
  append_through_20();
  TerminalRelation controlled =
      sample_relation(TerminalRelationKind{TerminalRelationKind::Controlled{"action://a1"}});
  EXPECT_EQ(
      present(persist_relations(*session_, controlled)),
      "trace store integrity violation: controlled relation references an action not stored in this trace");
  // The same action id stored for another trace does not count.
  db().exec(
      "INSERT INTO trace_manifests (trace_id, initial_manifest_json, retention_policy_json, policy_ref, "
      "tombstone_residue, initial_start_key, created_at_key) VALUES ('trace://u', '{}', '{}', 'p', "
      "'minimal_audit', '00000000000000000000', '00000000000000000000')");
  db().exec("INSERT INTO terminal_actions VALUES ('action://a1', 'trace://u', '{}', '00000000000000000000')");
  EXPECT_EQ(
      present(persist_relations(*session_, controlled)),
      "trace store integrity violation: controlled relation references an action not stored in this trace");
  db().exec("DELETE FROM terminal_actions");
  ASSERT_EQ(present(record_input_action(*session_, sample_action())), "inserted");
  EXPECT_EQ(present(persist_relations(*session_, controlled)), "inserted");
  EXPECT_EQ(present(persist_relations(*session_, controlled)), "present");

  TerminalRelation spawned = sample_relation(TerminalRelationKind{TerminalRelationKind::Spawned{}});
  spawned.relation_id = "relation://spawned";
  EXPECT_EQ(present(persist_relations(*session_, spawned)), "inserted");
  TerminalRelation reused = spawned;
  reused.occurred_at_ms += 1;
  EXPECT_EQ(present(persist_relations(*session_, reused)),
            "trace store integrity violation: fact id already exists with different trace or content");

  TerminalRelation derived = sample_relation(TerminalRelationKind{
      TerminalRelationKind::DerivedFrom{sample_episode_ref(), {"observation://missing"}}});
  derived.relation_id = "relation://derived";
  EXPECT_EQ(
      present(persist_relations(*session_, derived)),
      "trace store integrity violation: derived relation references an observation not stored in this trace");
}

TEST_F(FactsTest, ObservationBundleIsAllOrNothingAndIdempotent) {
  append_through_20();
  auto first = commit_observation_bundle(*session_, sample_request());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(first->already_present);
  EXPECT_TRUE(first->observation_id.starts_with("observation://terminal-delivery/"));
  EXPECT_TRUE(first->episode_id.starts_with("episode://terminal-delivery/"));
  ASSERT_EQ(first->relation_ids.size(), 1u);
  EXPECT_EQ(first->representation, ObservationRepresentation::raw_output);
  auto again = commit_observation_bundle(*session_, sample_request());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->already_present);
  EXPECT_EQ(again->observation_id, first->observation_id);
  EXPECT_EQ(again->relation_ids, first->relation_ids);
  auto d = db();
  EXPECT_EQ(d.count("terminal_observations") + d.count("terminal_episodes") + d.count("terminal_relations"),
            3);

  // Only the observation left: partial. The observation changed: conflicting.
  d.exec("DELETE FROM terminal_episodes");
  d.exec("DELETE FROM terminal_relations");
  EXPECT_EQ(outcome(commit_observation_bundle(*session_, sample_request())),
            "a prior observation bundle is only partially present");
  d.exec("UPDATE terminal_observations SET observation_json = '{}'");
  EXPECT_EQ(outcome(commit_observation_bundle(*session_, sample_request())),
            "same trace coverage was previously committed with different content");
  EXPECT_EQ(d.count("terminal_episodes") + d.count("terminal_relations"), 0);
}

TEST_F(FactsTest, BundleGapRefsComeFromTheStoredGaps) {
  ASSERT_EQ(outcome(append_batch(*session_, output_batch(0, 12))), "ok");
  ASSERT_EQ(outcome(append_batch(*session_, batch_of({gap_record(12, 14, 1), output_record(14)}))), "ok");
  ASSERT_EQ(outcome(append_batch(*session_, output_batch(15, 5))), "ok");
  TerminalObservationFactBundleRequest q = sample_request();
  q.proposed_completeness = ObservationCompleteness::partial;
  auto commit = commit_observation_bundle(*session_, q);
  ASSERT_TRUE(commit) << commit.error().message();
  EXPECT_EQ(commit->gap_refs, std::vector<std::string>{"gap://t/12-14"});
  EXPECT_EQ(commit->completeness, ObservationCompleteness::partial);
}

TEST_F(FactsTest, BundleOutsideTheCommittedRangeOrWithUnknownDerivationsWritesNothing) {
  ASSERT_EQ(outcome(append_batch(*session_, output_batch(0, 15))), "ok");
  EXPECT_EQ(
      outcome(commit_observation_bundle(*session_, sample_request())),
      "terminal trace contract rejected the value: observation.event_range is outside the trace horizon");
  ASSERT_EQ(outcome(append_batch(*session_, output_batch(15, 5))), "ok");
  TerminalObservationFactBundleRequest q = sample_request();
  q.derived_observation_ids = {"observation://earlier"};
  EXPECT_EQ(
      outcome(commit_observation_bundle(*session_, q)),
      "trace store integrity violation: derived relation references an observation not stored in this trace");
  auto d = db();
  EXPECT_EQ(d.count("terminal_observations") + d.count("terminal_episodes") + d.count("terminal_relations"),
            0);
}

TEST_F(FactsTest, FactWritersCheckTheLeaseFirst) {
  append_through_20();
  clock_->monotonic = 1'000'000;
  EXPECT_EQ(outcome(record_input_action(*session_, sample_action())), "trace writer lease expired");
  EXPECT_EQ(outcome(commit_observation_bundle(*session_, sample_request())), "trace writer lease expired");
  EXPECT_EQ(db().count("terminal_actions"), 0);
}

}  // namespace
}  // namespace vorlane::trace::testing
