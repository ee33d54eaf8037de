// Seeded random schedules of everything that uses or changes the trace database at once: two daemons (two
// app instances) on one data home with traced sessions and attributed writes, other SQLite programs on the
// same file (a writer, a bulk writer past SQLite's automatic checkpoint, readers that hold a snapshot, an
// index program reading every 0.2 s, checkpoints of every kind), the user's rm, mv and cp of the file, of
// its side files and of backups, and kill -9 (between steps, at a random time, or at a chosen write inside
// a checkpoint), clean stop and restart of any of them. Each step is printed as it is played; after the
// schedule an oracle looks at every file left, at what the daemons acknowledged and logged, and at how
// long others waited. What the generator draws and never draws is written at the head of
// database_schedule.cc.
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
  // Whether a daemon may be started with the library that kills it at a write preloaded (not in a
  // sanitized build: a library preloaded into an instrumented program comes before the sanitizer's own).
  bool preload_into_daemons = true;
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

// The steps a schedule is made of; a named case plays a fixed list of them.
enum class StepKind {
  kCreate,           // a: the daemon (0, 1), b: 1 for a busy session
  kWrite,            // a: how many attributed writes in a row
  kReplay,           //
  kRemoveSession,    //
  kPlainWriter,      // a: hold ms
  kPlainReader,      // a: hold ms
  kPlainCheckpoint,  // a: mode (0 PASSIVE .. 3 TRUNCATE), b: killed at its Nth write to the file, c: stopped
                     // at its Nth write until a kContinue
  kSnapshot,         // a: ms a reader holds a read transaction open
  kIndexReader,      // a: ms it reads every 0.2 s, b: 1 to open the file anew for each read
  kBulkWriter,       // a: pages written, b: killed at its Nth write to the file (in its own checkpoint),
                     // c: 1 without SQLite's automatic checkpoint
  kContinue,         // the stopped programs go on
  kWaitPlain,        // every other program ends by itself
  kKillPlain,        // kill -9 of the other program started last
  kKillLater,        // a: the daemon (0, 1) or 2 for the other program started last, b: ms from now
  kBackup,
  kRemoveAll,
  kRemoveDb,
  kRemoveWal,  // rm of the -wal alone
  kRemoveShm,  // rm of the -shm alone
  kMoveAside,
  kMoveBackupIn,
  kCopyBackupOver,  // every process stopped first
  kCopyOverHeld,    // while daemons hold the file
  kKill,            // a: the daemon (0, 1), 2 for both
  kStop,            // a: the daemon: asked to shut down
  kRestart,         // a: the daemon, b: killed at its Nth write to the file (in a checkpoint)
  kPause,           // a: ms
  kLargeFile,       // a: MB the file is filled to by another program
};

struct ScriptedStep {
  StepKind kind;
  int a = -1;  // -1: drawn as a random schedule draws it
  int b = -1;
  int c = -1;
};

// Plays `steps` (the daemons start first; the usual finish and oracle follow); choices a step leaves
// open are drawn from `seed`.
ScheduleResult run_scripted(std::uint64_t seed, const std::vector<ScriptedStep>& steps,
                            const ScheduleLimits& limits);

}  // namespace vorlane::pty::e2e
