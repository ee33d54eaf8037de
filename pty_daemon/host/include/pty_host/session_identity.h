// Identity of sessions: session ids, the daemon boot id, session generations, and the set of ids whose
// creation is under way.
//
// Session id (made here when a request brings none): "<t>-<h>-<n>", t = Unix ms modulo 10^8 as 8 digits,
// h = the first 12 characters of the project hash, n = a process-wide counter modulo 10^4 as 4 digits;
// without a hash "oxel-<t>-<n>". Accepted ids (made or given) are 1..128 bytes of A-Z a-z 0-9 . _ -,
// not starting with "." and without "..": they become socket and file names.
//
// Boot id: 36 characters, version-4 UUID layout, computed once per process at first use from the clock,
// the pid and a random SipHash-1-3 key. Generations count from 1 and skip 0 after a wrap.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vorlane::pty {

inline constexpr std::size_t kMaxSessionIdBytes = 128;

std::uint64_t unix_time_ms();
std::uint64_t unix_time_s();

bool valid_session_id(std::string_view id);

// With `now_ms` given the clock is not read (for tests).
std::string make_session_id(const std::optional<std::string>& project_hash,
                            std::optional<std::uint64_t> now_ms = std::nullopt);

// Computed on the first call (once, also under concurrent first calls).
const std::string& daemon_boot_id();
// The layout rule, from 16 hash bytes (exposed for tests).
std::string format_boot_id(std::uint64_t s1, std::uint64_t s2);

std::uint64_t next_session_generation();

// PENDING_SESSION_CREATIONS with its guard.
class PendingCreationGuard {
 public:
  PendingCreationGuard(PendingCreationGuard&& other) noexcept;
  PendingCreationGuard& operator=(PendingCreationGuard&&) = delete;
  ~PendingCreationGuard();

 private:
  friend std::expected<PendingCreationGuard, std::string> begin_pending_creation(std::string_view id);
  explicit PendingCreationGuard(std::string id) : id_(std::move(id)) {}
  std::optional<std::string> id_;
};

// Fails with "PTY session creation already in progress: {id}".
std::expected<PendingCreationGuard, std::string> begin_pending_creation(std::string_view id);
bool creation_pending(std::string_view id);

}  // namespace vorlane::pty
