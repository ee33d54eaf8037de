#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fixtures.h"
#include "pty_trace/capture.h"
#include "pty_trace/finalize.h"
#include "pty_trace/runtime.h"
#include "pty_trace/thread_names.h"
#include "pty_trace/worker.h"

namespace vorlane::pty {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::MemoryStore;
using testing::TestClock;
using testing::valid_config;

// A limit that only a hung worker reaches, also on a loaded machine.
constexpr auto kGenerous = 10000ms;

struct Active {
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  std::shared_ptr<MemoryStore::Shared> store = std::make_shared<MemoryStore::Shared>();
  std::shared_ptr<TraceRuntime> runtime;

  explicit Active(bool required = false, std::uint64_t heartbeat_ms = 5000) {
    auto prepared = prepare_trace_runtime(valid_config(required, heartbeat_ms));
    EXPECT_TRUE(prepared);
    auto active = start_trace_worker_on(std::move(*prepared), std::make_unique<MemoryStore>(store), clock,
                                        PtyLogShadowMode::off);
    EXPECT_TRUE(active);
    runtime = std::move(*active);
  }
};

trace::ProcessExit natural_exit() {
  trace::ProcessExit exit;
  exit.disposition = trace::ExitDisposition::natural;
  exit.exit_code = 0;
  exit.observed_by = trace::ExitObservedBy::process_owned;
  return exit;
}

TEST(TraceActivation, FailuresFollowTheCapturePolicy) {
  auto clock = std::make_shared<TestClock>();
  const std::expected<std::filesystem::path, std::string> no_folder =
      std::unexpected(std::string(kDataDirUnavailable));
  struct Case {
    const char* name;
    bool break_config;
    std::expected<std::filesystem::path, std::string> path;
    TraceFailureStage stage;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"configuration", true, std::filesystem::path("/tmp/unused.db"), TraceFailureStage::Configuration,
       "heartbeat_interval_ms must be nonzero"},
      {"no data folder", false, no_folder, TraceFailureStage::PathResolution,
       "platform data directory is unavailable"},
      {"store", false, std::filesystem::path("/proc/self/no-such-folder/trace.db"),
       TraceFailureStage::StoreOpen, ""},
  };
  for (const auto& c : cases) {
    for (bool required : {false, true}) {
      TraceRuntimeConfig config = valid_config(required);
      if (c.break_config) config.heartbeat_interval_ms = 0;
      auto runtime = activate_session_trace(std::move(config), PtyLogShadowMode::off, c.path, clock);
      TraceRuntimeFailure failure;
      if (required) {
        ASSERT_FALSE(runtime) << c.name;
        failure = runtime.error().failure;
        EXPECT_TRUE(
            runtime.error().display().starts_with("required terminal trace could not start: terminal trace "))
            << runtime.error().display();
      } else {
        ASSERT_TRUE(runtime) << c.name;
        const TraceRuntimeStatus status = (*runtime)->status();
        EXPECT_EQ(status.state, TraceRuntimeState::degraded) << c.name;
        EXPECT_EQ(status.required, false);
        EXPECT_FALSE(status.trace_id);
        ASSERT_TRUE(status.failure);
        failure = *status.failure;
        // Every submission then fails with the start failure.
        const SubmitOutcome submitted = (*runtime)->submit_control_fact(
            trace::TerminalEventBody{trace::TerminalEventBody::Eof{}}, false, false, 1, 1);
        EXPECT_EQ(submitted.kind, SubmitOutcome::Kind::kFailed);
      }
      EXPECT_EQ(failure.stage, c.stage) << c.name;
      EXPECT_EQ(failure.effect, TraceEffect::NoTraceEffect) << c.name;
      if (!c.message.empty()) {
        EXPECT_EQ(failure.message, c.message) << c.name;
      }
    }
  }
  auto disabled = activate_session_trace(std::nullopt, PtyLogShadowMode::compare_only, no_folder, clock);
  ASSERT_TRUE(disabled);
  const TraceRuntimeStatus status = (*disabled)->status();
  EXPECT_EQ(status.state, TraceRuntimeState::disabled);
  EXPECT_FALSE(status.required);
  EXPECT_FALSE(status.trace_id);
  EXPECT_EQ(status.pty_log_mode, PtyLogShadowMode::compare_only);
}

