#include "oxel_watcher/dirty_trigger.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <map>

#include "../core/test_support.h"

namespace vorlane::watcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::eventually;
using testing::run_task;
using testing::TempDir;

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(DirtyConfig, EnvironmentRules) {
  TempDir home;
  struct Case {
    std::map<std::string, std::string> env;
    bool enabled;
    Millis settle, retry_max, timeout;
    std::optional<Millis> probe;
  };
  const Case cases[] = {
      {{}, true, 30s, 300s, 3600s, 60s},
      {{{"OXEL_WATCHER_DIRTY_DRIVER", "OFF"}}, false, 30s, 300s, 3600s, 60s},
      {{{"OXEL_WATCHER_DIRTY_DRIVER", "0"}}, false, 30s, 300s, 3600s, 60s},
      {{{"OXEL_WATCHER_DIRTY_DRIVER", " off"}}, true, 30s, 300s, 3600s, 60s},
      {{{"OXEL_WATCHER_DIRTY_DRIVER", "false"}}, true, 30s, 300s, 3600s, 60s},
      {{{"OXEL_WATCHER_DIRTY_SETTLE_SECS", " 5"}}, true, 30s, 300s, 3600s, 60s},
      {{{"OXEL_WATCHER_DIRTY_SETTLE_SECS", "0"}}, true, 0s, 300s, 3600s, 60s},
      {{{"OXEL_WATCHER_DIRTY_SETTLE_SECS", "+7"}}, true, 7s, 300s, 3600s, 60s},
      {{{"OXEL_WATCHER_DIRTY_SETTLE_SECS", "99999999999999999999"}}, true, 30s, 300s, 3600s, 60s},
      {{{"OXEL_WATCHER_DIRTY_PROBE_SECS", " 0 "}}, true, 30s, 300s, 3600s, std::nullopt},
      {{{"OXEL_WATCHER_DIRTY_PROBE_SECS", "Off"}}, true, 30s, 300s, 3600s, std::nullopt},
      {{{"OXEL_WATCHER_DIRTY_PROBE_SECS", "00"}}, true, 30s, 300s, 3600s, 60s},
      {{{"OXEL_WATCHER_DIRTY_PROBE_SECS", "+15"}}, true, 30s, 300s, 3600s, 15s},
      {{{"OXEL_WATCHER_DIRTY_PROBE_SECS", "-5"}}, true, 30s, 300s, 3600s, 60s},
      {{{"OXEL_WATCHER_DIRTY_RETRY_MAX_SECS", "0"}, {"OXEL_WATCHER_DIRTY_TIMEOUT_SECS", "0"}},
       true,
       30s,
       300s,
       3600s,
       60s},
      {{{"OXEL_WATCHER_DIRTY_RETRY_MAX_SECS", "10"}, {"OXEL_WATCHER_DIRTY_TIMEOUT_SECS", "5"}},
       true,
       30s,
       10s,
       5s,
       60s},
  };
  for (const auto& c : cases) {
    const auto config = load_dirty_driver_config(env_of(c.env), home.path());
    EXPECT_EQ(config.program.has_value(), c.enabled);
    EXPECT_EQ(config.settle, c.settle);
    EXPECT_EQ(config.retry_max, c.retry_max);
    EXPECT_EQ(config.timeout, c.timeout);
    EXPECT_EQ(config.probe, c.probe);
  }
}

TEST(DirtyConfig, ProgramLocation) {
  TempDir home;
  {
    CapturedLog log;
    EXPECT_EQ(load_dirty_driver_config(env_of({}), home.path()).program, std::optional<fs::path>("oxel"));
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"dirty driver: " + (home / ".tollery/bin/oxel").native() +
                                        " not found — falling back to PATH lookup of `oxel`"}));
  }
  const auto program = home.write(".tollery/bin/oxel");
  CapturedLog log;
  EXPECT_EQ(load_dirty_driver_config(env_of({}), home.path()).program, std::optional<fs::path>(program));
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"dirty driver: armed (" + program.native() + "; settle 30s)"}));
  // Without a home folder nothing is looked up relative to the working folder.
  EXPECT_FALSE(load_dirty_driver_config(env_of({}), std::nullopt).program);
}

