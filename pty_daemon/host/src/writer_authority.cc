#include "pty_host/writer_authority.h"

#include <algorithm>
#include <limits>

#include "pty_protocol/writer_prelude.h"

namespace vorlane::pty {
namespace {

constexpr std::uint64_t kMaxEpoch = std::numeric_limits<std::uint64_t>::max();

std::uint64_t lease_end(std::uint64_t now_ms, std::optional<std::uint64_t> lease_ms) {
  const std::uint64_t len = writer_lease_length(lease_ms);
  return now_ms > kMaxEpoch - len ? kMaxEpoch : now_ms + len;
}

bool owner_is(const WriterState& s, std::string_view owner_id) {
  return s.owner_id && *s.owner_id == owner_id;
}

}  // namespace

std::optional<std::string> WriterState::live_owner(std::uint64_t now_ms) const {
  if (live(now_ms) && owner_id) return owner_id;
  return std::nullopt;
}

std::uint64_t writer_lease_length(std::optional<std::uint64_t> lease_ms) {
  if (!lease_ms) return kDefaultLeaseMs;
  return std::clamp(*lease_ms, kMinLeaseMs, kMaxLeaseMs);
}

bool valid_owner_id(std::string_view id) {
  return is_valid_owner_id(id);
}

WriterError acquire_writer(WriterState& s, std::string_view owner_id, std::uint64_t expected_epoch,
                           std::optional<std::uint64_t> lease_ms, std::uint64_t now_ms) {
  if (!valid_owner_id(owner_id)) return "invalid writer owner id";
  if (expected_epoch != s.lease_epoch) return "writer epoch conflict";
  if (!s.live(now_ms)) {
    if (expected_epoch == kMaxEpoch) return "writer epoch exhausted";
    s.lease_epoch = expected_epoch + 1;
    s.owner_id = std::string(owner_id);
    s.lease_until_ms = lease_end(now_ms, lease_ms);
    return std::nullopt;
  }
  if (!owner_is(s, owner_id)) return "writer lease owned by another controller";
  s.lease_until_ms = lease_end(now_ms, lease_ms);
  return std::nullopt;
}

WriterError adopt_writer_authority(WriterState& s, std::string_view owner_id,
                                   std::uint64_t expected_local_epoch, std::uint64_t authority_epoch,
                                   std::optional<std::uint64_t> lease_ms, std::uint64_t now_ms) {
  if (authority_epoch == 0 || expected_local_epoch != s.lease_epoch) return "writer authority epoch conflict";
  const bool same_authority =
      s.authority_owner_id && *s.authority_owner_id == owner_id && s.authority_epoch == authority_epoch;
  if (authority_epoch < s.authority_epoch || (authority_epoch == s.authority_epoch && !same_authority))
    return "upstream writer epoch is stale";
  if (s.live(now_ms) && owner_is(s, owner_id) && same_authority) {
    s.lease_until_ms = lease_end(now_ms, lease_ms);
    return std::nullopt;
  }
  if (expected_local_epoch == kMaxEpoch) return "writer epoch exhausted";
  s.lease_epoch = expected_local_epoch + 1;
  s.owner_id = std::string(owner_id);
  s.authority_owner_id = std::string(owner_id);
  s.authority_epoch = authority_epoch;
  s.lease_until_ms = lease_end(now_ms, lease_ms);
  return std::nullopt;
}

WriterError renew_writer(WriterState& s, std::string_view owner_id, std::uint64_t lease_epoch,
                         std::optional<std::uint64_t> lease_ms, std::uint64_t now_ms) {
  if (!s.live(now_ms) || lease_epoch != s.lease_epoch || !owner_is(s, owner_id))
    return "writer authority no longer current";
  s.lease_until_ms = lease_end(now_ms, lease_ms);
  return std::nullopt;
}

WriterError release_writer(WriterState& s, std::string_view owner_id, std::uint64_t lease_epoch) {
  if (lease_epoch != s.lease_epoch || !owner_is(s, owner_id)) return "writer authority no longer current";
  if (lease_epoch == kMaxEpoch) return "writer epoch exhausted";
  s.lease_epoch = lease_epoch + 1;
  s.owner_id.reset();
  s.lease_until_ms = 0;
  return std::nullopt;
}

WriterError transfer_writer_lease(WriterState& s, std::string_view owner_id, std::uint64_t lease_epoch,
                                  std::string_view next_owner_id, std::optional<std::uint64_t> lease_ms,
                                  std::uint64_t now_ms) {
  if (!valid_owner_id(next_owner_id) || next_owner_id == owner_id) return "invalid next writer owner id";
  if (!s.live(now_ms) || lease_epoch != s.lease_epoch || !owner_is(s, owner_id))
    return "writer authority no longer current";
  if (lease_epoch == kMaxEpoch) return "writer epoch exhausted";
  s.lease_epoch = lease_epoch + 1;
  s.owner_id = std::string(next_owner_id);
  s.lease_until_ms = lease_end(now_ms, lease_ms);
  return std::nullopt;
}

bool claims_hold_writer_authority(const WriterState& s, const WriterClaims& claims, std::uint64_t now_ms) {
  return s.live(now_ms) && claims.lease_epoch == s.lease_epoch && owner_is(s, claims.owner_id);
}

bool WriterAuthority::holds(const WriterClaims& claims, std::uint64_t now_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  return claims_hold_writer_authority(state_, claims, now_ms);
}

WriterAuthority::Write::~Write() {
  if (authority_) authority_->end_write(epoch_);
}

std::optional<WriterAuthority::Write> WriterAuthority::begin_write(const WriterClaims& claims,
                                                                   std::uint64_t now_ms) {
  Locked locked = lock();
  if (!claims_hold_writer_authority(state_, claims, now_ms)) return std::nullopt;
  return begin_write_locked(locked);
}

WriterAuthority::Write WriterAuthority::begin_write_locked(Locked& locked) {
  ++writes_[locked.state.lease_epoch];
  return Write(this, locked.state.lease_epoch);
}

void WriterAuthority::end_write(std::uint64_t epoch) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = writes_.find(epoch);
    if (it != writes_.end() && --it->second == 0) writes_.erase(it);
  }
  writes_ended_.notify_all();
}

void WriterAuthority::settle_older_writes(Locked& locked, std::chrono::milliseconds limit) {
  epoch_now_.store(locked.state.lease_epoch);
  writes_ended_.wait_for(locked.lock, limit, [&] {
    return writes_.empty() || writes_.begin()->first >= locked.state.lease_epoch;
  });
}

}  // namespace vorlane::pty
