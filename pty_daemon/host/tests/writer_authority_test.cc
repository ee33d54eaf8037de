#include "pty_host/writer_authority.h"

#include <gtest/gtest.h>

#include <limits>

namespace vorlane::pty {
namespace {

constexpr std::uint64_t kNow = 1'700'000'000'000;

TEST(WriterAuthority, AcquireAFreshLease) {
  WriterState s;
  EXPECT_FALSE(acquire_writer(s, "a", 0, std::nullopt, kNow));
  EXPECT_EQ(s.lease_epoch, 1u);
  EXPECT_EQ(s.owner_id, "a");
  EXPECT_EQ(s.lease_until_ms, kNow + 30000);
  EXPECT_EQ(s.live_owner(kNow), "a");
}

TEST(WriterAuthority, LeaseLengthIsClamped) {
  EXPECT_EQ(writer_lease_length(1), 5000u);
  EXPECT_EQ(writer_lease_length(3600000), 60000u);
  EXPECT_EQ(writer_lease_length(std::nullopt), 30000u);
  EXPECT_EQ(writer_lease_length(12345), 12345u);
}

TEST(WriterAuthority, AcquireRules) {
  WriterState s;
  ASSERT_FALSE(acquire_writer(s, "a", 0, std::nullopt, kNow));
  EXPECT_EQ(acquire_writer(s, "b", 1, std::nullopt, kNow + 1), "writer lease owned by another controller");
  EXPECT_EQ(acquire_writer(s, "a", 0, std::nullopt, kNow + 1), "writer epoch conflict");
  // The holder extends its lease and keeps the epoch.
  EXPECT_FALSE(acquire_writer(s, "a", 1, 60000, kNow + 10));
  EXPECT_EQ(s.lease_epoch, 1u);
  EXPECT_EQ(s.lease_until_ms, kNow + 10 + 60000);
  // Once expired, another controller with the current epoch takes it and the epoch grows.
  EXPECT_FALSE(acquire_writer(s, "b", 1, std::nullopt, kNow + 70000));
  EXPECT_EQ(s.lease_epoch, 2u);
  EXPECT_EQ(s.owner_id, "b");
  EXPECT_EQ(acquire_writer(s, "a", 1, std::nullopt, kNow + 200000), "writer epoch conflict");
}

TEST(WriterAuthority, OwnerIdRule) {
  WriterState s;
  EXPECT_EQ(acquire_writer(s, std::string(129, 'x'), 0, std::nullopt, kNow), "invalid writer owner id");
  EXPECT_EQ(acquire_writer(s, "a\tb", 0, std::nullopt, kNow), "invalid writer owner id");
  EXPECT_EQ(acquire_writer(s, "   ", 0, std::nullopt, kNow), "invalid writer owner id");
  EXPECT_FALSE(acquire_writer(s, " a ", 0, std::nullopt, kNow));
  EXPECT_EQ(s.owner_id, " a ");
}

TEST(WriterAuthority, RenewReleaseTransfer) {
  WriterState s;
  ASSERT_FALSE(acquire_writer(s, "a", 0, std::nullopt, kNow));
  EXPECT_EQ(renew_writer(s, "a", 0, std::nullopt, kNow), "writer authority no longer current");
  EXPECT_FALSE(renew_writer(s, "a", 1, 5000, kNow + 100));
  EXPECT_EQ(s.lease_until_ms, kNow + 5100);
  EXPECT_EQ(transfer_writer_lease(s, "a", 1, "a", std::nullopt, kNow), "invalid next writer owner id");
  EXPECT_FALSE(transfer_writer_lease(s, "a", 1, "b", std::nullopt, kNow + 200));
  EXPECT_EQ(s.owner_id, "b");
  EXPECT_EQ(s.lease_epoch, 2u);
  EXPECT_EQ(s.lease_until_ms, kNow + 30200);
  EXPECT_EQ(release_writer(s, "a", 2), "writer authority no longer current");
  EXPECT_FALSE(release_writer(s, "b", 2));
  EXPECT_EQ(s.lease_epoch, 3u);
  EXPECT_FALSE(s.owner_id);
  EXPECT_EQ(s.lease_until_ms, 0u);
  // After expiry a renewal is refused; the owner must acquire again.
  ASSERT_FALSE(acquire_writer(s, "c", 3, std::nullopt, kNow));
  EXPECT_EQ(renew_writer(s, "c", 4, std::nullopt, kNow + 40000), "writer authority no longer current");
  // An expired lease can still be released by its recorded owner.
  EXPECT_FALSE(release_writer(s, "c", 4));
}

TEST(WriterAuthority, AdoptRules) {
  WriterState s;
  EXPECT_EQ(adopt_writer_authority(s, "up", 0, 0, std::nullopt, kNow), "writer authority epoch conflict");
  ASSERT_FALSE(adopt_writer_authority(s, "up", 0, 5, std::nullopt, kNow));
  EXPECT_EQ(s.lease_epoch, 1u);
  EXPECT_EQ(s.authority_epoch, 5u);
  EXPECT_EQ(adopt_writer_authority(s, "up", 1, 4, std::nullopt, kNow), "upstream writer epoch is stale");
  EXPECT_EQ(adopt_writer_authority(s, "other", 1, 5, std::nullopt, kNow), "upstream writer epoch is stale");
  // Same authority while live: a renewal, the epoch stays.
  EXPECT_FALSE(adopt_writer_authority(s, "up", 1, 5, 60000, kNow + 1));
  EXPECT_EQ(s.lease_epoch, 1u);
  EXPECT_EQ(s.lease_until_ms, kNow + 60001);
  EXPECT_FALSE(adopt_writer_authority(s, "up2", 1, 6, std::nullopt, kNow + 2));
  EXPECT_EQ(s.lease_epoch, 2u);
  EXPECT_EQ(s.owner_id, "up2");
}

TEST(WriterAuthority, EpochExhaustionChangesNothing) {
  WriterState s;
  s.lease_epoch = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(acquire_writer(s, "a", s.lease_epoch, std::nullopt, kNow), "writer epoch exhausted");
  EXPECT_FALSE(s.owner_id);
}

TEST(WriterAuthority, FenceNeedsLiveLeaseOwnerAndEpoch) {
  WriterAuthority authority;
  {
    auto locked = authority.lock();
    ASSERT_FALSE(acquire_writer(locked.state, "a", 0, std::nullopt, kNow));
  }
  EXPECT_TRUE(authority.holds({"a", 1}, kNow + 1));
  EXPECT_FALSE(authority.holds({"a", 0}, kNow + 1));
  EXPECT_FALSE(authority.holds({"b", 1}, kNow + 1));
  EXPECT_FALSE(authority.holds({"a", 1}, kNow + 30000));
}

}  // namespace
}  // namespace vorlane::pty
