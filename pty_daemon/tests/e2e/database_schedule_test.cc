// Random schedules of every user of the trace database, from seeds: a fixed list here, or the seeds
// VORLANE_SCHEDULE_SEED (and VORLANE_SCHEDULE_SEEDS, a count from it) name, as scripts/database-schedules
// gives them to replay a failure or to try new ones. Then named cases: fixed lists of the same steps that
// reach what plain SQLite does with a crash, another program's reader and checkpoint, and a side file
// removed, each checked by the same oracle.
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "database_schedule.h"

namespace vorlane::pty::e2e {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The seeds of one group of the fixed list: a few per test, so that each test stays well inside its
// time limit; a sanitized build runs the first of each group.
std::vector<std::uint64_t> seeds_of(int group) {
  static const std::vector<std::vector<std::uint64_t>> kGroups = {
      {1, 2, 3, 4, 5},
      {6, 7, 8, 9, 10},
      {11, 12, 13, 14},
      {15, 16, 17, 18, 19},
  };
  std::vector<std::uint64_t> seeds = kGroups[group];
  if (kSanitized) seeds.resize(1);
  return seeds;
}

ScheduleLimits limits() {
  ScheduleLimits limits;
  if (kSanitized) {
    limits.refusal_bound = std::chrono::milliseconds(20000);
    limits.preload_into_daemons = false;
  }
  return limits;
}

void expect_passed(const std::string& what, const ScheduleResult& result, const std::string& replay) {
  std::string found;
  for (const std::string& f : result.failures) found += "\n  " + f;
  EXPECT_TRUE(result.failures.empty())
      << fmt::format("{} failed ({} steps){}{}", what, result.steps, replay, found);
  if (!result.failures.empty()) fmt::print("SCHEDULE FAILED: {}\n", what);
}

class DatabaseSchedules : public testing::TestWithParam<int> {};

TEST_P(DatabaseSchedules, EveryFileStaysWholeAndEveryAcknowledgedRowIsKept) {
  std::vector<std::uint64_t> seeds;
  if (const char* first = std::getenv("VORLANE_SCHEDULE_SEED")) {
    if (GetParam() != 0) GTEST_SKIP() << "the seeds named run in the first group";
    const std::uint64_t from = std::strtoull(first, nullptr, 10);
    const char* count = std::getenv("VORLANE_SCHEDULE_SEEDS");
    const std::uint64_t n = count ? std::strtoull(count, nullptr, 10) : 1;
    for (std::uint64_t i = 0; i < n; ++i) seeds.push_back(from + i);
  } else {
    seeds = seeds_of(GetParam());
  }
  for (const std::uint64_t seed : seeds)
    expect_passed(fmt::format("seed {}", seed), run_schedule(seed, limits()),
                  fmt::format("; replay: VORLANE_SCHEDULE_SEED={}", seed));
}

INSTANTIATE_TEST_SUITE_P(FixedSeeds, DatabaseSchedules, testing::Values(0, 1, 2, 3));

using K = StepKind;

struct NamedCase {
  const char* name;
  std::vector<ScriptedStep> steps;
};

// Each case names what it reaches; the daemons "a" (0) and "b" (1) run from the start.
const std::vector<NamedCase>& named_cases() {
  static const std::vector<NamedCase> kCases = {
      // Another program's reader holds a snapshot while the daemon writes on and a PASSIVE checkpoint
      // runs: SQLite skips each page written again after the snapshot, yet records the frames up to it as
      // written back. Every holder is killed; SQLite's recovery of the file and log reads every row.
      {"ReaderSnapshotThroughCheckpointThenKill",
       {{K::kCreate, 0, 0},
        {K::kWrite, 5},
        {K::kSnapshot, 3000},
        {K::kWrite, 8},
        {K::kPlainCheckpoint, 0, 0, 0},
        {K::kWrite, 5},
        {K::kWaitPlain},
        {K::kKill, 2},
        {K::kRestart, 0, 0},
        {K::kCreate, 0, 0},
        {K::kWrite, 2}}},
      // As above, and a later checkpoint is cut by a kill at its fourth write to the file: the file then
      // holds pages newer than those the record says were written back.
      {"CheckpointCutByKillAfterPartialOne",
       {{K::kCreate, 0, 0},
        {K::kWrite, 5},
        {K::kSnapshot, 3000},
        {K::kWrite, 5},
        {K::kPlainCheckpoint, 0, 0, 0},
        {K::kWaitPlain},
        {K::kWrite, 5},
        {K::kPlainCheckpoint, 1, 4, 0},
        {K::kWaitPlain},
        {K::kKill, 2},
        {K::kRestart, 1, 0},
        {K::kCreate, 1, 0},
        {K::kWrite, 2}}},
      // The daemon is killed inside its own checkpoint (the log past 1,000 frames), at its 40th write.
      {"DaemonKilledInsideItsCheckpoint",
       {{K::kKill, 0},
        {K::kRestart, 0, 40},
        {K::kCreate, 0, 0},
        {K::kWrite, 3},
        {K::kBulkWriter, 1200, 0, 1},
        {K::kWaitPlain},
        {K::kWrite, 3},
        {K::kKill, 2},
        {K::kRestart, 1, 0},
        {K::kCreate, 1, 0},
        {K::kWrite, 2}}},
      // A crash alone on a large file: the first open after it waits no longer than SQLite's own recovery,
      // and reads no more of the file than SQLite's open does.
      {"KillOnLargeFile",
       {{K::kCreate, 0, 0},
        {K::kLargeFile, 30},
        {K::kWrite, 10},
        {K::kKill, 2},
        {K::kRestart, 0, 0},
        {K::kCreate, 0, 0},
        {K::kWrite, 3}}},
      // Another program's checkpoint is stopped inside its copy while the daemon commits, then killed at
      // a later write: the file was written and the checkpoint's record did not change. Nothing but a
      // checkpoint wrote it; no check of every page runs.
      {"OtherCheckpointCutWhileDaemonCommits",
       {{K::kCreate, 0, 0},
        {K::kLargeFile, 30},
        {K::kWrite, 3},
        {K::kBulkWriter, 600, 0, 1},
        {K::kWaitPlain},
        {K::kPlainCheckpoint, 0, 400, 100},
        {K::kWrite, 3},
        {K::kContinue},
        {K::kWaitPlain},
        {K::kWrite, 3},
        {K::kCreate, 1, 0},
        {K::kWrite, 2}}},
      // The user removes the -wal alone while both daemons hold the file: every row committed before is
      // still kept (the daemons write their log back through their own connections).
      {"RemoveWalWhileHeld",
       {{K::kCreate, 0, 0},
        {K::kCreate, 1, 0},
        {K::kWrite, 10},
        {K::kRemoveWal},
        {K::kPause, 3000},
        {K::kWrite, 5},
        {K::kCreate, 1, 0},
        {K::kWrite, 2}}},
      // The same with the -shm.
      {"RemoveShmWhileHeld",
       {{K::kCreate, 0, 0},
        {K::kCreate, 1, 0},
        {K::kWrite, 10},
        {K::kRemoveShm},
        {K::kPause, 3000},
        {K::kWrite, 5},
        {K::kCreate, 1, 0},
        {K::kWrite, 2}}},
      // A backup restored with mv while a daemon holds the file there; that daemon is killed and started
      // again before it let the earlier file go.
      {"BackupMovedInThenHolderKilled",
       {{K::kCreate, 0, 0},
        {K::kWrite, 3},
        {K::kBackup},
        {K::kWrite, 3},
        {K::kMoveBackupIn},
        {K::kKill, 0},
        {K::kRestart, 0, 0},
        {K::kCreate, 0, 0},
        {K::kWrite, 2},
        {K::kReplay}}},
      // A file moved aside after its daemons were killed; a byte copy of it (the same lineage) put at the
      // path takes up the log left there, and the user then removes that copy.
      {"LogTakenUpByCopyOfSameLineage",
       {{K::kCreate, 0, 0},
        {K::kWrite, 3},
        {K::kKill, 2},
        {K::kBackup},
        {K::kRestart, 0, 0},
        {K::kCreate, 0, 0},
        {K::kWrite, 4},
        {K::kKill, 0},
        {K::kMoveAside},
        {K::kMoveBackupIn},
        {K::kRestart, 0, 0},
        {K::kCreate, 0, 0},
        {K::kWrite, 2},
        {K::kKill, 0},
        {K::kRemoveDb},
        {K::kRestart, 0, 0}}},
  };
  return kCases;
}

class DatabaseScheduleCases : public testing::TestWithParam<NamedCase> {};

TEST_P(DatabaseScheduleCases, EveryFileStaysWholeAndEveryAcknowledgedRowIsKept) {
  expect_passed(GetParam().name, run_scripted(1, GetParam().steps, limits()), "");
}

INSTANTIATE_TEST_SUITE_P(Named, DatabaseScheduleCases, testing::ValuesIn(named_cases()),
                         [](const testing::TestParamInfo<NamedCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vorlane::pty::e2e
