// vorlane-pty-keeper LINK_FD FIRST_PID: keeps one session's process tree for the daemon that started it
// (see vorlane/platform/kept_process_tree.h). Started by the daemon only; it ends the tree and itself when
// the daemon lets go of the link or dies.
#include <cstdlib>

#include "process_keeper.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  char* end = nullptr;
  const long link = std::strtol(argv[1], &end, 10);
  if (*end != '\0' || link < 0) return 2;
  const long first = std::strtol(argv[2], &end, 10);
  if (*end != '\0' || first <= 0) return 2;
  vorlane::platform::internal::run_keeper(static_cast<int>(link), static_cast<int>(first));
}
