#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "terminal_trace_producer/config.h"

namespace vorlane::trace {
namespace {

std::string outcome(const ProducerConfig& c) {
  auto r = validate_producer_config(c);
  return r ? "ok" : r.error().message();
}

TEST(ProducerConfigCheck, FirstFailureWins) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::function<void(ProducerConfig&)> change;
    std::string expected;
  } cases[] = {
      {[](ProducerConfig&) {}, "ok"},
      {[](ProducerConfig& c) { c.data_event_capacity = 0; }, "data_event_capacity must be nonzero"},
      // Zero checks run in their own order, before any other rule.
      {[](ProducerConfig& c) {
         c.max_reorder_wait_ms = 0;
         c.max_reorder_distance = 0;
       },
       "max_reorder_distance must be nonzero"},
      {[](ProducerConfig& c) {
         c.max_reorder_distance = 0;
         c.control_weight = 0;
       },
       "control_weight must be nonzero"},
      {[](ProducerConfig& c) { c.max_reorder_wait_ms = 0; }, "max_reorder_wait_ms must be nonzero"},
      {[](ProducerConfig& c) {
         c.control_event_capacity = kMax;
         c.data_weight = 0;
       },
       "data_weight must be nonzero"},
      {[](ProducerConfig& c) { c.control_event_capacity = kMax; }, "control_total_capacity overflows usize"},
      {[](ProducerConfig& c) { c.control_event_capacity = kMax - 16; }, "ok"},
      {[](ProducerConfig& c) { c.max_payload_bytes = 16777217; },
       "max_payload_bytes must not exceed data_byte_capacity"},
      {[](ProducerConfig& c) {
         c.data_byte_capacity = 1 << 30;
         c.max_payload_bytes = 16777217;
       },
       "max_payload_bytes must not exceed reorder_byte_capacity"},
      // max_payload_bytes is not held to the batch limit.
      {[](ProducerConfig& c) { c.batch_byte_capacity = 1048576; },
       "max_protected_bytes must not exceed batch_byte_capacity"},
      {[](ProducerConfig& c) { c.batch_byte_capacity = 1000; },
       "max_redacted_bytes must not exceed batch_byte_capacity"},
      {[](ProducerConfig& c) {
         c.batch_byte_capacity = 1000;
         c.max_redacted_bytes = 1000;
         c.max_protected_bytes = 1000;
       },
       "ok"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ProducerConfig c;
    cases[i].change(c);
    EXPECT_EQ(outcome(c), cases[i].expected) << "case " << i;
  }
}

TEST(ProducerConfigCheck, EveryCountedFieldMustBeNonzero) {
  std::uint64_t ProducerConfig::*fields[] = {
      &ProducerConfig::data_event_capacity,
      &ProducerConfig::data_byte_capacity,
      &ProducerConfig::control_event_capacity,
      &ProducerConfig::control_emergency_capacity,
      &ProducerConfig::drop_segment_capacity,
      &ProducerConfig::reorder_event_capacity,
      &ProducerConfig::reorder_byte_capacity,
      &ProducerConfig::control_weight,
      &ProducerConfig::data_weight,
      &ProducerConfig::batch_event_capacity,
      &ProducerConfig::batch_byte_capacity,
      &ProducerConfig::max_payload_bytes,
      &ProducerConfig::max_redacted_bytes,
      &ProducerConfig::max_protected_bytes,
      &ProducerConfig::max_reorder_distance,
      &ProducerConfig::max_reorder_wait_ms,
  };
  for (auto field : fields) {
    ProducerConfig c;
    c.*field = 0;
    auto r = validate_producer_config(c);
    ASSERT_FALSE(r);
    EXPECT_TRUE(std::holds_alternative<ProducerConfigError::Zero>(r.error().value)) << r.error().message();
  }
  ProducerConfig no_opt_in;
  no_opt_in.payload_opt_in_enabled = false;
  EXPECT_TRUE(validate_producer_config(no_opt_in));
}

}  // namespace
}  // namespace vorlane::trace
