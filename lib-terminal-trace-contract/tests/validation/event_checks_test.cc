#include <gtest/gtest.h>

#include <string>

#include "fixtures.h"
#include "terminal_trace_contract/validation.h"

namespace vorlane::trace {
namespace {

using testing::Case;
using testing::outcome;
using Body = TerminalEventBody;

TEST(ProcessExitTest, Cases) {
  using D = ExitDisposition;
  using O = ExitObservedBy;
  auto make = [](D d) {
    ProcessExit x;
    x.disposition = d;
    x.observed_by = O::process_owned;
    return x;
  };
  const std::string natural = "process_exit is inconsistent: natural-exit-requires-only-an-exit-code";
  const std::string signaled = "process_exit is inconsistent: signaled-exit-requires-only-a-signal-result";
  const std::string forced = "process_exit is inconsistent: forced-exit-requires-action-and-platform-result";
  const std::string lost = "process_exit is inconsistent: lost-or-unknown-exit-cannot-claim-exact-result";
  const Case<ProcessExit> cases[] = {
      {"natural 0", [](auto& x) { x.exit_code = 0; }, "ok"},
      {"natural without code", [](auto&) {}, natural},
      {"natural with action",
       [](auto& x) {
         x.exit_code = 1;
         x.termination_action_ref = "action://kill";
       },
       natural},
      {"natural core dumped",
       [](auto& x) {
         x.exit_code = 1;
         x.core_dumped = true;
       },
       natural},
      {"natural core not dumped",
       [](auto& x) {
         x.exit_code = 1;
         x.core_dumped = false;
       },
       "ok"},
      {"code and signal",
       [](auto& x) {
         x.exit_code = 1;
         x.signal = "SIGTERM";
       },
       "process_exit is inconsistent: exit-code-and-signal-are-mutually-exclusive"},
      {"signaled",
       [](auto& x) {
         x.disposition = D::signaled;
         x.signal = "SIGKILL";
       },
       "ok"},
      {"signaled with code",
       [](auto& x) {
         x.disposition = D::signaled;
         x.exit_code = 137;
       },
       signaled},
      {"signaled without signal", [](auto& x) { x.disposition = D::signaled; }, signaled},
      {"signaled with action",
       [](auto& x) {
         x.disposition = D::signaled;
         x.signal = "SIGKILL";
         x.termination_action_ref = "action://kill";
       },
       signaled},
      {"forced, action and platform status",
       [](auto& x) {
         x.disposition = D::forced;
         x.termination_action_ref = "action://kill";
         x.platform_status = "TerminateJobObject";
       },
       "ok"},
      {"forced, action and signal",
       [](auto& x) {
         x.disposition = D::forced;
         x.termination_action_ref = "action://kill";
         x.signal = "SIGKILL";
       },
       "ok"},
      {"forced, action only",
       [](auto& x) {
         x.disposition = D::forced;
         x.termination_action_ref = "action://kill";
       },
       forced},
      {"forced, code and action",
       [](auto& x) {
         x.disposition = D::forced;
         x.exit_code = 1;
         x.termination_action_ref = "action://kill";
       },
       "ok"},
      {"forced, code without action",
       [](auto& x) {
         x.disposition = D::forced;
         x.exit_code = 1;
       },
       forced},
      {"lost, inferred",
       [](auto& x) {
         x.disposition = D::lost;
         x.observed_by = O::inferred;
       },
       "ok"},
      {"lost, shell reported",
       [](auto& x) {
         x.disposition = D::lost;
         x.observed_by = O::shell_reported;
       },
       lost},
      {"unknown with code",
       [](auto& x) {
         x.disposition = D::unknown;
         x.observed_by = O::inferred;
         x.exit_code = 0;
       },
       lost},
      {"unknown with core flag",
       [](auto& x) {
         x.disposition = D::unknown;
         x.observed_by = O::inferred;
         x.core_dumped = false;
       },
       lost},
      {"unknown with platform status",
       [](auto& x) {
         x.disposition = D::unknown;
         x.observed_by = O::inferred;
         x.platform_status = "STILL_ACTIVE";
       },
       "ok"},
      {"blank signal before exclusivity",
       [](auto& x) {
         x.exit_code = 1;
         x.signal = " ";
       },
       "process_exit.signal must not be empty"},
      {"platform status long",
       [](auto& x) {
         x.exit_code = 1;
         x.platform_status = std::string(97, 's');
       },
       "process_exit.platform_status exceeds its 96-byte limit"},
      {"termination ref",
       [](auto& x) {
         x.disposition = D::forced;
         x.termination_action_ref = "kill://x";
       },
       "process_exit.termination_action_ref must begin with action://"},
  };
  for (const auto& c : cases) {
    ProcessExit x = make(D::natural);
    c.change(x);
    EXPECT_EQ(outcome(validate_process_exit(x)), c.expected) << c.name;
  }
}

struct EventSetup {
  TerminalEvent event = testing::sample_event(Body{Body::Eof{}});
  TraceManifest manifest = testing::sample_manifest();

