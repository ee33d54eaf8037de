#include "process_keeper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

namespace vorlane::platform::internal {
namespace {

// While a tree is being ended, its children are looked for and killed again this often.
constexpr int kSweepMs = 5;
// Without a SIGCHLD descriptor, exits are looked for this often.
constexpr int kExitPollMs = 100;

// Appends the decimal form of `value` (>= 0) at `out`; returns the end.
char* put_decimal(char* out, int value) {
  char digits[12];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (n > 0) *out++ = digits[--n];
  return out;
}

// SIGKILL to every child of this process, as /proc/self/task/<pid>/children lists them (a single-threaded
// process's children all hang off its one task). Children are never reaped meanwhile, so a listed pid is
// still ours. Returns false when the list cannot be read.
bool kill_children() {
  char path[64] = "/proc/self/task/";
  char* end = put_decimal(path + 16, static_cast<int>(::getpid()));
  const char suffix[] = "/children";
  for (char c : suffix) *end++ = c;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  int pid = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] >= '0' && buf[i] <= '9') {
        pid = pid * 10 + (buf[i] - '0');
      } else {
        if (pid > 0) ::kill(pid, SIGKILL);
        pid = 0;
      }
    }
  }
  if (pid > 0) ::kill(pid, SIGKILL);
  ::close(fd);
  return true;
}

// Reaps every exited child and reports the first process's end once. Returns whether children are left.
bool reap_children(int link, int first_pid, bool& first_reported) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG) < 0) {
      if (errno == EINTR) continue;
      return errno != ECHILD;
    }
    if (info.si_pid == 0) return true;
    if (info.si_pid == first_pid && !first_reported) {
      first_reported = true;
      send_keeper_record(link, {kRecordFirstExit, info.si_code, info.si_status});
    }
  }
}

}  // namespace

