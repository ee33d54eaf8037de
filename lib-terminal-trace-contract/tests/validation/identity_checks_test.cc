#include <gtest/gtest.h>

#include <string>

#include "fixtures.h"
#include "terminal_trace_contract/validation.h"

namespace vorlane::trace {
namespace {

using testing::Case;
using testing::outcome;

std::string live_outcome(const PtySessionRef& s) {
  auto r = validate_exact_daemon_identity(s);
  return r ? "ok" : r.error().message();
}

TEST(ExactDaemonIdentityTest, Cases) {
  const std::string long_id(257, 'b');
  struct Row {
    PtySessionRef session;
    std::string expected;
  } rows[] = {
      {{"s-1", "b-1", 3}, "ok"},
      {{"s-1", std::nullopt, 0}, "session_generation must be nonzero"},
      {{"s-1", std::nullopt, 5}, "daemon_boot_id is inconsistent: required_for_exact_daemon_identity"},
      {{"s-1", "b-1", std::nullopt},
       "session_generation is inconsistent: required_for_exact_daemon_identity"},
      {{"s-1", std::nullopt, std::nullopt},
       "daemon_boot_id is inconsistent: required_for_exact_daemon_identity"},
      {{" ", "b-1", 3}, "session_id must not be empty"},
      {{std::string(257, 's'), "b-1", 3}, "session_id exceeds its 256-byte limit"},
      {{"s-1", "\u3000", 0}, "daemon_boot_id must not be empty"},
      {{"s-1", long_id, 3}, "daemon_boot_id exceeds its 256-byte limit"},
  };
  for (const auto& row : rows) EXPECT_EQ(live_outcome(row.session), row.expected) << row.session.session_id;

  const PtySessionRef ok{"s-1", "b-1", 3};
  auto identity = validate_exact_daemon_identity(ok);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->daemon_boot_id, "b-1");
  EXPECT_EQ(identity->session_generation, 3u);
}

TEST(PrincipalRefTest, Cases) {
  auto agent = [](std::string native, std::string short_id) {
    return PrincipalRef{PrincipalRef::AiSession{SessionId{AiSessionProvider::claude, native, short_id}}};
  };
  const std::string e10 = "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9";
  const std::string e8 = e10.substr(0, 16);
  struct Row {
    PrincipalRef principal;
    std::string expected;
  } rows[] = {
      {agent("0123456789", "01234567"), "ok"},
      {agent("abc", "abc"), "ok"},
      {agent("abc", "ab"), "session.short is inconsistent: not-native-id-prefix"},
      {agent("0123456789", "0123456"), "session.short is inconsistent: not-native-id-prefix"},
      // Eight two-byte characters are 16 bytes: above the 8-byte limit of the short id.
      {agent(e10, e8), "session.short exceeds its 8-byte limit"},
      {agent("abc", " "), "session.short must not be empty"},
      {agent(" \t", "x"), "session.native_id must not be empty"},
      {agent(std::string(257, 'n'), "nnnnnnnn"), "session.native_id exceeds its 256-byte limit"},
      {PrincipalRef{PrincipalRef::Human{"human://a"}}, "ok"},
      {PrincipalRef{PrincipalRef::Human{"service://a"}}, "principal_ref must begin with human://"},
      {PrincipalRef{PrincipalRef::Service{"service://a"}}, "ok"},
      {PrincipalRef{PrincipalRef::Service{"human://a"}}, "principal_ref must begin with service://"},
      {PrincipalRef{PrincipalRef::Unknown{"unknown://x"}}, "ok"},
      {PrincipalRef{PrincipalRef::Unknown{"unknown://"}}, "local_ref must begin with unknown://"},
  };
  for (const auto& row : rows) EXPECT_EQ(outcome(validate_principal_ref(row.principal)), row.expected);
}

TEST(PrincipalEvidenceTest, Cases) {
  using A = PrincipalAuthentication;
  using C = EvidenceConfidence;
  const Case<PrincipalEvidence> cases[] = {
      {"valid", [](auto&) {}, "ok"},
      {"exact unauthenticated", [](auto& e) { e.authentication = A::unauthenticated; },
       "confidence is inconsistent: exact-requires-authentication"},
      {"exact unknown authentication", [](auto& e) { e.authentication = A::unknown; },
       "confidence is inconsistent: exact-requires-authentication"},
      {"high unauthenticated",
       [](auto& e) {
         e.confidence = C::high;
         e.authentication = A::unauthenticated;
       },
       "ok"},
      {"exact unknown principal", [](auto& e) { e.principal.value = PrincipalRef::Unknown{"unknown://x"}; },
       "principal is inconsistent: unknown-cannot-be-exact"},
      {"exact unknown principal unauthenticated",
       [](auto& e) {
         e.principal.value = PrincipalRef::Unknown{"unknown://x"};
         e.authentication = A::unauthenticated;
       },
       "confidence is inconsistent: exact-requires-authentication"},
      {"low unknown principal",
       [](auto& e) {
         e.principal.value = PrincipalRef::Unknown{"unknown://x"};
         e.confidence = C::low;
       },
       "ok"},
      {"evidence prefix", [](auto& e) { e.evidence_ref = "Evidence://x"; },
       "evidence_ref must begin with evidence://"},
      {"principal before evidence",
       [](auto& e) {
         e.principal.value = PrincipalRef::Human{""};
         e.evidence_ref = "";
       },
       "principal_ref must not be empty"},
      {"evidence before confidence",
       [](auto& e) {
         e.evidence_ref = "";
         e.authentication = A::unknown;
       },
       "evidence_ref must not be empty"},
  };
  for (const auto& c : cases) {
    PrincipalEvidence e = testing::exact_human();
    c.change(e);
    EXPECT_EQ(outcome(validate_principal_evidence(e)), c.expected) << c.name;
  }
}

TEST(TraceManifestTest, Cases) {
  const Case<TraceManifest> cases[] = {
      {"valid", [](auto&) {}, "ok"},
      {"schema 3", [](auto& m) { m.schema_version = 3; },
       "unsupported terminal-trace schema version 3; expected 2"},
      {"schema before everything",
       [](auto& m) {
         m.schema_version = 1;
         m.trace_id = "";
       },
       "unsupported terminal-trace schema version 1; expected 2"},
      {"bare trace prefix", [](auto& m) { m.trace_id = "trace://"; }, "trace_id must begin with trace://"},
      {"machine", [](auto& m) { m.terminal.machine_ref = " "; }, "machine_ref must not be empty"},
      {"host instance", [](auto& m) { m.terminal.host.host_instance_ref = "hosts://x"; },
       "host_instance_ref must begin with host://"},
      {"host boot", [](auto& m) { m.terminal.host.host_boot_ref = "boot:/x"; },
       "host_boot_ref must begin with boot://"},
      {"generation zero", [](auto& m) { m.terminal.host.generation = 0; }, "host.generation must be nonzero"},
      {"adapter ref", [](auto& m) { m.terminal.host.adapter_ref = "adapter://"; },
       "adapter_ref must begin with adapter://"},
      {"surface ref", [](auto& m) { m.terminal.host.native_surface_ref = ""; },
       "native_surface_ref must not be empty"},
      {"daemon host with posix pty", [](auto& m) { m.terminal.host.adapter_kind = AdapterKind::posix_pty; },
       "ok"},
      {"daemon host with emulator, no session",
       [](auto& m) {
         m.terminal.host.adapter_kind = AdapterKind::emulator;
         m.terminal.host.daemon_session.reset();
       },
       "host.adapter_kind is inconsistent: adapter-kind-does-not-match-host-kind"},
      {"emulator host with con pty",
       [](auto& m) {
         m.terminal.host.kind = HostKind::emulator_adapter;
         m.terminal.host.daemon_session.reset();
       },
       "host.adapter_kind is inconsistent: adapter-kind-does-not-match-host-kind"},
      {"remote host with remote adapter",
       [](auto& m) {
         m.terminal.host.kind = HostKind::remote_adapter;
         m.terminal.host.adapter_kind = AdapterKind::remote;
         m.terminal.host.daemon_session.reset();
       },
       "ok"},
      {"remote host with posix pty adapter",
       [](auto& m) {
         m.terminal.host.kind = HostKind::remote_adapter;
         m.terminal.host.adapter_kind = AdapterKind::posix_pty;
         m.terminal.host.daemon_session.reset();
       },
       "host.adapter_kind is inconsistent: adapter-kind-does-not-match-host-kind"},
      {"remote host with con pty adapter",
       [](auto& m) {
         m.terminal.host.kind = HostKind::remote_adapter;
         m.terminal.host.adapter_kind = AdapterKind::con_pty;
         m.terminal.host.daemon_session.reset();
       },
       "host.adapter_kind is inconsistent: adapter-kind-does-not-match-host-kind"},
      {"remote host with emulator adapter",
       [](auto& m) {
         m.terminal.host.kind = HostKind::remote_adapter;
         m.terminal.host.adapter_kind = AdapterKind::emulator;
         m.terminal.host.daemon_session.reset();
       },
       "host.adapter_kind is inconsistent: adapter-kind-does-not-match-host-kind"},
      {"daemon host without session", [](auto& m) { m.terminal.host.daemon_session.reset(); },
       "host.daemon_session is inconsistent: required-for-daemon-host"},
      {"daemon session without boot id",
       [](auto& m) { m.terminal.host.daemon_session->daemon_boot_id.reset(); },
       "host.daemon_session is inconsistent: invalid-exact-daemon-projection"},
      {"daemon session with generation 0",
       [](auto& m) { m.terminal.host.daemon_session->session_generation = 0; },
       "host.daemon_session is inconsistent: invalid-exact-daemon-projection"},
      {"instance diverges", [](auto& m) { m.terminal.host.host_instance_ref = "host://pty-daemon/s-2"; },
       "host.daemon_session is inconsistent: daemon-projection-diverges-from-host-identity"},
      {"boot diverges", [](auto& m) { m.terminal.host.host_boot_ref = "boot://pty-daemon/b-2"; },
       "host.daemon_session is inconsistent: daemon-projection-diverges-from-host-identity"},
      {"generation diverges", [](auto& m) { m.terminal.host.generation = 4; },
       "host.daemon_session is inconsistent: daemon-projection-diverges-from-host-identity"},
      {"foreground with session", [](auto& m) { m.terminal.host.kind = HostKind::foreground_process; },
       "host.daemon_session is inconsistent: only-valid-for-daemon-host"},
      {"foreground without session",
       [](auto& m) {
         m.terminal.host.kind = HostKind::foreground_process;
         m.terminal.host.daemon_session.reset();
       },
       "ok"},
      {"recorder exact unauthenticated",
       [](auto& m) { m.recorded_by.authentication = PrincipalAuthentication::unauthenticated; },
       "confidence is inconsistent: exact-requires-authentication"},
      {"recorder high unauthenticated",
       [](auto& m) {
         m.recorded_by.authentication = PrincipalAuthentication::unauthenticated;
         m.recorded_by.confidence = EvidenceConfidence::high;
       },
       "ok"},
      {"policy ref", [](auto& m) { m.retention_policy.policy_ref = "policy://p"; },
       "policy_ref must begin with retention-policy://"},
      {"metadata seconds", [](auto& m) { m.retention_policy.metadata_seconds = 0; },
       "metadata_seconds must be nonzero"},
      {"payload seconds", [](auto& m) { m.retention_policy.payload.value = PayloadRetention::ForSeconds{0}; },
       "payload.seconds must be nonzero"},
      {"payload disabled, replay scoped",
       [](auto& m) { m.retention_policy.payload.value = PayloadRetention::Disabled{}; },
       "replay is inconsistent: replay-requires-payload-retention"},
      {"payload disabled, replay disabled",
       [](auto& m) {
         m.retention_policy.payload.value = PayloadRetention::Disabled{};
         m.retention_policy.replay = ReplayPolicy::disabled;
       },
       "ok"},
      {"sequence domain 96", [](auto& m) { m.sequence_domain = std::string(96, 'd'); }, "ok"},
      {"sequence domain 97", [](auto& m) { m.sequence_domain = std::string(97, 'd'); },
       "sequence_domain exceeds its 96-byte limit"},
      {"clock domain blank", [](auto& m) { m.clock_domain = "\u2028"; }, "clock_domain must not be empty"},
      {"attached at zero", [](auto& m) { m.attached_at_ms = 0; }, "attached_at_ms must be nonzero"},
      {"empty horizon",
       [](auto& m) {
         m.history_horizon = {5, 5};
       },
       "ok"},
      {"inverted horizon",
       [](auto& m) {
         m.history_horizon = {6, 5};
       },
       "history_horizon is inverted or empty"},
      {"project work key",
       [](auto& m) {
         m.project = ProjectResolution{"", "project-resolution://r"};
       },
       "work_key must not be empty"},
      {"project ref",
       [](auto& m) {
         m.project = ProjectResolution{"w", "project://r"};
       },
       "resolution_ref must begin with project-resolution://"},
      {"project valid",
       [](auto& m) {
         m.project = ProjectResolution{"w", "project-resolution://r"};
       },
       "ok"},
      {"prospective without output", [](auto& m) { m.capabilities.output = OutputCapability::none; },
       "capture_class is inconsistent: prospective-stream-requires-output-capability"},
      {"rendered state without rendered", [](auto& m) { m.capture_class = CaptureClass::rendered_state; },
       "capture_class is inconsistent: rendered-state-requires-rendered-capability"},
      {"owned replay, all strongest but cwd",
       [](auto& m) {
         m.capture_class = CaptureClass::owned_replay;
         m.capabilities = testing::strongest_capabilities();
         m.capabilities.cwd = ChangeCapability::none;
       },
       "ok"},
      {"owned replay, exit shell reported",
       [](auto& m) {
         m.capture_class = CaptureClass::owned_replay;
         m.capabilities = testing::strongest_capabilities();
         m.capabilities.exit = ExitCapability::shell_reported;
       },
       "capture_class is inconsistent: owned-replay-requires-complete-capability-vector"},
      {"owned replay, actor from controller actions only",
       [](auto& m) {
         m.capture_class = CaptureClass::owned_replay;
         m.capabilities = testing::strongest_capabilities();
         m.capabilities.actor = ActorCapability::controller_actions;
       },
       "capture_class is inconsistent: owned-replay-requires-complete-capability-vector"},
      {"owned replay, actor none",
       [](auto& m) {
         m.capture_class = CaptureClass::owned_replay;
         m.capabilities = testing::strongest_capabilities();
         m.capabilities.actor = ActorCapability::none;
       },
       "capture_class is inconsistent: owned-replay-requires-complete-capability-vector"},
      {"owned replay, prior history from a stream checkpoint",
       [](auto& m) {
         m.capture_class = CaptureClass::owned_replay;
         m.capabilities = testing::strongest_capabilities();
         m.capabilities.prior_history = PriorHistoryCapability::stream_checkpoint;
       },
       "capture_class is inconsistent: owned-replay-requires-complete-capability-vector"},
      {"owned replay, prior history partly rendered",
       [](auto& m) {
         m.capture_class = CaptureClass::owned_replay;
         m.capabilities = testing::strongest_capabilities();
         m.capabilities.prior_history = PriorHistoryCapability::partial_rendered;
       },
       "capture_class is inconsistent: owned-replay-requires-complete-capability-vector"},
      {"owned replay, no prior history",
       [](auto& m) {
         m.capture_class = CaptureClass::owned_replay;
         m.capabilities = testing::strongest_capabilities();
         m.capabilities.prior_history = PriorHistoryCapability::none;
       },
       "capture_class is inconsistent: owned-replay-requires-complete-capability-vector"},
      {"discovery with nothing",
       [](auto& m) {
         m.capture_class = CaptureClass::discovery;
         m.capabilities = {};
       },
       "ok"},
      {"trace id before attachment time",
       [](auto& m) {
         m.trace_id = "";
         m.attached_at_ms = 0;
       },
       "trace_id must not be empty"},
      {"horizon before project",
       [](auto& m) {
         m.history_horizon = {9, 1};
         m.project = ProjectResolution{"", ""};
       },
       "history_horizon is inverted or empty"},
  };
  for (const auto& c : cases) {
    TraceManifest m = testing::sample_manifest();
    c.change(m);
    EXPECT_EQ(outcome(validate_trace_manifest(m)), c.expected) << c.name;
  }
}

TEST(ControlAttributionTest, Cases) {
  auto sample = [] {
    TerminalControlAttribution a;
    a.action_id = "action://a1";
    a.requested_at_ms = 1234;
    a.target_pty = PtySessionRef{"s-1", "b-1", 3};
    a.requested_by = testing::high_agent();
    return a;
  };
  const Case<TerminalControlAttribution> cases[] = {
      {"valid", [](auto&) {}, "ok"},
      {"schema 1", [](auto& a) { a.schema_version = 1; },
       "unsupported terminal-trace schema version 1; expected 2"},
      {"bare action prefix", [](auto& a) { a.action_id = "action://"; },
       "control_attribution.action_id must begin with action://"},
      {"blank action", [](auto& a) { a.action_id = "  "; },
       "control_attribution.action_id must not be empty"},
      {"long action", [](auto& a) { a.action_id = "action://" + std::string(2040, 'x'); },
       "control_attribution.action_id exceeds its 2048-byte limit"},
      {"requested at zero", [](auto& a) { a.requested_at_ms = 0; },
       "control_attribution.requested_at_ms must be nonzero"},
      // The identity's own text is not passed on.
      {"target without boot id", [](auto& a) { a.target_pty.daemon_boot_id.reset(); },
       "control_attribution.target_pty is inconsistent: exact-daemon-identity-required"},
      {"target without generation", [](auto& a) { a.target_pty.session_generation.reset(); },
       "control_attribution.target_pty is inconsistent: exact-daemon-identity-required"},
      {"target blank session", [](auto& a) { a.target_pty.session_id = ""; },
       "control_attribution.target_pty is inconsistent: exact-daemon-identity-required"},
      {"requester", [](auto& a) { a.requested_by.evidence_ref = "evidence://"; },
       "evidence_ref must begin with evidence://"},
      {"on behalf of",
       [](auto& a) {
         a.on_behalf_of = testing::exact_human();
         a.on_behalf_of->authentication = PrincipalAuthentication::unknown;
       },
       "confidence is inconsistent: exact-requires-authentication"},
      {"run ref", [](auto& a) { a.run_ref = "RUN://x"; },
       "control_attribution.run_ref must begin with run://"},
      {"run ref valid", [](auto& a) { a.run_ref = "run://x"; }, "ok"},
      {"target before requester",
       [](auto& a) {
         a.target_pty.daemon_boot_id.reset();
         a.requested_by.evidence_ref = "";
       },
       "control_attribution.target_pty is inconsistent: exact-daemon-identity-required"},
  };
  for (const auto& c : cases) {
    TerminalControlAttribution a = sample();
    c.change(a);
    EXPECT_EQ(outcome(validate_control_attribution(a)), c.expected) << c.name;
  }
}

TEST(EpisodeRefTest, Cases) {
  const TraceManifest manifest = testing::sample_manifest();
  const Case<EpisodeRef> cases[] = {
      {"valid", [](auto&) {}, "ok"},
      {"id prefix", [](auto& e) { e.episode_id = "episodes://e"; }, "episode_id must begin with episode://"},
      {"trace mismatch", [](auto& e) { e.trace_id = "trace://other"; },
       "episode.trace_id is inconsistent: manifest-trace-mismatch"},
      {"empty range",
       [](auto& e) {
         e.range = {5, 5};
       },
       "episode.range is inverted or empty"},
      {"beyond horizon",
       [](auto& e) {
         e.range = {90, 101};
       },
       "episode.range is outside the trace horizon"},
      {"up to horizon end",
       [](auto& e) {
         e.range = {90, 100};
       },
       "ok"},
  };
  for (const auto& c : cases) {
    EpisodeRef e = testing::sample_episode_ref();
    c.change(e);
    EXPECT_EQ(outcome(validate_episode_ref(e, manifest)), c.expected) << c.name;
  }
  TraceManifest bad = manifest;
  bad.attached_at_ms = 0;
  EpisodeRef e = testing::sample_episode_ref();
  e.episode_id = "";
  EXPECT_EQ(outcome(validate_episode_ref(e, bad)), "attached_at_ms must be nonzero");
}

TEST(SameTerminalTest, EveryIdentityFieldCounts) {
  const TerminalRef base = testing::daemon_terminal();
  EXPECT_TRUE(same_terminal(base, base));
  std::vector<std::function<void(TerminalRef&)>> changes = {
      [](auto& t) { t.machine_ref += "x"; },
      [](auto& t) { t.host.kind = HostKind::foreground_process; },
      [](auto& t) { t.host.generation = 9; },
      [](auto& t) { t.host.host_instance_ref += "x"; },
      [](auto& t) { t.host.host_boot_ref += "x"; },
      [](auto& t) { t.host.adapter_kind = AdapterKind::posix_pty; },
      [](auto& t) { t.host.adapter_ref += "x"; },
      [](auto& t) { t.host.native_surface_ref += "x"; },
      [](auto& t) { t.host.daemon_session.reset(); },
      [](auto& t) { t.host.daemon_session->session_id = "s-2"; },
      [](auto& t) { t.host.daemon_session->daemon_boot_id = "b-2"; },
      [](auto& t) { t.host.daemon_session->session_generation = 4; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    TerminalRef other = base;
    changes[i](other);
    EXPECT_FALSE(same_terminal(base, other)) << i;
  }
}

}  // namespace
}  // namespace vorlane::trace