  void remote_terminal() {
    manifest.terminal.host.kind = HostKind::remote_adapter;
    manifest.terminal.host.adapter_kind = AdapterKind::remote;
    manifest.terminal.host.daemon_session.reset();
  }
  void emulator_terminal() {
    manifest.terminal.host.kind = HostKind::emulator_adapter;
    manifest.terminal.host.adapter_kind = AdapterKind::emulator;
    manifest.terminal.host.daemon_session.reset();
  }
};

Body lifecycle(LifecyclePhase phase, std::optional<ProcessExit> exit) {
  return Body{Body::Lifecycle{phase, exit}};
}

Body output(StreamSemantics s, PayloadDescriptor p = testing::metadata_payload()) {
  return Body{Body::OutputChunk{std::move(p), s}};
}

TEST(TerminalEventTest, Cases) {
  using P = LifecyclePhase;
  using S = StreamSemantics;
  ProcessExit lost_exit;
  lost_exit.disposition = ExitDisposition::lost;
  lost_exit.observed_by = ExitObservedBy::inferred;
  const std::string terminal_phase =
      "event.lifecycle.process_exit is inconsistent: terminal-phase-requires-matching-exit-result";
  const std::string mismatch =
      "event.output.stream_semantics is inconsistent: stream-semantics-do-not-match-adapter-kind";
  const std::string no_rendered =
      "event.output.stream_semantics is inconsistent: rendered-snapshot-requires-rendered-capability";
  TraceGap foreign_gap = testing::sample_gap("gap://g", 5, 9);
  foreign_gap.trace_id = "trace://u";
  const Case<EventSetup> cases[] = {
      {"eof", [](auto&) {}, "ok"},
      {"schema", [](auto& s) { s.event.schema_version = 3; },
       "unsupported terminal-trace schema version 3; expected 2"},
      {"manifest", [](auto& s) { s.manifest.clock_domain = ""; }, "clock_domain must not be empty"},
      {"event id", [](auto& s) { s.event.event_id = "evt://x"; }, "event_id must begin with event://"},
      {"trace", [](auto& s) { s.event.trace_id = "trace://u"; },
       "event.trace_id is inconsistent: manifest-trace-mismatch"},
      {"sequence at horizon end", [](auto& s) { s.event.sequence = 100; },
       "event.sequence is outside the trace horizon"},
      {"sequence before occurrence",
       [](auto& s) {
         s.event.sequence = 100;
         s.event.occurred_at_ms = 0;
       },
       "event.sequence is outside the trace horizon"},
      {"occurred at zero", [](auto& s) { s.event.occurred_at_ms = 0; },
       "event.occurred_at_ms must be nonzero"},
      {"exited natural 0", [](auto& s) { s.event.body = lifecycle(P::exited, testing::natural_exit()); },
       "ok"},
      {"exited without exit", [](auto& s) { s.event.body = lifecycle(P::exited, std::nullopt); },
       terminal_phase},
      {"exited with lost exit", [&](auto& s) { s.event.body = lifecycle(P::exited, lost_exit); },
       terminal_phase},
      {"lost with lost exit", [&](auto& s) { s.event.body = lifecycle(P::lost, lost_exit); }, "ok"},
      {"lost with natural exit", [](auto& s) { s.event.body = lifecycle(P::lost, testing::natural_exit()); },
       terminal_phase},
      {"spawned with exit", [](auto& s) { s.event.body = lifecycle(P::spawned, testing::natural_exit()); },
       "event.lifecycle.process_exit is inconsistent: non-terminal-phase-cannot-carry-exit-result"},
      {"spawned", [](auto& s) { s.event.body = lifecycle(P::spawned, std::nullopt); }, "ok"},
      {"exited with broken exit",
       [](auto& s) {
         ProcessExit x = testing::natural_exit();
         x.exit_code.reset();
         s.event.body = lifecycle(P::exited, x);
       },
       "process_exit is inconsistent: natural-exit-requires-only-an-exit-code"},
      {"con pty output", [](auto& s) { s.event.body = output(S::conpty_utf8_vt_presentation); }, "ok"},
      {"con pty with posix bytes", [](auto& s) { s.event.body = output(S::posix_pty_bytes); }, mismatch},
      {"posix pty with posix bytes",
       [](auto& s) {
         s.manifest.terminal.host.adapter_kind = AdapterKind::posix_pty;
         s.event.body = output(S::posix_pty_bytes);
       },
       "ok"},
      {"posix pty with conpty semantics",
       [](auto& s) {
         s.manifest.terminal.host.adapter_kind = AdapterKind::posix_pty;
         s.manifest.capabilities.rendered = RenderedCapability::polling;
         s.event.body = output(S::conpty_utf8_vt_presentation);
       },
       mismatch},
      {"posix pty with a rendered snapshot",
       [](auto& s) {
         s.manifest.terminal.host.adapter_kind = AdapterKind::posix_pty;
         s.manifest.capabilities.rendered = RenderedCapability::polling;
         s.event.body = output(S::rendered_snapshot);
       },
       mismatch},
      {"remote with posix bytes",
       [](auto& s) {
         s.remote_terminal();
         s.event.body = output(S::posix_pty_bytes);
       },
       "ok"},
      {"remote snapshot without rendered capability",
       [](auto& s) {
         s.remote_terminal();
         s.event.body = output(S::rendered_snapshot);
       },
       no_rendered},
      {"emulator snapshot without rendered capability",
       [](auto& s) {
         s.emulator_terminal();
         s.event.body = output(S::rendered_snapshot);
       },
       no_rendered},
      {"emulator snapshot with rendered capability",
       [](auto& s) {
         s.emulator_terminal();
         s.manifest.capabilities.rendered = RenderedCapability::polling;
         s.event.body = output(S::rendered_snapshot);
       },
       "ok"},
      {"emulator with conpty semantics",
       [](auto& s) {
         s.emulator_terminal();
         s.event.body = output(S::conpty_utf8_vt_presentation);
       },
       mismatch},
      {"output payload",
       [](auto& s) {
         s.event.body = output(S::conpty_utf8_vt_presentation,
                               PayloadDescriptor{PayloadDescriptor::Tombstoned{"tombstone://", {}, 1}});
       },
       "tombstone_ref must begin with tombstone://"},
      {"output grant checked at occurrence",
       [](auto& s) {
         s.event.occurred_at_ms = 6000;
         s.event.body = output(S::conpty_utf8_vt_presentation, PayloadDescriptor{testing::retained_exact()});
       },
       "payload_authorization is inconsistent: grant-not-active-at-record-time"},
      {"output grant of any action",
       [](auto& s) {
         s.event.body =
             output(S::conpty_utf8_vt_presentation, PayloadDescriptor{testing::retained_exact("action://z")});
       },
       "ok"},
      {"input action", [](auto& s) { s.event.body.value = Body::InputAction{"action:x"}; },
       "event.action_id must begin with action://"},
      {"host control", [](auto& s) { s.event.body.value = Body::HostControlInput{"control://x"}; },
       "event.control_ref must begin with adapter-control://"},
      {"resize requested zero",
       [](auto& s) {
         s.event.body.value = Body::Resize{0, 24, {}};
       },
       "event.resize.requested must be nonzero"},
      {"resize requested",
       [](auto& s) {
         s.event.body.value = Body::Resize{80, 24, {}};
       },
       "ok"},
      {"resize failed blank",
       [](auto& s) {
         s.event.body.value = Body::Resize{80, 24, ResizeResult{ResizeResult::Failed{""}}};
       },
       "event.resize.failure_code must not be empty"},
      {"resize applied zero",
       [](auto& s) {
         s.event.body.value = Body::Resize{80, 24, ResizeResult{ResizeResult::Applied{80, 0}}};
       },
       "event.resize.applied must be nonzero"},
      {"process pid",
       [](auto& s) {
         s.event.body.value = Body::Process{0, "executable://sh"};
       },
       "event.pid must be nonzero"},
      {"process executable",
       [](auto& s) {
         s.event.body.value = Body::Process{7, "exe://sh"};
       },
       "executable_ref must begin with executable://"},
      {"checkpoint",
       [](auto& s) {
         s.event.body.value = Body::Checkpoint{"checkpoint://", true};
       },
       "checkpoint_ref must begin with checkpoint://"},
      {"gap body", [&](auto& s) { s.event.body.value = Body::Gap{foreign_gap}; },
       "gap.trace_id is inconsistent: manifest-trace-mismatch"},
      {"error code", [](auto& s) { s.event.body.value = Body::Error{std::string(97, 'e')}; },
       "event.error.code exceeds its 96-byte limit"},
      {"attached", [](auto& s) { s.event.body.value = Body::Attached{"relation:/r"}; },
       "relation_id must begin with relation://"},
      {"detached", [](auto& s) { s.event.body.value = Body::Detached{""}; }, "relation_id must not be empty"},
      {"retention tombstone", [](auto& s) { s.event.body.value = Body::RetentionTombstone{"tomb://x"}; },
       "tombstone_ref must begin with tombstone://"},
  };
  for (const auto& c : cases) {
    EventSetup s;
    c.change(s);
    EXPECT_EQ(outcome(validate_terminal_event(s.event, s.manifest)), c.expected) << c.name;
  }
}

TEST(TraceGapTest, Cases) {
  const TraceManifest manifest = testing::sample_manifest();
  const Case<TraceGap> cases[] = {
      {"valid", [](auto&) {}, "ok"},
      {"id", [](auto& g) { g.gap_id = "gap:/x"; }, "gap_id must begin with gap://"},
      {"trace", [](auto& g) { g.trace_id = "trace://u"; },
       "gap.trace_id is inconsistent: manifest-trace-mismatch"},
      {"empty range",
       [](auto& g) {
         g.range = {5, 5};
       },
       "gap.range is inverted or empty"},
      {"beyond horizon",
       [](auto& g) {
         g.range = {95, 101};
       },
       "gap.range is outside the trace horizon"},
      {"reason blank", [](auto& g) { g.reason_code = "\u00a0"; }, "gap.reason_code must not be empty"},
      {"reason long", [](auto& g) { g.reason_code = std::string(97, 'r'); },
       "gap.reason_code exceeds its 96-byte limit"},
      {"no dropped events", [](auto& g) { g.dropped_event_count = 0; },
       "gap.dropped_event_count must be nonzero"},
      {"zero dropped bytes", [](auto& g) { g.dropped_byte_count = 0; }, "ok"},
      {"checkpoint", [](auto& g) { g.recovered_by_checkpoint = "check://c"; },
       "gap.recovered_by_checkpoint must begin with checkpoint://"},
  };
  for (const auto& c : cases) {
    TraceGap g = testing::sample_gap("gap://g1", 5, 9);
    c.change(g);
    EXPECT_EQ(outcome(validate_trace_gap(g, manifest)), c.expected) << c.name;
  }
}

TEST(GapLedgerTest, Cases) {
  using testing::sample_gap;
  const TraceManifest manifest = testing::sample_manifest();
  const std::string overlap = "gap_ledger.gaps is inconsistent: overlapping-gap-ranges";
  const Case<GapLedger> cases[] = {
      {"valid", [](auto&) {}, "ok"},
      {"schema", [](auto& l) { l.schema_version = 1; },
       "unsupported terminal-trace schema version 1; expected 2"},
      {"ledger ref", [](auto& l) { l.ledger_ref = "ledger://x"; },
       "gap_ledger.ledger_ref must begin with gap-ledger://"},
      {"trace", [](auto& l) { l.trace_id = "trace://u"; },
       "gap_ledger.trace_id is inconsistent: manifest-trace-mismatch"},
      {"coverage inverted",
       [](auto& l) {
         l.coverage = {10, 5};
       },
       "history_horizon is inverted or empty"},
      {"coverage empty",
       [](auto& l) {
         l.coverage = {5, 5};
       },
       "ok"},
      {"coverage beyond horizon",
       [](auto& l) {
         l.coverage = {0, 101};
       },
       "gap_ledger.coverage is outside the trace horizon"},
      {"producer evidence", [](auto& l) { l.produced_by.evidence_ref = ""; },
       "evidence_ref must not be empty"},
      {"authoritative by high producer", [](auto& l) { l.produced_by.confidence = EvidenceConfidence::high; },
       "gap_ledger.produced_by is inconsistent: authoritative-ledger-requires-exact-authenticated-producer"},
      {"best effort by high producer",
       [](auto& l) {
         l.completeness = LedgerCompleteness::best_effort;
         l.produced_by.confidence = EvidenceConfidence::high;
       },
       "ok"},
      {"too many gaps", [](auto& l) { l.gaps.assign(1025, sample_gap("gap://g", 1, 2)); },
       "gap_ledger.gaps exceeds its 1024-item limit"},
      {"invalid gap",
       [](auto& l) {
         l.gaps = {sample_gap("gap://g", 1, 2), sample_gap("gap://h", 3, 3)};
       },
       "gap.range is inverted or empty"},
      {"gap outside coverage",
       [](auto& l) {
         l.coverage = {0, 50};
         l.gaps = {sample_gap("gap://g", 60, 70)};
       },
       "gap_ledger.gap is outside the trace horizon"},
      {"adjacent gaps",
       [](auto& l) {
         l.gaps = {sample_gap("gap://a", 5, 10), sample_gap("gap://b", 10, 12)};
       },
       "ok"},
      {"overlapping gaps",
       [](auto& l) {
         l.gaps = {sample_gap("gap://a", 5, 10), sample_gap("gap://b", 9, 12)};
       },
       overlap},
      {"overlap, later gap first",
       [](auto& l) {
         l.gaps = {sample_gap("gap://a", 9, 12), sample_gap("gap://b", 5, 10)};
       },
       overlap},
      {"gap inside an earlier one",
       [](auto& l) {
         l.gaps = {sample_gap("gap://a", 5, 30), sample_gap("gap://b", 10, 12)};
       },
       overlap},
      {"gap around an earlier one",
       [](auto& l) {
         l.gaps = {sample_gap("gap://a", 50, 60), sample_gap("gap://b", 10, 12),
                   sample_gap("gap://c", 40, 70)};
       },
       overlap},
      {"unsorted, disjoint",
       [](auto& l) {
         l.gaps = {sample_gap("gap://a", 50, 60), sample_gap("gap://b", 5, 10), sample_gap("gap://c", 20, 30),
                   sample_gap("gap://d", 10, 20)};
       },
       "ok"},
      {"duplicate id before overlap",
       [](auto& l) {
         l.gaps = {sample_gap("gap://a", 5, 10), sample_gap("gap://a", 9, 12)};
       },
       "gap_ledger.gap_ids contains a duplicate"},
  };
  for (const auto& c : cases) {
    GapLedger l = testing::sample_ledger();
    c.change(l);
    EXPECT_EQ(outcome(validate_gap_ledger(l, manifest)), c.expected) << c.name;
  }
}

TEST(GapLedgerTest, ItemLimitIsInclusive) {
  TraceManifest manifest = testing::sample_manifest();
  manifest.history_horizon = {0, 4096};
  GapLedger ledger = testing::sample_ledger();
  ledger.coverage = manifest.history_horizon;
  for (std::uint64_t i = 0; i < 1024; ++i) {
    ledger.gaps.push_back(testing::sample_gap("gap://g" + std::to_string(i), i * 4, i * 4 + 2));
  }
  EXPECT_EQ(outcome(validate_gap_ledger(ledger, manifest)), "ok");
}

struct SealSetup {
  TraceSeal seal = testing::sample_seal();
  TraceManifest manifest = testing::sample_manifest();
  GapLedger ledger = testing::sample_ledger();
};

TEST(TraceSealTest, Cases) {
  const std::string ledger_code =
      "seal.gap_ledger_ref is inconsistent: seal-requires-matching-authoritative-full-horizon-ledger";
  const std::string complete_code =
      "seal.completeness is inconsistent: complete-seal-cannot-contain-gaps-or-recovery";
  const Case<SealSetup> cases[] = {
      {"complete, no gaps, no recovery", [](auto&) {}, "ok"},
      {"schema", [](auto& s) { s.seal.schema_version = 3; },
       "unsupported terminal-trace schema version 3; expected 2"},
      {"manifest", [](auto& s) { s.manifest.attached_at_ms = 0; }, "attached_at_ms must be nonzero"},
      {"ledger", [](auto& s) { s.ledger.trace_id = "trace://u"; },
       "gap_ledger.trace_id is inconsistent: manifest-trace-mismatch"},
      {"seal ref", [](auto& s) { s.seal.seal_ref = "seal:"; }, "seal_ref must begin with seal://"},
      {"trace", [](auto& s) { s.seal.trace_id = "trace://u"; },
       "seal.trace_id is inconsistent: manifest-trace-mismatch"},
      {"sealed before attachment", [](auto& s) { s.seal.sealed_at_ms = 999; },
       "seal.sealed_at_ms is inconsistent: precedes-manifest-attachment"},
      {"sealed at attachment", [](auto& s) { s.seal.sealed_at_ms = 1000; }, "ok"},
      {"horizon inverted",
       [](auto& s) {
         s.seal.sealed_horizon = {10, 5};
       },
       "history_horizon is inverted or empty"},
      {"horizon differs",
       [](auto& s) {
         s.seal.sealed_horizon = {0, 99};
       },
       "seal.sealed_horizon is inconsistent: must-equal-final-manifest-horizon"},
      {"ledger ref scheme", [](auto& s) { s.seal.gap_ledger_ref = "ledger://t"; },
       "seal.gap_ledger_ref must begin with gap-ledger://"},
      {"other ledger", [](auto& s) { s.seal.gap_ledger_ref = "gap-ledger://other"; }, ledger_code},
      {"best effort ledger", [](auto& s) { s.ledger.completeness = LedgerCompleteness::best_effort; },
       ledger_code},
      {"ledger short of horizon",
       [](auto& s) {
         s.ledger.coverage = {0, 50};
       },
       ledger_code},
      {"policy scheme", [](auto& s) { s.seal.retention_policy_ref = "policy://p"; },
       "seal.retention_policy_ref must begin with retention-policy://"},
      {"other policy", [](auto& s) { s.seal.retention_policy_ref = "retention-policy://q"; },
       "seal.retention_policy_ref is inconsistent: manifest-policy-mismatch"},
      {"exit", [](auto& s) { s.seal.process_exit.exit_code.reset(); },
       "process_exit is inconsistent: natural-exit-requires-only-an-exit-code"},
      {"sealer evidence", [](auto& s) { s.seal.sealed_by.evidence_ref = "e"; },
       "evidence_ref must begin with evidence://"},
      {"sealer not exact", [](auto& s) { s.seal.sealed_by.confidence = EvidenceConfidence::high; },
       "seal.sealed_by is inconsistent: seal-requires-exact-authenticated-producer"},
      {"complete with gaps", [](auto& s) { s.ledger.gaps = {testing::sample_gap("gap://g", 5, 9)}; },
       complete_code},
      {"partial with gaps",
       [](auto& s) {
         s.ledger.gaps = {testing::sample_gap("gap://g", 5, 9)};
         s.seal.completeness = SealCompleteness::partial;
       },
       "ok"},
      {"complete with recovery", [](auto& s) { s.seal.recovery_ref = "recovery://r"; }, complete_code},
      {"partial with recovery",
       [](auto& s) {
         s.seal.recovery_ref = "recovery://r";
         s.seal.completeness = SealCompleteness::partial;
       },
       "ok"},
      {"recovery scheme before completeness", [](auto& s) { s.seal.recovery_ref = "recover://r"; },
       "seal.recovery_ref must begin with recovery://"},
  };
  for (const auto& c : cases) {
    SealSetup s;
    c.change(s);
    EXPECT_EQ(outcome(validate_trace_seal(s.seal, s.manifest, s.ledger)), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace vorlane::trace
