// The mark a daemon puts on every process it starts, so that a later start of the same daemon finds them
// again whatever became of their parents (the daemon and the keepers killed at once, say): an environment
// entry naming the daemon's kind, its user, what it serves and the instance that started the process.
//
//   VORLANE_STARTED_BY=<kind>:<uid>:<identity>:<pid>:<start time>
//
// <identity> is the first 16 hex digits of SHA-256 of what the daemon serves (its application id and pipe
// folder, or its runtime folder); <pid> and <start time> (clock ticks after boot, as /proc gives it) name
// the instance, which tells a running one from a recycled process id. The mark is inherited as the
// environment is: a process that empties or rewrites its environment (`env -i`) drops it.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vorlane::platform {

struct InstanceMark {
  static constexpr std::string_view kVariable = "VORLANE_STARTED_BY";

  std::string kind;
  unsigned uid = 0;
  std::string identity;
  int pid = 0;
  unsigned long long start_time = 0;

  // The mark of this process, a daemon of `kind` (no ':' in it) serving `identity`.
  static std::optional<InstanceMark> of_this_process(std::string_view kind, std::string_view identity);
  // A mark from its value; nullopt when it is not one.
  static std::optional<InstanceMark> parse(std::string_view value);

  std::string value() const;
  // "VORLANE_STARTED_BY=<value>".
  std::string entry() const;
  // The same daemon (kind, user and identity), whatever the instance.
  bool same_daemon(const InstanceMark& other) const;
  bool same_instance(const InstanceMark& other) const;
  // Whether the instance still runs: its process exists with its start time and has not exited.
  bool instance_running() const;
};

// The mark process `pid` started with (from its environment); nullopt when it has none or it cannot be
// read (gone, or another user's).
std::optional<InstanceMark> mark_of_process(int pid);

// Makes `mark` this process's own: what it starts carries it, and a take-over of a lost keeper's tree
// (kept_process_tree.h) knows the tree's members by it. Call once, at start, before starting anything.
void set_own_instance_mark(const InstanceMark& mark);
// This process's own mark, once set.
std::optional<InstanceMark> own_instance_mark();

struct LeftProcesses {
  std::size_t ended = 0;       // processes sent SIGKILL
  std::size_t unkillable = 0;  // of those, the ones still there at the limit (waiting on a file system)
};

// Ends every process of this user that carries the mark of an earlier instance of the daemon `self`
// names (same kind, user and identity) that no longer runs. Spared: processes of an instance that still
// runs (this one included), of other daemons, identities or users, processes without the mark, and this
// process and its ancestors. The scan is repeated until it finds nothing new to end (an ended process may
// have started another meanwhile) or `limit` passes; then it waits, within `limit`, for those ended.
LeftProcesses end_left_processes(const InstanceMark& self, std::chrono::milliseconds limit);

}  // namespace vorlane::platform
