// Shared pieces of the runtime tests: a valid configuration, a clock the test moves, and a store that
// keeps what it is given in memory and can be made to stall or fail.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "pty_trace/config.h"
#include "pty_trace/identity.h"
#include "pty_trace/worker_store.h"

namespace vorlane::pty::testing {

// How long a test waits for a condition the worker brings about: only a hung worker takes this long, also
// under a sanitizer on a loaded machine, where a worker thread may wait seconds for a processor.
inline constexpr std::chrono::milliseconds kConditionLimit{30'000};

// Polls `condition` until it holds (true) or `limit` has passed (false).
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = kConditionLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline trace::PrincipalEvidence exact_evidence() {
  trace::PrincipalEvidence e;
  e.principal.value = trace::PrincipalRef::Human{"human://alice"};
  e.evidence_ref = "evidence://e1";
  e.authentication = trace::PrincipalAuthentication::local_capability;
  e.confidence = trace::EvidenceConfidence::exact;
  return e;
}

inline TraceRuntimeConfig valid_config(bool required = false, std::uint64_t heartbeat_ms = 5000) {
  TraceCaptureRequestWire capture;
  capture.schema_version = 1;
  capture.capture_request_ref = "capture-request://r";
  capture.activation_ref = "capture-activation://a";
  capture.machine_ref = "machine://m";
  capture.failure_policy = required ? TraceFailurePolicy::required : TraceFailurePolicy::best_effort;
  capture.recorded_by = exact_evidence();
  capture.heartbeat_interval_ms = heartbeat_ms;
  return session_trace_config(capture, "s1", "boot-1", 7, 1700000000000);
}

class TestClock final : public trace::TraceClock {
 public:
  std::uint64_t wall_ms() const override { return wall.load(); }
  std::uint64_t monotonic_ms() const override { return mono.load(); }
  std::string epoch_ref() const override { return "clock-epoch://test"; }
  std::atomic<std::uint64_t> wall{1700000000000};
  std::atomic<std::uint64_t> mono{1000};
};

// Appends succeed with the receipt the batch asks for; facts and bundles are counted; an operation can
// be held until the test releases it.
class MemoryStore final : public TraceWorkerStore {
 public:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    trace::SequenceRange committed;
    std::vector<trace::TraceGap> gaps;
    std::uint64_t renewals = 0;
    std::uint64_t actions = 0;
    bool hold_facts = false;
    std::uint64_t failing_appends = 0;  // the next appends that fail as a busy store does
    std::uint64_t failed_appends = 0;
    std::optional<trace::TraceStoreError> action_error;  // what recording an action fails with
    std::optional<trace::TraceSeal> seal;
    std::optional<trace::GapLedger> ledger;
  };
  explicit MemoryStore(std::shared_ptr<Shared> shared) : s_(std::move(shared)) {}

  trace::AppendResult append_batch(const trace::PendingBatch& batch) override {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (s_->failing_appends > 0) {
      --s_->failing_appends;
      ++s_->failed_appends;
      return std::unexpected(
          trace::StoreFailure{trace::StoreErrorKind::Unavailable, trace::StoreFailureClass::Transient});
    }
    s_->committed.end_exclusive = batch.coverage.end_exclusive;
    return trace::AppendReceipt{batch.coverage, batch.records.size(), batch.byte_count};
  }
  trace::StoreResult<trace::LeaseRenewal> renew_lease() override {
    std::lock_guard<std::mutex> lock(s_->mu);
    ++s_->renewals;
    return trace::LeaseRenewal{1700000000000 + s_->renewals, 0};
  }
  trace::StoreResult<bool> record_input_action(const trace::TerminalControlAction&) override {
    std::unique_lock<std::mutex> lock(s_->mu);
    s_->cv.wait(lock, [&] { return !s_->hold_facts; });
    if (s_->action_error) return std::unexpected(*s_->action_error);
    return s_->actions++ > 0;
  }
  trace::StoreResult<bool> action_id_recorded(std::string_view) override {
    std::lock_guard<std::mutex> lock(s_->mu);
    return s_->actions > 0;
  }
  trace::StoreResult<bool> persist_relations(const trace::TerminalRelation&) override { return false; }
  trace::StoreResult<trace::ObservationBundleCommit> commit_observation_bundle(
      const trace::TerminalObservationFactBundleRequest&) override {
    return std::unexpected(trace::TraceStoreError(trace::TraceStoreError::ConflictingCoverage{}));
  }
  trace::StoreResult<trace::CommittedGaps> read_committed_gaps() override {
    std::lock_guard<std::mutex> lock(s_->mu);
    return trace::CommittedGaps{s_->committed, s_->gaps};
  }
  trace::StoreResult<trace::SealOutcome> seal_trace(const trace::TraceManifest&,
                                                    const trace::GapLedger& ledger,
                                                    const trace::TraceSeal& seal) override {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->seal = seal;
    s_->ledger = ledger;
    return trace::SealOutcome{s_->committed, 0};
  }

 private:
  std::shared_ptr<Shared> s_;
};

}  // namespace vorlane::pty::testing
