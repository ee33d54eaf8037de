// The vorlane-pty-daemon program: command line, start-up, the control socket's accept loop, one thread
// per control connection, the shutdown watcher and the reaper.
//
// Control socket: the pipe "vorlane-daemon-control-{app}-{pid}" as a local socket (see the platform's
// pipe-name rule). One JSON request per line, one JSON reply line each; a line may be at most 4 MiB, and
// the partly read lines of every connection together at most 64 MiB (past either bound the connection gets
// the long-line error and is closed). At most kMaxControlConnections connections are served at once: past
// the bound a new one takes the place of another, chosen by what the connections do, then by who holds
// the most of them (see control_slots.h), or, when none may go, gets the "Too many connections: ..." error
// and is closed.
#pragma once

#include <cstddef>

namespace vorlane::pty {

inline constexpr std::size_t kMaxControlLineBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxControlConnections = 256;

// Returns the process exit status; `main` ends the process with it.
int pty_daemon_main(int argc, char** argv);

// The usage text printed by "--help" (with its line feeds).
extern const char* const kUsageText;

}  // namespace vorlane::pty
