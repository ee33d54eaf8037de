#include "pty_host/scrollback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vorlane::pty {
namespace {

TEST(Scrollback, KeepsEverythingBelowTheLimit) {
  Scrollback sb(8);
  sb.append("abc");
  sb.append("def");
  EXPECT_EQ(sb.snapshot(), "abcdef");
}

TEST(Scrollback, DropsOldestBytesFirstAcrossTheRingEdge) {
  Scrollback sb(8);
  sb.append("abcdef");
  sb.append("ghij");  // 10 bytes: "ab" go
  EXPECT_EQ(sb.snapshot(), "cdefghij");
  sb.append("kl");
  EXPECT_EQ(sb.snapshot(), "efghijkl");
  EXPECT_EQ(sb.size(), 8u);
}

TEST(Scrollback, AnAppendLargerThanTheRingKeepsItsTail) {
  Scrollback sb(4);
  sb.append("xy");
  sb.append("0123456789");
  EXPECT_EQ(sb.snapshot(), "6789");
}

TEST(Scrollback, ReplaysExactlyTheLast262144BytesOf300000) {
  Scrollback sb;
  std::string all;
  for (int i = 0; i < 300000; ++i) all.push_back(static_cast<char>('a' + i % 26));
  for (std::size_t i = 0; i < all.size(); i += 4096) sb.append(std::string_view(all).substr(i, 4096));
  EXPECT_EQ(sb.snapshot(), all.substr(300000 - Scrollback::kCapacity));
}

// Appends of assorted sizes, against the plain rule "the last `capacity` bytes of everything appended",
// across the points where the storage grows, fills and wraps.
TEST(Scrollback, MatchesTheLastBytesOfEverythingAppendedWhileItGrows) {
  struct Case {
    std::size_t capacity;
    std::vector<std::size_t> appends;
  };
  const std::vector<Case> cases = {
      {Scrollback::kCapacity, {1, 4095, 1, 4096, 8191, 100000, 150000, 3, 262144, 7}},
      {Scrollback::kCapacity, {262145}},
      {Scrollback::kCapacity, {4097, 262143, 2}},
      {10000, {4000, 4000, 4000, 1, 9999, 10000, 5}},
      {3, {1, 1, 1, 1, 2, 5}},
  };
  for (const Case& c : cases) {
    Scrollback sb(c.capacity);
    std::string all;
    char next = 'a';
    for (std::size_t n : c.appends) {
      std::string piece;
      for (std::size_t i = 0; i < n; ++i) {
        piece.push_back(next);
        next = next == 'z' ? 'a' : static_cast<char>(next + 1);
      }
      sb.append(piece);
      all += piece;
      const std::string expected = all.substr(all.size() - std::min(all.size(), c.capacity));
      ASSERT_EQ(sb.snapshot(), expected) << "capacity " << c.capacity << " after " << all.size() << " bytes";
      ASSERT_EQ(sb.size(), expected.size());
      ASSERT_LE(sb.storage_bytes(), c.capacity);
    }
  }
}

TEST(Scrollback, HoldsStorageOnlyForWhatWasPrinted) {
  Scrollback sb;
  EXPECT_EQ(sb.storage_bytes(), 0u);
  EXPECT_EQ(sb.snapshot(), "");
  sb.append("$ ");
  EXPECT_LE(sb.storage_bytes(), Scrollback::kInitialBytes);
  sb.append(std::string(20000, 'x'));
  EXPECT_LT(sb.storage_bytes(), 64u * 1024);
  for (int i = 0; i < 100; ++i) sb.append(std::string(4096, 'y'));
  EXPECT_EQ(sb.storage_bytes(), Scrollback::kCapacity);
  EXPECT_EQ(sb.size(), Scrollback::kCapacity);
}

}  // namespace
}  // namespace vorlane::pty