TEST(TraceWorker, RenewsTheLeaseOnItsIntervalOfTraceClockTime) {
  Active a(false, 40);
  // A query answered is a worker that has read its start time: the interval counts from that reading.
  ASSERT_TRUE(a.runtime->action_id_recorded("action://any", kGenerous));
  // The trace clock does not move: no interval has passed, nothing is renewed.
  std::this_thread::sleep_for(150ms);
  {
    std::lock_guard<std::mutex> lock(a.store->mu);
    EXPECT_EQ(a.store->renewals, 0u);
  }
  a.clock->mono += 40;
  ASSERT_TRUE(eventually([&] { return a.runtime->status().last_heartbeat_wall_ms.has_value(); }));
  std::this_thread::sleep_for(150ms);
  {
    std::lock_guard<std::mutex> lock(a.store->mu);
    EXPECT_EQ(a.store->renewals, 1u);
  }
  // A clock that steps back ends the worker with a heartbeat fault.
  a.clock->mono = 10;
  ASSERT_TRUE(eventually([&] { return a.runtime->status().state == TraceRuntimeState::degraded; }));
  const TraceRuntimeStatus status = a.runtime->status();
  ASSERT_TRUE(status.failure);
  EXPECT_EQ(status.failure->display(),
            "terminal trace Heartbeat failure (effect=TraceEffectMayHaveOccurred): store monotonic clock "
            "moved backward");
  EXPECT_EQ(status.producer_state, trace::ProducerState::Abandoned);
  const SubmitOutcome after =
      a.runtime->submit_presentation(trace::Presentation{std::make_shared<const std::string>("x"), 0,
                                                         trace::StreamSemantics::conpty_utf8_vt_presentation},
                                     1, 1);
  EXPECT_EQ(after.kind, SubmitOutcome::Kind::kFailed);
  EXPECT_EQ(after.failure, status.failure);

  Active required(true, 40);
  // (The clock moves until the worker, started at some point meanwhile, has renewed once.)
  ASSERT_TRUE(eventually([&] {
    required.clock->mono += 40;
    return required.runtime->status().last_heartbeat_wall_ms.has_value();
  }));
  required.clock->mono = 10;
  EXPECT_TRUE(eventually([&] { return required.runtime->status().state == TraceRuntimeState::fatal; }));
}

TEST(TraceWorker, CommandsWaitOnlyUntilTheirLimit) {
  Active a;
  {
    std::lock_guard<std::mutex> lock(a.store->mu);
    a.store->hold_facts = true;
  }
  auto timed_out = a.runtime->commit_input_action({}, {}, 100ms);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().display(), "terminal trace worker did not respond within 100ms");
  {
    std::lock_guard<std::mutex> lock(a.store->mu);
    a.store->hold_facts = false;
  }
  a.store->cv.notify_all();
  // The late reply was discarded; the next command is answered.
  auto second = a.runtime->commit_input_action({}, {}, kGenerous);
  ASSERT_TRUE(second);
  ASSERT_TRUE(*second);
  EXPECT_TRUE((*second)->action_already_present);

  // A bundle the store refuses is a rejection of that bundle only.
  auto rejected = a.runtime->submit_observation_bundle({}, kGenerous);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(
      rejected.error().display(),
      "terminal observation bundle was rejected: same trace coverage was previously committed with different "
      "content");
  EXPECT_EQ(a.runtime->status().state, TraceRuntimeState::active);
  EXPECT_TRUE(a.runtime->commit_input_action({}, {}, kGenerous));
}

TEST(TraceWorker, ABusyStoreKeepsTheBatchForARetryAndTheTraceGoesOn) {
  Active a;
  {
    std::lock_guard<std::mutex> lock(a.store->mu);
    a.store->failing_appends = 3;
  }
  // (Shared: the worker thread may outlive the test's scope.)
  auto tried = std::make_shared<std::atomic<bool>>(false);
  a.runtime->set_fault_listener([tried] { tried->store(true); });
  for (int i = 0; i < 3; ++i) {
    const SubmitOutcome admitted = a.runtime->submit_control_fact(
        trace::TerminalEventBody{trace::TerminalEventBody::Eof{}}, false, false, 1700000000000, 1000);
    ASSERT_EQ(admitted.kind, SubmitOutcome::Kind::kAdmitted);
  }
  ASSERT_TRUE(eventually([&] { return a.runtime->status().committed_end == 3; }));
  {
    std::lock_guard<std::mutex> lock(a.store->mu);
    EXPECT_EQ(a.store->failed_appends, 3u);
  }
  EXPECT_EQ(a.runtime->status().state, TraceRuntimeState::active);
  auto outcome = a.runtime->finalize(natural_exit(), 1700000000001, kGenerous);
  ASSERT_TRUE(outcome) << outcome.error().display();
  ASSERT_TRUE(outcome->seal);
  EXPECT_EQ(outcome->seal->committed, (trace::SequenceRange{0, 3}));
  EXPECT_EQ(outcome->gap_count, 0u);
  EXPECT_FALSE(tried->load());
}

