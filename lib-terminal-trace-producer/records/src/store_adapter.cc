#include "terminal_trace_records/store_adapter.h"

#include <string>

namespace vorlane::trace {

std::string append_receipt_debug(const AppendReceipt& receipt) {
  return "AppendReceipt { coverage: SequenceRange { start_inclusive: " +
         std::to_string(receipt.coverage.start_inclusive) +
         ", end_exclusive: " + std::to_string(receipt.coverage.end_exclusive) +
         " }, item_count: " + std::to_string(receipt.item_count) +
         ", stored_bytes: " + std::to_string(receipt.stored_bytes) + " }";
}

}  // namespace vorlane::trace
