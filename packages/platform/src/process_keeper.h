// The keeper's half of a process tree (the daemon's half is KeptProcessTree, which spells out the link).
// System calls only: it runs in the keeper program and, without one, in a child forked from a threaded
// process.
#pragma once

#include <signal.h>

#include <cstdint>

#include "vorlane/platform/kept_program.h"

namespace vorlane::platform::internal {

// One record from the keeper: `kind` and two numbers, sent as one packet.
struct KeeperRecord {
  std::int32_t kind = 0;
  std::int32_t a = 0;
  std::int32_t b = 0;
};

inline constexpr std::int32_t kRecordFirstPid = 'P';     // a = the first process's pid
inline constexpr std::int32_t kRecordStartFailed = 'E';  // a = errno of the failed fork
inline constexpr std::int32_t kRecordFirstExit = 'X';    // a = si_code, b = si_status of the first process
inline constexpr std::int32_t kRecordTreeEmpty = 'D';    // the tree is empty after a terminate command

// Signals the keeper ignores (a terminal's keys and hang-up never end a session's tree).
inline constexpr int kIgnoredSignals[] = {SIGHUP, SIGINT, SIGQUIT};

inline constexpr char kCommandKillFirst = 'K';  // SIGKILL to the first process
inline constexpr char kCommandTerminate = 'T';  // SIGKILL to the whole tree, then kRecordTreeEmpty

// The program the daemon starts as keeper (looked for beside the running program). Its arguments:
//   LINK_FD FIRST_PID          keep the tree of the already started first process FIRST_PID;
//   LINK_FD --program TERMINAL_FD GATE_FD ERROR_FD IN_FD OUT_FD ERR_FD SESSION FOLDER PATH [ARG...]
//                              start the first process itself: PATH with arguments ARG... and the keeper's
//                              own environment, set up as KeptProgram describes (a descriptor -1 is none,
//                              IN_FD OUT_FD ERR_FD are its streams, SESSION "1" asks for a session of its
//                              own and "0" not, an empty FOLDER leaves the folder as it is), then keep its
//                              tree.
inline constexpr const char* kKeeperProgramName = "vorlane-pty-keeper";
inline constexpr const char* kKeeperProgramMode = "--program";

bool send_keeper_record(int link, KeeperRecord record);
bool send_keeper_command(int link, char command);

// Keeps the tree under this process (a child subreaper) whose first process is `first_pid`, serving the
// commands read from `link`, until `link` reads end of file or a terminating signal arrives; then kills
// the whole tree, reaps it (reporting the first process's end) and ends the process. SIGHUP, SIGINT and
// SIGQUIT are ignored.
[[noreturn]] void run_keeper(int link, int first_pid);

// Sets up this process as `program` describes and executes it; never returns.
[[noreturn]] void run_kept_program(const KeptProgram& program);

// Forks the first process running `program`, reports its pid (or the failed fork) on `link`, closes the
// program's descriptors and keeps the tree as run_keeper does.
[[noreturn]] void start_and_keep(int link, const KeptProgram& program);

}  // namespace vorlane::platform::internal
