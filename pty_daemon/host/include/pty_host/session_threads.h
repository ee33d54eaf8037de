// The threads of one session: the listener (accepts session-socket clients), the output broadcast
// (reads the terminal, answers terminal queries, keeps the Scrollback and feeds every client), and per
// client a writer (replay, then live frames) and an input reader (writer prelude, lease fence, input
// gate, then the terminal's input).
#pragma once

#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <string>

#include "pty_host/session.h"

namespace vorlane::pty {

struct SessionThreadContext {
  std::string session_id;
  std::string daemon_boot_id;
  std::uint64_t session_generation = 0;
  std::shared_ptr<platform::LocalServer> listener;
  std::shared_ptr<PtyInputWriter> pty_writer;
  std::shared_ptr<std::mutex> quorin_writer;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::shared_ptr<SessionOutput> output;
  std::shared_ptr<WriterAuthority> writer_authority;
  std::shared_ptr<SessionCounters> counters;
  std::shared_ptr<PtyLogShadowSlot> pty_log_shadow;
  bool auto_answer = false;
  std::shared_ptr<SessionTraceState> trace_hub;  // with trace capture only
};

// Starts the broadcast thread, then the listener thread. `listener_done` becomes ready when the listener
// thread has ended and let go of its socket. Fails with "failed to spawn thread for session {id}: {error}"
// when either cannot start; a broadcast thread already started then ends at the stop flag, which is set.
std::expected<void, std::string> start_session_threads(SessionThreadContext context,
                                                       std::unique_ptr<quorin_pty::PtyReader> reader,
                                                       std::promise<void> listener_done);

// IME_SWITCH_ENABLED: set once at start-up.
bool ime_switch_enabled();
void set_ime_switch_enabled(bool on);
// The keyboard-layout switch: not available on this platform; says so once per process.
void switch_keyboard_to_us_english();

}  // namespace vorlane::pty
