// The producer's capacities, weights and limits, and their check.
//
// validate_producer_config stops at the first failure:
//   1. every field except the two flags is nonzero, in the order data_event_capacity,
//      data_byte_capacity, control_event_capacity, control_emergency_capacity, drop_segment_capacity,
//      reorder_event_capacity, reorder_byte_capacity, control_weight, data_weight, batch_event_capacity,
//      batch_byte_capacity, max_payload_bytes, max_redacted_bytes, max_protected_bytes,
//      max_reorder_distance, max_reorder_wait_ms;
//   2. control_event_capacity + control_emergency_capacity fits in u64;
//   3. max_payload_bytes <= data_byte_capacity, then <= reorder_byte_capacity;
//   4. max_redacted_bytes <= batch_byte_capacity, then max_protected_bytes <= batch_byte_capacity.
//
// Errors and their texts:
//   step 1  Zero      "{field} must be nonzero"
//   step 2  Overflow  "control_total_capacity overflows usize"
//   steps 3-4 Exceeds "{field} must not exceed {limit}"
#ifndef TERMINAL_TRACE_PRODUCER_CONFIG_H_
#define TERMINAL_TRACE_PRODUCER_CONFIG_H_

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace vorlane::trace {

// Member defaults are the values the PTY session host fills in.
struct ProducerConfig {
  std::uint64_t data_event_capacity = 256;
  std::uint64_t data_byte_capacity = 8388608;
  std::uint64_t control_event_capacity = 128;
  std::uint64_t control_emergency_capacity = 16;
  std::uint64_t drop_segment_capacity = 128;
  std::uint64_t reorder_event_capacity = 512;
  std::uint64_t reorder_byte_capacity = 16777216;
  std::uint64_t max_reorder_distance = 256;
  std::uint64_t max_reorder_wait_ms = 250;
  std::uint64_t control_weight = 8;
  std::uint64_t data_weight = 2;
  std::uint64_t batch_event_capacity = 128;
  std::uint64_t batch_byte_capacity = 4194304;
  std::uint64_t max_payload_bytes = 1048576;
  std::uint64_t max_redacted_bytes = 1048576;
  std::uint64_t max_protected_bytes = 2097152;
  bool payload_opt_in_enabled = false;
  // Whether the trace keeps output bytes. False (a metadata-only trace, the only kind this system writes):
  // a data lane record keeps a chunk's length, source sequence and stream semantics but not its bytes,
  // and the bytes count against neither data_byte_capacity nor reorder_byte_capacity. True: the record
  // keeps the shared bytes and they count. Not checked.
  bool retain_payload_bytes = false;
  bool operator==(const ProducerConfig&) const = default;
};

struct ProducerConfigError {
  struct Zero {
    std::string_view field;
    bool operator==(const Zero&) const = default;
  };
  struct Overflow {
    std::string_view field;
    bool operator==(const Overflow&) const = default;
  };
  struct Exceeds {
    std::string_view field;
    std::string_view limit;
    bool operator==(const Exceeds&) const = default;
  };
  std::variant<Zero, Overflow, Exceeds> value;
  std::string message() const;
  bool operator==(const ProducerConfigError&) const = default;
};

std::expected<void, ProducerConfigError> validate_producer_config(const ProducerConfig& config);

}  // namespace vorlane::trace

#endif  // TERMINAL_TRACE_PRODUCER_CONFIG_H_
