#include <gtest/gtest.h>

#include "fixtures.h"
#include "pty_trace/config.h"
#include "pty_trace/identity.h"

namespace vorlane::pty {
namespace {

using testing::valid_config;

std::string refusal(TraceRuntimeConfig config) {
  auto prepared = prepare_trace_runtime(std::move(config));
  if (prepared) return "accepted";
  EXPECT_EQ(prepared.error().stage, TraceFailureStage::Configuration);
  EXPECT_EQ(prepared.error().effect, TraceEffect::NoTraceEffect);
  return prepared.error().message;
}

TEST(TraceRuntimeConfig, RefusalsComeInTheirOrder) {
  struct Case {
    const char* name;
    std::function<void(TraceRuntimeConfig&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, "accepted"},
      {"no store options", [](auto& c) { c.store_options.reset(); },
       "enabled capture requires an explicit retention/store selection"},
      {"store before producer",
       [](auto& c) {
         c.store_options->busy_timeout_ms = 0;
         c.producer.data_event_capacity = 0;
       },
       "invalid store option busy_timeout_ms: must-be-nonzero"},
      {"producer", [](auto& c) { c.producer.max_payload_bytes = 16777217; },
       "max_payload_bytes must not exceed data_byte_capacity"},
      {"heartbeat zero", [](auto& c) { c.heartbeat_interval_ms = 0; },
       "heartbeat_interval_ms must be nonzero"},
      {"heartbeat half lease", [](auto& c) { c.heartbeat_interval_ms = 15000; }, "accepted"},
      {"heartbeat past half", [](auto& c) { c.heartbeat_interval_ms = 15001; },
       "heartbeat interval must be at most half the producer lease duration"},
      {"heartbeat overflow", [](auto& c) { c.heartbeat_interval_ms = 9223372036854775808ULL; },
       "heartbeat_interval_ms overflowed while checking lease margin"},
      {"emulator", [](auto& c) { c.adapter_kind = trace::AdapterKind::emulator; },
       "daemon trace runtime supports only posix_pty or con_pty adapters"},
      {"remote before identity",
       [](auto& c) {
         c.adapter_kind = trace::AdapterKind::remote;
         c.session.daemon_boot_id.reset();
       },
       "daemon trace runtime supports only posix_pty or con_pty adapters"},
      {"high confidence", [](auto& c) { c.recorded_by.confidence = trace::EvidenceConfidence::high; },
       "authoritative runtime requires an exact authenticated producer principal"},
      {"unauthenticated",
       [](auto& c) { c.recorded_by.authentication = trace::PrincipalAuthentication::unauthenticated; },
       "authoritative runtime requires an exact authenticated producer principal"},
      {"unknown principal",
       [](auto& c) { c.recorded_by.principal.value = trace::PrincipalRef::Unknown{"unknown://x"}; },
       "authoritative runtime requires an exact authenticated producer principal"},
      {"activation", [](auto& c) { c.activation_ref = "activation://a"; },
       "activation_ref must begin with capture-activation://"},
      {"adapter ref", [](auto& c) { c.adapter_ref = "adapter:/x"; },
       "adapter_ref must begin with adapter://"},
      {"epoch zero", [](auto& c) { c.created_at_ms = 0; }, "attached_at_ms must be nonzero"},
  };
  for (const auto& c : cases) {
    TraceRuntimeConfig config = valid_config();
    c.change(config);
    EXPECT_EQ(refusal(std::move(config)), c.message) << c.name;
  }
}

TEST(TraceRuntimeConfig, IdentityMatchesAnIndependentComputation) {
  // SHA-256 over the eight length-prefixed labelled fields, computed with Python's hashlib.
  const TraceRuntimeConfig config = valid_config();
  const std::string h =
      derive_trace_identity(TraceIdentityInput{config.machine_ref, &config.session, config.adapter_kind,
                                               config.adapter_ref, config.native_surface_ref});
  EXPECT_EQ(h, "2d772638c7a662a8fc8dfbe99cf85023f216a09472a519341c2677eb20183694");

  auto prepared = prepare_trace_runtime(valid_config());
  ASSERT_TRUE(prepared) << prepared.error().display();
  EXPECT_EQ(prepared->trace_id, "trace://pty-daemon/" + h);
  EXPECT_EQ(prepared->event_id_prefix, "event://pty-daemon/" + h + "/");
  EXPECT_EQ(prepared->gap_id_prefix, "gap://pty-daemon/" + h + "/");
  EXPECT_EQ(prepared->lease_ref, "producer-lease://pty-daemon/" + h);
  EXPECT_EQ(prepared->producer_authority_ref, "trace-producer://pty-daemon/" + h);
  EXPECT_EQ(prepared->manifest.terminal.host.host_instance_ref, "host://pty-daemon/s1");
  EXPECT_EQ(prepared->manifest.terminal.host.host_boot_ref, "boot://pty-daemon/boot-1");
  EXPECT_EQ(trace_worker_thread_name(h), "terminal-trace-2d772638c7a6");
}

TEST(TraceRuntimeConfig, IdentityDependsOnTheIncarnationOnly) {
  const TraceRuntimeConfig base = valid_config();
  auto identity = [](const TraceRuntimeConfig& c) {
    return derive_trace_identity(
        TraceIdentityInput{c.machine_ref, &c.session, c.adapter_kind, c.adapter_ref, c.native_surface_ref});
  };
  TraceRuntimeConfig other = base;
  other.heartbeat_interval_ms = 1000;
  other.created_at_ms = 5;
  EXPECT_EQ(identity(base), identity(other));
  other.session.session_generation = 8;
  EXPECT_NE(identity(base), identity(other));

  TraceRuntimeConfig absent = base;
  absent.session.daemon_boot_id.reset();
  absent.session.session_generation.reset();
  TraceRuntimeConfig empty = base;
  empty.session.daemon_boot_id = "";
  empty.session.session_generation = 0;
  EXPECT_EQ(identity(absent), identity(empty));
}

TEST(TraceRuntimeConfig, StorePathFollowsTheDataFolder) {
  const char* old = std::getenv("XDG_DATA_HOME");
  const std::string saved = old ? old : "";
  ::setenv("XDG_DATA_HOME", "/tmp/data-home", 1);
  auto path = default_trace_store_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(path->string(), "/tmp/data-home/Vorlane/protocols/oxel/database/terminal-trace.db");
  if (old) {
    ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
}

TEST(TraceRuntimeConfig, DaemonClocksShareOneBase) {
  auto a = make_clock_epoch_ref(daemon_clock_epoch_ref("boot-1"));
  ASSERT_TRUE(a);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto b = make_clock_epoch_ref(daemon_clock_epoch_ref("boot-1"));
  ASSERT_TRUE(b);
  EXPECT_EQ((*a)->epoch_ref(), "clock-epoch://pty-daemon/boot-1");
  // A later session's clock does not restart at zero: both read the daemon's one base.
  EXPECT_LE((*a)->monotonic_ms(), (*b)->monotonic_ms() + 1);
  EXPECT_GE((*b)->monotonic_ms(), 20u);
  EXPECT_FALSE(make_clock_epoch_ref("epoch://x"));
  EXPECT_EQ(unix_wall_ms(std::chrono::system_clock::time_point(std::chrono::milliseconds(-5))), 0u);
}

}  // namespace
}  // namespace vorlane::pty