TEST(DirtyVerdict, OutcomesAndTheirLines) {
  struct Case {
    DirtyDriverRun run;
    bool complete;
    std::string last_line;
  };
  const Case cases[] = {
      {DirtyRunExited{0, "scan\r\ndirty: deferred\r\n", "", false, std::nullopt}, false,
       "dirty driver: pass deferred"},
      {DirtyRunExited{0, "   dirty: deferred (2 lanes)\n", "", false, std::nullopt}, false,
       "dirty driver: pass deferred"},
      {DirtyRunExited{0, "dirty: applied (deferred lanes remain)", "", false, std::nullopt}, false,
       "dirty driver: pass deferred"},
      {DirtyRunExited{0, "note dirty: deferred\n", "", false, std::nullopt}, true,
       "dirty driver: pass complete"},
      {DirtyRunExited{0, "dirty: deferredX\n", "", false, std::nullopt}, true, "dirty driver: pass complete"},
      {DirtyRunExited{2, "dirty: applied\n", " boom \n", false, std::nullopt}, false,
       "dirty driver: exit Some(2): boom"},
      {DirtyRunExited{0, "\xFF dirty: deferred\n", "", false, std::nullopt}, true,
       "dirty driver: pass complete"},
      {DirtyRunFailed{"spawn dirty driver: gone", "", "  \n"}, false,
       "dirty driver failed: spawn dirty driver: gone: "},
      {DirtyRunTimedOut{"", "", {}}, false, "dirty driver timed out after 5s and was terminated; retrying"},
      {DirtyRunTimedOut{"", "late\n", {"a", "b"}}, false,
       "dirty driver timed out after 5s and was terminated; retrying; stderr: late; cleanup: a; b"},
  };
  for (const auto& c : cases) {
    CapturedLog log;
    EXPECT_EQ(judge_dirty_run(c.run, 5s), c.complete) << c.last_line;
    ASSERT_FALSE(log.messages().empty());
    EXPECT_EQ(log.messages().back(), c.last_line);
  }
  CapturedLog log;
  judge_dirty_run(DirtyRunExited{0, "x\ndirty: applied 3\ndirty: other\n", "", false, std::nullopt}, 5s);
  EXPECT_EQ(log.messages().front(), "dirty driver verdict: dirty: applied 3");
}

