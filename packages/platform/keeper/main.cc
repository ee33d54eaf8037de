// vorlane-pty-keeper LINK_FD FIRST_PID
// vorlane-pty-keeper LINK_FD --program TERMINAL_FD GATE_FD ERROR_FD IN_FD OUT_FD ERR_FD SESSION FOLDER PATH
//                    [ARG...]
// Keeps one process tree (a terminal session's, an index pass's) for the daemon that started it (see
// vorlane/platform/kept_process_tree.h and process_keeper.h); in the second form it starts the tree's first
// process itself, with the keeper's environment. Started by the daemon only; it ends the tree and itself when
// the daemon lets go of the link or dies.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "process_keeper.h"

namespace {

// A descriptor argument: a number >= -1 (-1 is none). Returns false when it is not one.
bool parse_fd(const char* text, int& out) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || value < -1 || value > 65535) return false;
  out = static_cast<int>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int link = -1;
  if (argc < 3 || !parse_fd(argv[1], link) || link < 0) return 2;
  if (std::strcmp(argv[2], vorlane::platform::internal::kKeeperProgramMode) == 0) {
    vorlane::platform::KeptProgram program;
    if (argc < 12 || !parse_fd(argv[3], program.terminal) || !parse_fd(argv[4], program.gate) ||
        !parse_fd(argv[5], program.error_pipe) || !parse_fd(argv[6], program.streams[0]) ||
        !parse_fd(argv[7], program.streams[1]) || !parse_fd(argv[8], program.streams[2]))
      return 2;
    if (std::strcmp(argv[9], "1") != 0 && std::strcmp(argv[9], "0") != 0) return 2;
    program.own_session = argv[9][0] == '1';
    program.folder = argv[10][0] != '\0' ? argv[10] : nullptr;
    program.path = argv[11];
    program.argv = argv + 12;
    program.envp = environ;
    vorlane::platform::internal::start_and_keep(link, program);
  }
  if (argc != 3) return 2;
  char* end = nullptr;
  const long first = std::strtol(argv[2], &end, 10);
  if (*end != '\0' || first <= 0) return 2;
  vorlane::platform::internal::run_keeper(link, static_cast<int>(first));
}
