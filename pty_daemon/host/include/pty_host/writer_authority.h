// Writer authority: the single-writer lease of one session.
//
// State (behind the authority's own mutex): owner_id, authority_owner_id (owner named by the last adopted
// upstream authority), lease_epoch (grows by one whenever the owner changes), lease_until_ms (0 after a
// release), authority_epoch. A lease is live while now < lease_until_ms (Unix milliseconds). A lease
// length is clamped to 5000..60000 ms, 30000 when not given. Epochs step by one; 2^64-1 cannot step
// ("writer epoch exhausted"). The operations below take the locked state; a refused operation changes
// nothing and returns its error text.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vorlane::pty {

struct WriterState {
  std::optional<std::string> owner_id;
  std::optional<std::string> authority_owner_id;
  std::uint64_t lease_epoch = 0;
  std::uint64_t lease_until_ms = 0;
  std::uint64_t authority_epoch = 0;

  bool live(std::uint64_t now_ms) const { return now_ms < lease_until_ms; }
  // The owner shown to clients: present only while the lease is live.
  std::optional<std::string> live_owner(std::uint64_t now_ms) const;
};

// What a session-pipe connection claims after an accepted writer prelude.
struct WriterClaims {
  std::string owner_id;
  std::uint64_t lease_epoch = 0;
};

using WriterError = std::optional<std::string_view>;  // nothing = done

inline constexpr std::uint64_t kDefaultLeaseMs = 30000;
inline constexpr std::uint64_t kMinLeaseMs = 5000;
inline constexpr std::uint64_t kMaxLeaseMs = 60000;

std::uint64_t writer_lease_length(std::optional<std::uint64_t> lease_ms);
// Trimmed id 1..128 bytes; no control character (below U+0020 or U+007F..U+009F) anywhere.
bool valid_owner_id(std::string_view id);

WriterError acquire_writer(WriterState& s, std::string_view owner_id, std::uint64_t expected_epoch,
                           std::optional<std::uint64_t> lease_ms, std::uint64_t now_ms);
// The owner id rule is checked by the caller ("invalid writer authority owner").
WriterError adopt_writer_authority(WriterState& s, std::string_view owner_id,
                                   std::uint64_t expected_local_epoch, std::uint64_t authority_epoch,
                                   std::optional<std::uint64_t> lease_ms, std::uint64_t now_ms);
WriterError renew_writer(WriterState& s, std::string_view owner_id, std::uint64_t lease_epoch,
                         std::optional<std::uint64_t> lease_ms, std::uint64_t now_ms);
WriterError release_writer(WriterState& s, std::string_view owner_id, std::uint64_t lease_epoch);
WriterError transfer_writer_lease(WriterState& s, std::string_view owner_id, std::uint64_t lease_epoch,
                                  std::string_view next_owner_id, std::optional<std::uint64_t> lease_ms,
                                  std::uint64_t now_ms);
// The fence for one chunk of input.
bool claims_hold_writer_authority(const WriterState& s, const WriterClaims& claims, std::uint64_t now_ms);

// How long an epoch change waits for the writes of the older epochs to land: past an attributed write's
// own limit on the terminal (2 s).
inline constexpr auto kEpochChangeWait = std::chrono::milliseconds(2500);

class WriterAuthority {
 public:
  struct Locked {
    std::unique_lock<std::mutex> lock;
    WriterState& state;
  };
  Locked lock() { return Locked{std::unique_lock<std::mutex>(mu_), state_}; }
  bool holds(const WriterClaims& claims, std::uint64_t now_ms);

  // One write admitted under an epoch of the lease, from its fence check until its last byte has
  // reached the terminal (or it stopped). The authority outlives it.
  class Write {
   public:
    Write(Write&& other) noexcept
        : authority_(std::exchange(other.authority_, nullptr)), epoch_(other.epoch_) {}
    Write& operator=(Write&&) = delete;
    Write(const Write&) = delete;
    ~Write();
    std::uint64_t epoch() const { return epoch_; }

   private:
    friend class WriterAuthority;
    Write(WriterAuthority* authority, std::uint64_t epoch) : authority_(authority), epoch_(epoch) {}
    WriterAuthority* authority_;
    std::uint64_t epoch_;
  };
  // A write for `claims`, when they hold the authority.
  std::optional<Write> begin_write(const WriterClaims& claims, std::uint64_t now_ms);
  // A write under the epoch the caller checked with the lock held.
  Write begin_write_locked(Locked& locked);
  // Whether the lease's epoch has moved past `epoch`: a write of that epoch is to stop. No lock needed.
  bool superseded(std::uint64_t epoch) const { return epoch_now_.load() != epoch; }
  // After the epoch was changed under `locked`: tells the older epochs' writes to stop and waits (the lock
  // given up meanwhile) until none is in flight, up to `limit`.
  void settle_older_writes(Locked& locked, std::chrono::milliseconds limit);

 private:
  void end_write(std::uint64_t epoch);

  std::mutex mu_;
  WriterState state_;
  std::map<std::uint64_t, std::size_t> writes_;  // writes in flight by epoch
  std::condition_variable writes_ended_;
  std::atomic<std::uint64_t> epoch_now_{0};  // the lease's epoch, as the last change settled it
};

}  // namespace vorlane::pty
