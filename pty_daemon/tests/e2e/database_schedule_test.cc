// Random schedules of every user of the trace database, from seeds: a fixed list here, or the seeds
// VORLANE_SCHEDULE_SEED (and VORLANE_SCHEDULE_SEEDS, a count from it) name, as scripts/database-schedules
// gives them to replay a failure or to try new ones.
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
// time limit; a sanitized build runs the first of each group. 110 restores a backup with mv while a
// daemon holds the file there, kills that daemon and starts it again before the file is moved aside.
// 110058 moves a file aside after its daemon was killed; a backup of the same lineage put at the path
// takes up the log left there, and the user then removes that backup; in 130115 the commits it took up
// are still only in its log when the user removes it.
std::vector<std::uint64_t> seeds_of(int group) {
  static const std::vector<std::vector<std::uint64_t>> kGroups = {
      {1, 2, 3, 4, 5},
      {6, 7, 8, 9, 10, 110058},
      {110, 11, 12, 13, 14},
      {15, 16, 17, 18, 19, 130115},
  };
  std::vector<std::uint64_t> seeds = kGroups[group];
  if (kSanitized) seeds.resize(1);
  return seeds;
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
  ScheduleLimits limits;
  if (kSanitized) limits.refusal_bound = std::chrono::milliseconds(20000);
  for (const std::uint64_t seed : seeds) {
    const ScheduleResult result = run_schedule(seed, limits);
    std::string found;
    for (const std::string& f : result.failures) found += "\n  " + f;
    EXPECT_TRUE(result.failures.empty()) << fmt::format(
        "seed {} failed ({} steps); replay: VORLANE_SCHEDULE_SEED={}{}", seed, result.steps, seed, found);
    if (!result.failures.empty()) fmt::print("SCHEDULE FAILED: seed {}\n", seed);
  }
}

INSTANTIATE_TEST_SUITE_P(FixedSeeds, DatabaseSchedules, testing::Values(0, 1, 2, 3));

}  // namespace
}  // namespace vorlane::pty::e2e
