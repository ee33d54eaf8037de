#include <gtest/gtest.h>

#include "fixtures.h"
#include "pty_trace/capture.h"
#include "pty_trace/finalize.h"
#include "pty_trace/runtime.h"
#include "pty_trace/worker.h"

namespace vorlane::pty {
namespace {

using namespace std::chrono_literals;
using testing::MemoryStore;
using testing::TestClock;
using Kind = TraceObserverFrameKind;

const SessionTraceIdentity kSession{"s1", "boot-1", 7};

struct DecodedFrame {
  int kind = 0;
  std::string status;
  bool attachment_boundary = false;
  bool discontinuity = false;
  std::optional<trace::SequenceRange> event_range;
};

DecodedFrame decode(const std::vector<std::uint8_t>& f) {
  auto u16 = [&](std::size_t at) { return std::size_t(f[at]) << 8 | f[at + 1]; };
  auto u64 = [&](std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | f[at + i];
    return v;
  };
  DecodedFrame d;
  d.kind = f[10];
  const std::size_t flags = u16(11);
  d.discontinuity = flags & 4;
  d.attachment_boundary = flags & 8;
  if (flags & 2) d.event_range = trace::SequenceRange{u64(37), u64(45)};
  const std::size_t ids = u16(61) + u16(63) + u16(65);
  d.status.assign(reinterpret_cast<const char*>(f.data()) + 69 + ids, u16(67));
  return d;
}

class RecordingStream final : public ObserverStream {
 public:
  bool write_reply(const DaemonResponse&) override { return true; }
  FrameWrite write_frame(const std::vector<std::uint8_t>& frame, std::size_t keep) override {
    if (frames.size() == stop_at) {  // this frame goes nowhere, and the stream ends with it
      stop_at = SIZE_MAX;
      return stop_with;
    }
    frames.push_back(decode(frame));
    sizes.push_back(frame.size());
    kept.push_back(keep);
    return FrameWrite::kWritten;
  }
  std::vector<DecodedFrame> frames;
  std::vector<std::size_t> sizes;
  std::vector<std::size_t> kept;  // the room asked for behind each frame
  std::size_t stop_at = SIZE_MAX;
  FrameWrite stop_with = FrameWrite::kWritten;
};

struct Traced {
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  std::shared_ptr<MemoryStore::Shared> store = std::make_shared<MemoryStore::Shared>();
  std::shared_ptr<SessionTraceState> state;

