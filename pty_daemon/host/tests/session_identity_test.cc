#include "pty_host/session_identity.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace vorlane::pty {
namespace {

TEST(SessionIdentity, SessionIdRule) {
  EXPECT_TRUE(valid_session_id("oxel-00123456-0001"));
  EXPECT_TRUE(valid_session_id("a.b_c-D9"));
  EXPECT_TRUE(valid_session_id(std::string(128, 'a')));
  for (const std::string& bad :
       {std::string(""), std::string(129, 'a'), std::string("   \t"), std::string(".hidden"),
        std::string("a..b"), std::string("a/b"), std::string("../x"), std::string("a b"), std::string("a\nb"),
        std::string("\xC3\xA9")}) {
    EXPECT_FALSE(valid_session_id(bad)) << bad;
  }
}

TEST(SessionIdentity, MadeIdsFollowTheFormat) {
  const std::string plain = make_session_id(std::nullopt, 1'700'000'123'456);
  EXPECT_TRUE(std::regex_match(plain, std::regex("oxel-00123456-[0-9]{4}"))) << plain;
  const std::string hashed = make_session_id(std::string("abcdef0123456789"), 1'700'000'123'456);
  EXPECT_TRUE(std::regex_match(hashed, std::regex("00123456-abcdef012345-[0-9]{4}"))) << hashed;
  const std::string short_hash = make_session_id(std::string("ab12c"), 5);
  EXPECT_TRUE(std::regex_match(short_hash, std::regex("00000005-ab12c-[0-9]{4}"))) << short_hash;
  // Consecutive calls count up.
  const std::string a = make_session_id(std::nullopt, 0);
  const std::string b = make_session_id(std::nullopt, 0);
  EXPECT_EQ((std::stoi(a.substr(a.size() - 4)) + 1) % 10000, std::stoi(b.substr(b.size() - 4)));
}

TEST(SessionIdentity, BootIdIsAVersion4UuidAndStable) {
  const std::string& id = daemon_boot_id();
  EXPECT_TRUE(
      std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  EXPECT_EQ(&id, &daemon_boot_id());
  EXPECT_EQ(format_boot_id(0, 0), "00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(format_boot_id(~0ull, ~0ull), "ffffffff-ffff-4fff-bfff-ffffffffffff");
}

TEST(SessionIdentity, GenerationsAreUniqueAndNonZero) {
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 100; ++i) {
    const std::uint64_t g = next_session_generation();
    EXPECT_NE(g, 0u);
    EXPECT_TRUE(seen.insert(g).second);
  }
}

TEST(SessionIdentity, PendingCreationIsExclusiveAndReleasedOnEveryPath) {
  {
    auto first = begin_pending_creation("dup");
    ASSERT_TRUE(first);
    auto second = begin_pending_creation("dup");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "PTY session creation already in progress: dup");
    EXPECT_TRUE(creation_pending("dup"));
  }
  EXPECT_FALSE(creation_pending("dup"));
  EXPECT_TRUE(begin_pending_creation("dup"));
}

}  // namespace
}  // namespace vorlane::pty
