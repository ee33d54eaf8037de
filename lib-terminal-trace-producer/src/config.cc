#include "terminal_trace_producer/config.h"

#include <utility>

namespace vorlane::trace {
namespace {

struct NamedField {
  std::string_view name;
  std::uint64_t ProducerConfig::*member;
};

// The order in which fields are checked for zero.
constexpr NamedField kNonzeroFields[] = {
    {"data_event_capacity", &ProducerConfig::data_event_capacity},
    {"data_byte_capacity", &ProducerConfig::data_byte_capacity},
    {"control_event_capacity", &ProducerConfig::control_event_capacity},
    {"control_emergency_capacity", &ProducerConfig::control_emergency_capacity},
    {"drop_segment_capacity", &ProducerConfig::drop_segment_capacity},
    {"reorder_event_capacity", &ProducerConfig::reorder_event_capacity},
    {"reorder_byte_capacity", &ProducerConfig::reorder_byte_capacity},
    {"control_weight", &ProducerConfig::control_weight},
    {"data_weight", &ProducerConfig::data_weight},
    {"batch_event_capacity", &ProducerConfig::batch_event_capacity},
    {"batch_byte_capacity", &ProducerConfig::batch_byte_capacity},
    {"max_payload_bytes", &ProducerConfig::max_payload_bytes},
    {"max_redacted_bytes", &ProducerConfig::max_redacted_bytes},
    {"max_protected_bytes", &ProducerConfig::max_protected_bytes},
    {"max_reorder_distance", &ProducerConfig::max_reorder_distance},
    {"max_reorder_wait_ms", &ProducerConfig::max_reorder_wait_ms},
};

// The value must not exceed the limit.
struct Bound {
  NamedField value;
  NamedField limit;
};
constexpr Bound kBounds[] = {
    {{"max_payload_bytes", &ProducerConfig::max_payload_bytes},
     {"data_byte_capacity", &ProducerConfig::data_byte_capacity}},
    {{"max_payload_bytes", &ProducerConfig::max_payload_bytes},
     {"reorder_byte_capacity", &ProducerConfig::reorder_byte_capacity}},
    {{"max_redacted_bytes", &ProducerConfig::max_redacted_bytes},
     {"batch_byte_capacity", &ProducerConfig::batch_byte_capacity}},
    {{"max_protected_bytes", &ProducerConfig::max_protected_bytes},
     {"batch_byte_capacity", &ProducerConfig::batch_byte_capacity}},
};

}  // namespace

std::string ProducerConfigError::message() const {
  if (const auto* e = std::get_if<Zero>(&value)) return std::string(e->field) + " must be nonzero";
  if (const auto* e = std::get_if<Overflow>(&value)) return std::string(e->field) + " overflows usize";
  const auto& e = std::get<Exceeds>(value);
  return std::string(e.field) + " must not exceed " + std::string(e.limit);
}

std::expected<void, ProducerConfigError> validate_producer_config(const ProducerConfig& config) {
  for (const NamedField& f : kNonzeroFields) {
    if (config.*f.member == 0) return std::unexpected(ProducerConfigError{ProducerConfigError::Zero{f.name}});
  }
  std::uint64_t total = 0;
  if (__builtin_add_overflow(config.control_event_capacity, config.control_emergency_capacity, &total)) {
    return std::unexpected(ProducerConfigError{ProducerConfigError::Overflow{"control_total_capacity"}});
  }
  for (const Bound& b : kBounds) {
    if (config.*b.value.member > config.*b.limit.member) {
      return std::unexpected(ProducerConfigError{ProducerConfigError::Exceeds{b.value.name, b.limit.name}});
    }
  }
  return {};
}

}  // namespace vorlane::trace