bool send_keeper_record(int link, KeeperRecord record) {
  while (::send(link, &record, sizeof(record), MSG_NOSIGNAL) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool send_keeper_command(int link, char command) {
  while (::send(link, &command, 1, MSG_NOSIGNAL) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

void run_keeper(int link, int first_pid) {
  // Orphans of the tree are re-parented here (the setting survives exec; set again for a keeper started
  // some other way).
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  ::prctl(PR_SET_NAME, kKeeperProgramName, 0, 0, 0);  // a forked keeper is named as the program is
  // Nothing inherited decides how the keeper takes signals: an ignored SIGCHLD would reap the tree
  // unseen, and a forked keeper must not run its parent's handlers. A terminal's hang-up, interrupt and
  // quit keys are ignored; every other signal that would end the keeper and can be caught is taken on
  // the signal descriptor instead and ends the tree first, then the keeper. Stop and continue signals keep
  // their default (the daemon continues a stopped keeper when it needs it).
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigset_t taken;
  sigfillset(&taken);
  for (int sig : kIgnoredSignals) {
    ::sigaction(sig, &ign, nullptr);
    sigdelset(&taken, sig);
  }
  for (int sig : {SIGKILL, SIGSTOP, SIGCONT, SIGTSTP, SIGTTIN, SIGTTOU, SIGURG, SIGWINCH})
    sigdelset(&taken, sig);
  ::sigprocmask(SIG_BLOCK, &taken, nullptr);
  const int signals = ::signalfd(-1, &taken, SFD_CLOEXEC | SFD_NONBLOCK);

  bool first_reported = false;
  bool terminating = false;  // a terminate command is being carried out
  bool closing = false;      // the link is gone or a signal asked the keeper to end: end the tree, then exit
  const auto close = [&closing] {
    closing = true;
    kill_children();
  };
  for (;;) {
    const bool children_left = reap_children(link, first_pid, first_reported);
    if (terminating || closing) {
      if (!children_left) {
        // Told before the keeper goes (on a signal; a closed link takes nothing): the tree was ended.
        send_keeper_record(link, {kRecordTreeEmpty, 0, 0});
        if (closing) ::_exit(0);
        terminating = false;
      } else {
        kill_children();
      }
    }
    int timeout = terminating || closing ? kSweepMs : -1;
    if (signals < 0 && timeout < 0) timeout = kExitPollMs;
    pollfd fds[2] = {{signals, POLLIN, 0}, {link, POLLIN, 0}};
    const int count = ::poll(fds, closing ? 1 : 2, timeout);
    if (count < 0) continue;
    if (signals >= 0 && (fds[0].revents & POLLIN) != 0) {
      signalfd_siginfo taken_now[8];
      ssize_t n = 0;
      while ((n = ::read(signals, taken_now, sizeof(taken_now))) > 0) {
        for (std::size_t i = 0; i < static_cast<std::size_t>(n) / sizeof(taken_now[0]); ++i) {
          if (taken_now[i].ssi_signo != SIGCHLD && !closing) close();
        }
      }
    }
    if (closing || fds[1].revents == 0) continue;
    char command = 0;
    const ssize_t n = ::recv(link, &command, 1, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      close();
      continue;
    }
    if (command == kCommandKillFirst) {
      // Once reaped its pid may belong to someone else: only a running (or unreaped) first process.
      if (!first_reported) ::kill(first_pid, SIGKILL);
    } else if (command == kCommandTerminate) {
      terminating = true;
      kill_children();
    }
  }
}

void run_kept_program(const KeptProgram& program) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  // Standard streams are made on 0-2 below: the gate and the error pipe must not sit there, and the
  // program must not inherit them. The streams given are moved off those numbers too, so that placing one
  // never overwrites another; the copies close at the exec.
  int gate = program.gate;
  int error_pipe = program.error_pipe;
  int streams[3] = {program.streams[0], program.streams[1], program.streams[2]};
  for (int* fd : {&gate, &error_pipe, &streams[0], &streams[1], &streams[2]}) {
    if (*fd < 0) continue;
    if (*fd < 3) {
      *fd = ::fcntl(*fd, F_DUPFD_CLOEXEC, 3);
    } else {
      ::fcntl(*fd, F_SETFD, FD_CLOEXEC);
    }
  }
  const auto fail = [error_pipe](int err, int status) {
    if (error_pipe >= 0) [[maybe_unused]]
      ssize_t n = ::write(error_pipe, &err, sizeof(err));
    ::_exit(status);
  };
  const int terminal = program.terminal;
  if (terminal >= 0) {
    if (::setsid() < 0 || ::ioctl(terminal, TIOCSCTTY, 0) < 0) fail(errno, kProgramFailedStatus);
    for (int target = 0; target < 3; ++target) {
      if (terminal != target) ::dup2(terminal, target);
    }
    if (terminal > 2) ::close(terminal);
  } else {
    if (program.own_session && ::setsid() < 0) fail(errno, kProgramFailedStatus);
    for (int target = 0; target < 3; ++target) {
      if (streams[target] >= 0 && ::dup2(streams[target], target) < 0) fail(errno, kProgramFailedStatus);
    }
  }
  if (program.folder != nullptr) [[maybe_unused]]
    int ignored = ::chdir(program.folder);
  if (gate >= 0) {
    if (::send(gate, &kProgramReady, 1, MSG_NOSIGNAL) != 1) ::_exit(kProgramAbortedStatus);
    char byte = 0;
    ssize_t n = 0;
    do {
      n = ::read(gate, &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) ::_exit(kProgramAbortedStatus);  // the starter gave up on this process
  }
  ::execve(program.path, program.argv, program.envp);
  fail(errno, kProgramFailedStatus);
  ::_exit(kProgramFailedStatus);
}

void start_and_keep(int link, const KeptProgram& program) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(link);
    run_kept_program(program);
  }
  if (pid < 0) {
    send_keeper_record(link, {kRecordStartFailed, errno, 0});
    ::_exit(1);
  }
  send_keeper_record(link, {kRecordFirstPid, pid, 0});
  for (int fd : {program.terminal, program.gate, program.error_pipe, program.streams[0], program.streams[1],
                 program.streams[2]}) {
    if (fd >= 0) ::close(fd);
  }
  run_keeper(link, pid);
}

}  // namespace vorlane::platform::internal