  Traced() {
    auto prepared = prepare_trace_runtime(testing::valid_config());
    auto runtime = start_trace_worker_on(std::move(*prepared), std::make_unique<MemoryStore>(store), clock,
                                         PtyLogShadowMode::off);
    state = std::make_shared<SessionTraceState>(std::move(*runtime), clock);
  }
  std::expected<ObserverAttachment, std::string> attach(std::optional<std::uint64_t> from,
                                                        bool initial = false) {
    return attach_trace_observer(state, "s1", "boot-1", 7, from, initial);
  }
  void fact() {
    auto body = build_lifecycle_body(trace::LifecyclePhase::spawned, std::nullopt);
    auto published = publish_control_fact(*state, kSession, *body, false, false, {});
    ASSERT_TRUE(published) << published.error().message;
  }
  // Publishes a fact only to wake the worker: it may meet a fault the worker has just found, so its
  // outcome is not looked at.
  void wake_worker() {
    auto body = build_lifecycle_body(trace::LifecyclePhase::spawned, std::nullopt);
    (void)publish_control_fact(*state, kSession, *body, false, false, {});
  }
};

TEST(TraceObservers, TheLiveBoundaryDecidesWhatAnObserverIsTold) {
  Traced t;
  struct Case {
    std::optional<std::uint64_t> from;
    bool initial;
    std::string expected;  // the boundary frame's code, or the error
  };
  // A fresh trace: boundary 0.
  for (const Case& c : std::vector<Case>{{std::nullopt, true, "attached-live"},
                                         {0, false, "attached-live"},
                                         {1, false, "requested event sequence exceeds live boundary 0"}}) {
    auto a = t.attach(c.from, c.initial);
    RecordingStream stream;
    if (!a) {
      EXPECT_EQ(a.error(), c.expected);
      continue;
    }
    EXPECT_EQ(a->handshake().attachment_event_sequence, 0u);
    EXPECT_TRUE(a->handshake().observer_attachment_ref.starts_with("observer://pty-daemon/boot-1/7/"));
    t.state->observers.begin()->second.frames.reset();  // closes the queue after the boundary frame
    serve_trace_observer(std::move(*a), stream, DaemonResponse{});
    ASSERT_EQ(stream.frames.size(), 1u);
    EXPECT_TRUE(stream.frames[0].attachment_boundary);
    EXPECT_EQ(stream.frames[0].status, c.expected);
  }
  t.fact();
  t.fact();
  for (const Case& c : std::vector<Case>{{2, false, "attached-live"},
                                         {1, false, "attached-live-with-prior-range-unavailable"},
                                         {std::nullopt, true, "attached-live-with-prior-range-unavailable"},
                                         {3, false, "requested event sequence exceeds live boundary 2"}}) {
    auto a = t.attach(c.from, c.initial);
    RecordingStream stream;
    if (!a) {
      EXPECT_EQ(a.error(), c.expected);
      continue;
    }
    t.state->observers.begin()->second.frames.reset();
    serve_trace_observer(std::move(*a), stream, DaemonResponse{});
    ASSERT_EQ(stream.frames.size(), 1u);
    EXPECT_EQ(stream.frames[0].status, c.expected);
    EXPECT_EQ(stream.frames[0].discontinuity, c.expected != "attached-live");
  }
}

TEST(TraceObservers, AnObserverThatFallsBehindIsCutOffWithTheGapItMissed) {
  Traced t;
  auto a = t.attach(0);
  ASSERT_TRUE(a);
  // The queue holds the boundary and 127 frames; the next one overflows.
  for (int i = 0; i < 130; ++i) {
    auto chunk = std::make_shared<const std::string>("out");
    const pty_log::PtyLogTrigger trigger = capture_output_chunk(*t.state, kSession, chunk);
    // (A chunk that meets the worker in the data lane is a ledgered drop: a gap frame, still in order.)
    EXPECT_EQ(trigger.trigger_source_sequence, std::uint64_t(i));
    EXPECT_EQ(trigger.trigger_event_sequence, std::uint64_t(i));
  }
  EXPECT_TRUE(t.state->observers.empty());
  const auto audit = t.state->audits.begin()->second->snapshot();
  t.fact();  // an exit-like frame later does not change how this observer ended
  RecordingStream stream;
  serve_trace_observer(std::move(*a), stream, DaemonResponse{});
  ASSERT_EQ(stream.frames.size(), 130u);
  EXPECT_NE(stream.frames[127].kind, int(Kind::kFailure));
  EXPECT_EQ(stream.frames[128].kind, int(Kind::kGap));
  EXPECT_EQ(stream.frames[128].status, "observer-overflow-detached");
  EXPECT_EQ(stream.frames[128].event_range, (trace::SequenceRange{127, 128}));
  EXPECT_EQ(stream.frames[129].kind, int(Kind::kFailure));
  EXPECT_EQ(audit.end_code, "observer-overflow-detached");
  EXPECT_EQ(audit.delivered_event_range, (trace::SequenceRange{0, 127}));
  EXPECT_EQ(audit.delivered_source_range, (trace::SequenceRange{0, 127}));
}

// A reader that stalls leaves the stream between frames, with room kept for the frame that says why; a
// connection that failed may be cut inside a frame, so nothing follows.
TEST(TraceObservers, AStalledStreamSaysWhyAndAFailedOneEndsAsItIs) {
  for (const FrameWrite how : {FrameWrite::kStalled, FrameWrite::kFailed}) {
    SCOPED_TRACE(how == FrameWrite::kStalled ? "stalled" : "failed");
    Traced t;
    auto a = t.attach(0);
    ASSERT_TRUE(a);
    t.fact();
    t.fact();
    RecordingStream stream;
    stream.stop_at = 2;  // the boundary and the first fact go out, the second does not
    stream.stop_with = how;
    serve_trace_observer(std::move(*a), stream, DaemonResponse{});
    EXPECT_TRUE(t.state->observers.empty());
    EXPECT_EQ(t.state->audits.begin()->second->snapshot().end_code, "observer-transport-detached");
    if (how == FrameWrite::kFailed) {
      EXPECT_EQ(stream.frames.size(), 2u);
      continue;
    }
    ASSERT_EQ(stream.frames.size(), 3u);
    EXPECT_EQ(stream.frames[2].kind, int(Kind::kFailure));
    EXPECT_EQ(stream.frames[2].status, "observer-transport-detached");
    EXPECT_TRUE(stream.frames[2].discontinuity);
    // Every frame before it left room for it.
    EXPECT_GE(stream.kept[1], stream.sizes[2]);
    EXPECT_EQ(stream.kept[2], 0u);
  }
}

TEST(TraceObservers, AuditsAreBoundedByPruningDepartedObservers) {
  Traced t;
  std::vector<std::unique_ptr<ObserverAttachment>> live;
  for (std::size_t i = 0; i < kObserverAuditCapacity; ++i) {
    auto a = t.attach(std::nullopt);
    ASSERT_TRUE(a) << i;
    live.push_back(std::make_unique<ObserverAttachment>(std::move(*a)));
  }
  auto refused = t.attach(std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "trace observer audit capacity exhausted");
  live.front().reset();  // one observer departs
  auto admitted = t.attach(std::nullopt);
  ASSERT_TRUE(admitted);
  // The refused attachment used up its id.
  EXPECT_TRUE(admitted->handshake().observer_attachment_ref.ends_with("/258"));
  EXPECT_EQ(t.state->audits.size(), kObserverAuditCapacity);
}

TEST(TraceObservers, FinalisationEndsStreamsCleanlyAndRefusesNewObservers) {
  Traced t;
  auto a = t.attach(0);
  ASSERT_TRUE(a);
  trace::ProcessExit exit;
  exit.disposition = trace::ExitDisposition::natural;
  exit.exit_code = 0;
  exit.observed_by = trace::ExitObservedBy::process_owned;
  finalize_session_trace(t.state, kSession, exit);
  RecordingStream stream;
  serve_trace_observer(std::move(*a), stream, DaemonResponse{});
  ASSERT_EQ(stream.frames.size(), 2u);
  EXPECT_EQ(stream.frames[1].kind, int(Kind::kExit));
  EXPECT_EQ(stream.frames[1].status, "exited");
  EXPECT_EQ(t.state->audits.begin()->second->snapshot().end_code, "clean-exit");
  EXPECT_EQ(t.attach(0).error(), "terminal trace is no longer active");
  ASSERT_TRUE(t.store->seal);
  EXPECT_EQ(t.store->seal->completeness, trace::SealCompleteness::complete);
}

TEST(TraceObservers, ObserversAreToldOnceWhenTheTraceFails) {
  Traced t;
  auto a = t.attach(0);
  ASSERT_TRUE(a);
  // The clock moves past the heartbeat interval (again, until the worker has started and renewed).
  auto renewals = [&] {
    std::lock_guard<std::mutex> lock(t.store->mu);
    return t.store->renewals;
  };
  ASSERT_TRUE(testing::eventually([&] {
    t.clock->mono += 10000;
    t.fact();
    return renewals() > 0;
  }));
  t.clock->mono = 0;  // the worker faults at its next pass
  t.wake_worker();
  ASSERT_TRUE(testing::eventually([&] { return !t.state->runtime->status().active(); }));
  for (int i = 0; i < 3; ++i)
    capture_output_chunk(*t.state, kSession, std::make_shared<const std::string>("x"));
  EXPECT_EQ(t.state->audits.begin()->second->snapshot().end_code, "trace-runtime-failed");
  t.state->observers.begin()->second.frames.reset();
  RecordingStream stream;
  serve_trace_observer(std::move(*a), stream, DaemonResponse{});
  std::size_t failures = 0;
  for (const auto& f : stream.frames) failures += f.kind == int(Kind::kFailure);
  EXPECT_EQ(failures, 1u);
  EXPECT_EQ(stream.frames.back().status, "trace-runtime-failed");
}

TEST(TraceCapture, BuildersAndEndCodes) {
  EXPECT_TRUE(build_lifecycle_body(trace::LifecyclePhase::spawned, std::nullopt));
  trace::ProcessExit lost;
  lost.disposition = trace::ExitDisposition::lost;
  lost.observed_by = trace::ExitObservedBy::inferred;
  EXPECT_EQ(build_lifecycle_body(trace::LifecyclePhase::exited, lost).error().message(),
            "control.lifecycle.process_exit is invalid: terminal-phase-requires-matching-exit-result");
  EXPECT_EQ(build_lifecycle_body(trace::LifecyclePhase::spawned, lost).error().message(),
            "control.lifecycle.process_exit is invalid: non-terminal-phase-cannot-carry-exit-result");
  EXPECT_EQ(build_resize_body(0, 24, {}).error().message(), "control.resize.requested must be nonzero");
  EXPECT_EQ(
      build_resize_body(80, 24, trace::ResizeResult{trace::ResizeResult::Failed{"  "}}).error().message(),
      "resize.code must not be empty");
  EXPECT_FALSE(non_clean_end_code("clean-eof"));
  EXPECT_EQ(non_clean_end_code("observer-failure"), "observer-failure");
}

TEST(TraceCapture, AWallClockOfZeroSkipsOutputButFailsAControlFact) {
  Traced t;
  t.clock->wall = 0;
  const auto trigger = capture_output_chunk(*t.state, kSession, std::make_shared<const std::string>("x"));
  EXPECT_TRUE(trigger.discontinuity);
  EXPECT_FALSE(trigger.trigger_event_sequence);
  auto body = build_lifecycle_body(trace::LifecyclePhase::spawned, std::nullopt);
  auto published = publish_control_fact(*t.state, kSession, *body, false, false, {});
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().message, "record_time.wall_ms must be nonzero");
  t.clock->wall = 5;
  // The skipped chunk still used its source number.
  EXPECT_EQ(capture_output_chunk(*t.state, kSession, std::make_shared<const std::string>("x"))
                .trigger_source_sequence,
            1u);
}

}  // namespace
}  // namespace vorlane::pty
