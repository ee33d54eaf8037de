#include <gtest/gtest.h>

#include <fmt/format.h>

#include "pty_host/session_trace.h"

namespace vorlane::pty {
namespace {

TEST(AttributedWriteReceipts, KeepTheNewestAndDropTheOldestFirst) {
  AttributedWriteReceipts receipts;
  for (std::size_t i = 0; i < AttributedWriteReceipts::kCapacity + 2; ++i) {
    const std::string id = fmt::format("action://{}", i);
    AttributedWriteReceiptWire receipt;
    receipt.action_id = id;
    receipts.store(id, AttributedWriteReceipts::Entry{"digest", receipt});
  }
  EXPECT_EQ(receipts.by_action.size(), AttributedWriteReceipts::kCapacity);
  EXPECT_FALSE(receipts.by_action.contains("action://0"));
  EXPECT_FALSE(receipts.by_action.contains("action://1"));
  EXPECT_TRUE(receipts.by_action.contains("action://2"));
  EXPECT_TRUE(
      receipts.by_action.contains(fmt::format("action://{}", AttributedWriteReceipts::kCapacity + 1)));
}

}  // namespace
}  // namespace vorlane::pty
