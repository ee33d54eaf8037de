// Seeded random schedules of everything that uses or changes the trace database at once: two daemons (two
// app instances) on one data home with traced sessions and attributed writes, another SQLite program
// writing and reading the same file with checkpoints of its own, the user's rm, mv and cp of the file and
// of backups, and kill -9 and restart of either daemon. Each step is printed as it is played; after the
// schedule an oracle looks at every file left and at what the daemons acknowledged.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vorlane::pty::e2e {

struct ScheduleLimits {
  int min_steps = 20;
  int max_steps = 40;
  // The longest a daemon may go on refusing a trace or an attributed write for a database reason.
  std::chrono::milliseconds refusal_bound{10000};
};

struct ScheduleResult {
  int steps = 0;
  int acknowledged = 0;                          // attributed writes answered "applied"
  std::chrono::milliseconds longest_refusal{0};  // of the refusals that ended
  // What the oracle found, each line naming the step it was seen at.
  std::vector<std::string> failures;
};

// Plays the schedule the seed gives and checks it.
ScheduleResult run_schedule(std::uint64_t seed, const ScheduleLimits& limits);

}  // namespace vorlane::pty::e2e