TEST(TraceWorker, AnActionTheStoreRefusesIsARefusalOfThatRequestOnly) {
  Active a;
  {
    std::lock_guard<std::mutex> lock(a.store->mu);
    a.store->action_error = trace::TraceStoreError(
        trace::TraceStoreError::Integrity{"fact id already exists with different trace or content"});
  }
  auto refused = a.runtime->commit_input_action({}, {}, kGenerous);
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().display(),
      "terminal input action was rejected: trace store integrity violation: fact id already exists with "
      "different trace or content");
  EXPECT_EQ(a.runtime->status().state, TraceRuntimeState::active);
  {
    std::lock_guard<std::mutex> lock(a.store->mu);
    a.store->action_error.reset();
  }
  auto stored = a.runtime->commit_input_action({}, {}, kGenerous);
  ASSERT_TRUE(stored) << stored.error().display();
  EXPECT_TRUE(a.runtime->action_id_recorded("action://any", kGenerous).value_or(false));
}

TEST(TraceWorker, AFaultIsToldToTheListenerAfterTheWorkerEnded) {
  Active a(false, 40);
  auto told = std::make_shared<std::atomic<int>>(0);
  a.runtime->set_fault_listener([told] { ++*told; });
  ASSERT_TRUE(eventually([&] {
    a.clock->mono += 40;
    return a.runtime->status().last_heartbeat_wall_ms.has_value();
  }));
  a.clock->mono = 10;
  ASSERT_TRUE(eventually([&] { return told->load() == 1; }));
  EXPECT_EQ(a.runtime->status().state, TraceRuntimeState::degraded);
}

TEST(TraceWorker, FinalisationSealsWithAnExitAndAbandonsWithout) {
  Active sealed;
  auto state = std::make_shared<SessionTraceState>(sealed.runtime, sealed.clock);
  const SessionTraceIdentity session{"s1", "boot-1", 7};
  auto spawned = build_lifecycle_body(trace::LifecyclePhase::spawned, std::nullopt);
  ASSERT_TRUE(spawned);
  ASSERT_EQ(publish_control_fact(*state, session, *spawned, false, false, {}).value_or(std::nullopt), 0u);
  auto outcome = sealed.runtime->finalize(natural_exit(), 1700000000001, kGenerous);
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(outcome->state, TraceRuntimeState::sealed);
  ASSERT_TRUE(outcome->seal);
  EXPECT_EQ(outcome->seal->committed, (trace::SequenceRange{0, 1}));
  EXPECT_EQ(outcome->gap_count, 0u);
  ASSERT_TRUE(sealed.store->seal);
  EXPECT_EQ(sealed.store->seal->completeness, trace::SealCompleteness::complete);
  EXPECT_EQ(sealed.store->seal->sealed_horizon, (trace::SequenceRange{0, 1}));
  EXPECT_EQ(sealed.runtime->status().state, TraceRuntimeState::sealed);
  auto again = sealed.runtime->finalize(natural_exit(), 1, 100ms);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(),
            "terminal trace worker is unavailable: terminal trace WorkerControl failure "
            "(effect=TraceEffectMayHaveOccurred): terminal trace worker is no longer running");

  Active abandoned;
  auto without = abandoned.runtime->finalize(std::nullopt, 1, kGenerous);
  ASSERT_TRUE(without) << without.error().display();
  EXPECT_EQ(without->state, TraceRuntimeState::abandoned);
  EXPECT_FALSE(without->seal);
  EXPECT_FALSE(abandoned.store->seal);

  auto disabled = TraceRuntime::disabled(PtyLogShadowMode::off)->finalize(natural_exit(), 1, 100ms);
  ASSERT_TRUE(disabled);
  EXPECT_EQ(disabled->state, TraceRuntimeState::disabled);
}

TEST(TraceWorker, TheWorkerThreadCarriesItsFullName) {
  Active a;
  auto named = [] {
    for (const std::string& name : registered_thread_names())
      if (name == "terminal-trace-2d772638c7a6") return true;
    return false;
  };
  EXPECT_TRUE(eventually(named));
  a.runtime.reset();
  EXPECT_TRUE(eventually([&] { return !named(); }));
}

TEST(TraceWorker, DroppingAnActiveRuntimeStopsItsWorker) {
  // The worker sleeps a heartbeat interval between passes (here the longest a 30 s lease allows): the drop
  // wakes it rather than waiting that out.
  constexpr std::uint64_t kLongHeartbeatMs = 15'000;
  Active a(false, kLongHeartbeatMs);
  ASSERT_TRUE(a.runtime->action_id_recorded("action://any", kGenerous));  // in its sleep from now on
  std::weak_ptr<MemoryStore::Shared> store = a.store;
  const auto start = std::chrono::steady_clock::now();
  a.runtime.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kGenerous);
  a.store.reset();
  EXPECT_TRUE(eventually([&] { return store.expired(); }));
}

}  // namespace
}  // namespace vorlane::pty
