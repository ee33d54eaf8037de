#include "pty_host/scrollback.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace vorlane::pty
