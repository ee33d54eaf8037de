// Helpers of the traced-session tests: a daemon with its own data folder (and so its own trace
// database), the capture request, the observer stream's frames, reads and writes of the database from
// outside the daemon, and attributed writes.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_harness.h"

namespace vorlane::pty::e2e {

// A trace capture request with the failure policy "required" or "best_effort".
std::string capture_json(std::string_view policy, std::string_view confidence = "exact");

// The request line that creates session `id` (running /bin/sh) with a trace under the failure policy
// `policy`; `members` adds request members, each led by a comma.
std::string traced_session_json(std::string_view id, std::string_view policy, std::string_view members = {});

// Creates a traced session as above with `observer` as its initial observer and returns the reply line;
// the observer's frames follow it on the same connection.
std::string create_observed_session(SocketClient& observer, std::string_view id, std::string_view policy,
                                    std::string_view members = {});
// Whether `reply` says the session was created with its initial observer ready (the reply is shown
// when not).
testing::AssertionResult observer_ready(std::string_view reply);

struct Frame {
  int kind = 0;
  std::string status;
  std::size_t payload = 0;
};

// Splits the observer stream into frames (whole frames only).
std::vector<Frame> parse_frames(std::string_view bytes);
// The bytes of `stream` taken by whole observer frames, from its start.
std::size_t whole_frame_bytes(std::string_view stream);
// The frames an observer client received after its reply line.
std::vector<Frame> observer_frames(SocketClient& observer);

// The first column of every row of `sql`, read-only.
std::vector<std::string> query(const std::filesystem::path& db, const std::string& sql);
// Runs `sql` on its own connection (waiting up to 10 s for the database); false on an error.
bool execute(const std::filesystem::path& db, const std::string& sql);

std::string file_bytes(const std::filesystem::path& path);
std::string base64(std::string_view in);

// Recomputes every batch digest and chain root of the database from its rows (outside the C++ code).
bool chain_verifies(const std::filesystem::path& db);

class TracedDaemon {
 public:
  explicit TracedDaemon(std::map<std::string, std::string> env = {});
  Daemon& daemon() { return *daemon_; }
  std::filesystem::path db() const;
  // The data folder (XDG_DATA_HOME) that holds the database: another daemon given it shares the file.
  const std::filesystem::path& data_dir() const { return data_.path(); }

 private:
  TempDir data_;
  std::unique_ptr<Daemon> daemon_;
};

// Acquires the writer lease of session `id` for "w" and attaches a writing client.
std::unique_ptr<SocketClient> writer_for(Daemon& daemon, SocketClient& ctl, const std::string& id);

extern const std::string kEvidence;

// The request line of an attributed write by "w" at lease epoch 1.
std::string attributed_write_json(std::string_view session_id, std::string_view boot,
                                  std::string_view generation, std::string_view action_id,
                                  std::string_view input);

// A created session's reply with the identity an attributed write names.
struct Created {
  std::string reply;
  std::string boot;
  std::string generation;
};

Created created_from(std::string reply);
// Whether a created session's trace started ("active"); the reply is the failure's message.
testing::AssertionResult trace_active(const Created& created);
// A session running /bin/sh traced under the failure policy `policy`.
Created create_traced(SocketClient& ctl, std::string_view id, std::string_view policy);
// A session without a trace, running /bin/sh.
Created create_untraced(SocketClient& ctl, std::string_view id);

// Short comment lines, which the input gate lets through: far more than a terminal takes unread.
std::string unread_input();

// The trace capture state list-sessions shows for session `id` ("" when not listed).
std::string trace_state_of(SocketClient& ctl, std::string_view id);

// Acquires session `id`'s writer lease for "w" at epoch 1.
bool acquire_writer(SocketClient& ctl, std::string_view id);

// Holds the database's write lock from another process's point of view (its own connection) for `hold`.
class OutsideLock {
 public:
  OutsideLock(const std::filesystem::path& db, std::chrono::milliseconds hold);
  ~OutsideLock() { thread_.join(); }
  bool held() const { return held_.load(); }
  bool done() const { return done_.load(); }

 private:
  std::atomic<bool> held_{false};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Another process takes the trace's lease away: the worker's next store call fails for good.
bool revoke_lease(const std::filesystem::path& db);

}  // namespace vorlane::pty::e2e