class DirtyPass : public ::testing::Test {
 protected:
  fs::path script(const std::string& body) {
    const auto p =
        dir_.write("oxel", "#!/bin/sh\necho \"$@\" >> " + (dir_ / "calls").native() + "\n" + body + "\n");
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  std::vector<std::string> calls() {
    std::ifstream in(dir_ / "calls");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  TempDir dir_;
  Runtime rt_{2};
};

TEST_F(DirtyPass, StubProgramOutcomes) {
  CapturedLog log;
  EXPECT_TRUE(run_task(rt_, run_dirty_pass(script("echo 'dirty: applied'"), 10s)));
  EXPECT_EQ(calls(), (std::vector<std::string>{"index --dirty"}));
  EXPECT_FALSE(run_task(rt_, run_dirty_pass(script("echo 'dirty: deferred'"), 10s)));
  EXPECT_FALSE(run_task(rt_, run_dirty_pass(script("echo oops >&2; exit 3"), 10s)));
  EXPECT_EQ(log.messages().back(), "dirty driver: exit Some(3): oops");
  EXPECT_FALSE(run_task(rt_, run_dirty_pass(dir_ / "missing-oxel", 10s)));
  EXPECT_TRUE(log.messages().back().starts_with("dirty driver failed: spawn dirty driver: "))
      << log.messages().back();
}

TEST_F(DirtyPass, TheProgramRunsOnceChangesSettled) {
  DirtyDriverConfig c;
  c.program = script("echo 'dirty: applied'");
  c.settle = 300ms;
  c.probe.reset();
  auto trigger = DirtyTrigger::create(c, rt_.executor());
  const auto start = std::chrono::steady_clock::now();
  trigger->bump();
  trigger->bump();
  ASSERT_TRUE(eventually([&] { return !calls().empty(); }, 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 290ms);
  ASSERT_TRUE(eventually([&] { return trigger->completed_generation() == 2; }, 5s));
  EXPECT_EQ(calls(), (std::vector<std::string>{"index --dirty"}));
}

TEST_F(DirtyPass, TimeLimitKillsTheWholeProcessTree) {
  CapturedLog log;
  // The program leaves a descendant that holds its output open, then waits.
  const auto program = script("sleep 30 & echo $! > " + (dir_ / "child.pid").native() + "\nsleep 30");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(run_task(rt_, run_dirty_pass(program, 400ms)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // not the program's 30 s
  const auto m = log.messages();
  EXPECT_NE(std::find(m.begin(), m.end(), "dirty driver: exceeded 400ms; terminating its process tree"),
            m.end());
  // On a loaded machine the kill may outlast the clean-up grace; the message then names that too.
  EXPECT_TRUE(m.back().starts_with("dirty driver timed out after 0s and was terminated; retrying"))
      << m.back();
  std::ifstream in(dir_ / "child.pid");
  int pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }, 3s));
}

TEST_F(DirtyPass, DescendantKeepingTheOutputOpenCountsAsTimedOut) {
  CapturedLog log;
  const auto program = script("sleep 30 &\nexit 0");
  EXPECT_FALSE(run_task(rt_, run_dirty_pass(program, 300ms)));
  const auto m = log.messages();
  EXPECT_NE(std::find(m.begin(), m.end(), "dirty driver: exceeded 300ms; terminating its process tree"),
            m.end());
}

// Scheduling with a stand-in pass: settle, one pass per burst, retries, changes during a pass.
class DirtySchedule : public ::testing::Test {
 protected:
  std::shared_ptr<DirtyTrigger> make(Millis settle, std::vector<bool> outcomes, Millis pass_time = 0ms) {
    outcomes_ = std::move(outcomes);
    DirtyDriverConfig c;
    c.program = "oxel";
    c.settle = settle;
    c.retry_max = 4s;
    c.probe.reset();
    return DirtyTrigger::create(c, rt_.executor(), [this, pass_time](auto, Millis) -> Task<bool> {
      const size_t n = passes_.fetch_add(1);
      if (pass_time > 0ms) co_await sleep_for(pass_time);
      co_return n < outcomes_.size() ? outcomes_[n] : true;
    });
  }
  Runtime rt_{2};
  std::atomic<size_t> passes_{0};
  std::vector<bool> outcomes_;
};

TEST_F(DirtySchedule, ABurstOfBatchesStartsOnePassAfterTheSettleTime) {
  auto t = make(200ms, {});
  for (int i = 0; i < 3; ++i) t->bump();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(passes_.load(), 0u);
  ASSERT_TRUE(eventually([&] { return t->completed_generation() == 3; }, 3s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(passes_.load(), 1u);
  EXPECT_FALSE(t->running());
}

TEST_F(DirtySchedule, IncompletePassesAreRetriedWithTheFirstDelayAtLeastOneSecond) {
  CapturedLog log;
  auto t = make(0ms, {false, true});
  const auto start = std::chrono::steady_clock::now();
  t->bump();
  ASSERT_TRUE(eventually([&] { return t->completed_generation() == 1; }, 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 950ms);
  EXPECT_EQ(passes_.load(), 2u);
  EXPECT_EQ(log.count_starting("dirty driver: incomplete/deferred — retrying in 1s"), 1u);
}

TEST_F(DirtySchedule, ABatchDuringAPassIsCoveredByAnotherPass) {
  auto t = make(50ms, {}, 300ms);
  t->bump();
  ASSERT_TRUE(eventually([&] { return passes_.load() == 1; }, 2s));
  t->bump();  // arrives while the first pass runs
  ASSERT_TRUE(eventually([&] { return t->completed_generation() == 2 && !t->running(); }, 5s));
  EXPECT_EQ(passes_.load(), 2u);
}

TEST_F(DirtySchedule, DisabledDriverNeverRuns) {
  CapturedLog log;
  DirtyDriverConfig c;
  c.probe = 1s;
  auto t = DirtyTrigger::create(c, rt_.executor(), [this](auto, Millis) -> Task<bool> {
    ++passes_;
    co_return true;
  });
  t->start_probe();
  t->bump();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(passes_.load(), 0u);
  EXPECT_EQ(t->requested_generation(), 0u);
  EXPECT_TRUE(log.messages().empty());
}

}  // namespace
}  // namespace vorlane::watcher
