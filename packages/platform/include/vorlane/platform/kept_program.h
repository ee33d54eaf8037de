// A program to start as the first process of a kept tree (see kept_process_tree.h), and how it is set up
// before its exec. Plain data, so that the keeper program can use it too.
//
// Set-up, in this order: every signal disposition back to the default and an empty signal mask; with a
// `terminal`, a session of its own with that terminal as controlling terminal and as descriptors 0-2 (and
// nothing else open there); without one, a session of its own when `own_session` asks for it, and each
// of `streams` given placed on its descriptor 0, 1 or 2 (and not left open elsewhere); the working folder
// `folder` when given (a folder that cannot be entered is left as it is); with a `gate`, the byte
// kProgramReady is sent on the gate, then one byte is awaited before the exec (end of file instead ends the
// process with kProgramAbortedStatus). A failed set-up or exec writes its errno (an int) to `error_pipe` and
// ends with kProgramFailedStatus; `gate` and `error_pipe` are closed by a successful exec, so end of file on
// the error pipe means the program runs.
#pragma once

namespace vorlane::platform {

struct KeptProgram {
  const char* path = nullptr;     // the file to execute
  char* const* argv = nullptr;    // null-terminated
  char* const* envp = nullptr;    // null-terminated
  const char* folder = nullptr;   // nullptr: the folder is inherited
  int terminal = -1;              // -1: no terminal set-up
  int streams[3] = {-1, -1, -1};  // without a terminal: what goes on 0, 1 and 2 (-1: left as it is)
  bool own_session = false;       // without a terminal: a session of its own
  int gate = -1;                  // a stream socket, or -1: exec without waiting
  int error_pipe = -1;            // -1: failures are not reported
};

inline constexpr char kProgramReady = 'R';
inline constexpr int kProgramFailedStatus = 127;
inline constexpr int kProgramAbortedStatus = 1;

}  // namespace vorlane::platform
