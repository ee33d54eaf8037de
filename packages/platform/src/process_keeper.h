// The keeper's half of a process tree (the daemon's half is KeptProcessTree, which spells out the link).
// System calls only: it runs in the keeper program and, without one, in a child forked from a threaded
// process.
#pragma once

#include <cstdint>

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

inline constexpr char kCommandKillFirst = 'K';  // SIGKILL to the first process
inline constexpr char kCommandTerminate = 'T';  // SIGKILL to the whole tree, then kRecordTreeEmpty

// The program the daemon starts as keeper (looked for beside the running program): arguments LINK_FD and
// FIRST_PID.
inline constexpr const char* kKeeperProgramName = "vorlane-pty-keeper";

bool send_keeper_record(int link, KeeperRecord record);
bool send_keeper_command(int link, char command);

// Keeps the tree under this process (a child subreaper) whose first process is `first_pid`, serving the
// commands read from `link`, until `link` reads end of file; then kills the whole tree, reaps it and ends
// the process.
[[noreturn]] void run_keeper(int link, int first_pid);

}  // namespace vorlane::platform::internal
