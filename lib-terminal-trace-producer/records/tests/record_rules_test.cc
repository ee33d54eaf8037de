#include <gtest/gtest.h>

#include <string>

#include "terminal_trace_records/record_error.h"
#include "terminal_trace_records/store_adapter.h"

namespace vorlane::trace {
namespace {

template <class T>
std::string outcome(const RecordResult<T>& r) {
  return r ? "ok" : r.error().message();
}

TEST(ShortText, BlankLengthAndLimit) {
  struct Case {
    std::string value;
    std::string expected;
  } cases[] = {
      {"   ", "code must not be empty"},
      {"\t\n", "code must not be empty"},
      {std::string(97, 'x'), "code exceeds 96 bytes"},
      {std::string(96, 'x'), "ok"},
      // Blankness is tested on the trimmed text, the length on the raw bytes.
      {" " + std::string(96, 'x'), "code exceeds 96 bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(check_short_text("code", c.value)), c.expected) << c.value;
}

TEST(WriterRefs, PrefixesAndLimitsInOrder) {
  const std::string trace = "trace://t";
  const std::string event = "event://t/";
  const std::string gap = "gap://t/";
  struct Case {
    std::string trace_id, event_id_prefix, gap_id_prefix;
    std::string expected;
  } cases[] = {
      {trace, event, gap, "ok"},
      {trace, "event://", gap, "event_id_prefix must begin with event://"},
      {trace, "event://" + std::string(229, 'e'), gap, "event_id_prefix exceeds 236 bytes"},
      {trace, "event://" + std::string(228, 'e'), gap, "ok"},
      {trace, "Event://x", gap, "event_id_prefix must begin with event://"},
      {"  ", "", "", "trace_id must not be empty"},
      {"trace://" + std::string(249, 't'), event, gap, "trace_id exceeds 256 bytes"},
      {"trace://", "event://", "gap://", "trace_id must begin with trace://"},
      {trace, event, "gap://" + std::string(208, 'g'), "gap_id_prefix exceeds 213 bytes"},
      {trace, event, "gap:/x", "gap_id_prefix must begin with gap://"},
  };
  for (const auto& c : cases) {
    auto r = validate_writer_refs(c.trace_id, c.event_id_prefix, c.gap_id_prefix);
    EXPECT_EQ(outcome(r), c.expected) << c.trace_id << " " << c.event_id_prefix << " " << c.gap_id_prefix;
    if (r) {
      EXPECT_EQ(*r, (WriterRefs{c.trace_id, c.event_id_prefix, c.gap_id_prefix}));
    }
  }
}

TEST(WriterActivation, GivesTheTextBackOrItsFault) {
  EXPECT_EQ(*validate_writer_activation("capture-activation://a1"), "capture-activation://a1");
  EXPECT_EQ(outcome(validate_writer_activation("capture-activation://")),
            "activation_ref must begin with capture-activation://");
  EXPECT_EQ(outcome(validate_writer_activation(" \u00a0")), "activation_ref must not be empty");
  EXPECT_EQ(outcome(validate_writer_activation("capture-activation://" + std::string(2028, 'a'))),
            "activation_ref exceeds 2048 bytes");
  EXPECT_EQ(outcome(validate_writer_activation("capture-activation://" + std::string(2027, 'a'))), "ok");
}

TEST(TraceRecordError, TagsFollowTheContractVariants) {
  EXPECT_EQ(TraceRecordError(TraceContractError{TraceContractError::InvertedRange{"r"}}).tag(), 7u);
  EXPECT_EQ(TraceRecordError(TraceContractError{TraceContractError::Inconsistent{"f", "c"}}).tag(), 11u);
  EXPECT_EQ(TraceRecordError(TraceRecordError::Empty{"f"}).tag(), 12u);
  EXPECT_EQ(TraceRecordError(TraceRecordError::TooLong{"f", 1}).tag(), 13u);
  EXPECT_EQ(TraceRecordError(TraceRecordError::MissingPrefix{"f", "p://"}).tag(), 14u);
  EXPECT_EQ(TraceRecordError(TraceRecordError::Zero{"f"}).tag(), 15u);
  EXPECT_EQ(TraceRecordError(TraceRecordError::Invalid{"f", "bad-code"}).tag(), 16u);
  // Contract variants keep the contract's own texts.
  EXPECT_EQ(TraceRecordError(TraceContractError{TraceContractError::TooLong{"f", 9}}).message(),
            "f exceeds its 9-byte limit");
  EXPECT_EQ(TraceRecordError(TraceRecordError::Invalid{"f", "bad-code"}).message(), "f is invalid: bad-code");
}

TEST(StoreAdapterTexts, ReceiptDebugFormAndKindTexts) {
  EXPECT_EQ(
      append_receipt_debug(AppendReceipt{SequenceRange{5, 8}, 3, 42}),
      "AppendReceipt { coverage: SequenceRange { start_inclusive: 5, end_exclusive: 8 }, item_count: 3, "
      "stored_bytes: 42 }");
  EXPECT_EQ(store_error_kind_text(StoreErrorKind::LeaseHeld), "another writer holds the trace lease");
  EXPECT_EQ(store_error_kind_text(StoreErrorKind::FactSerializationFailed),
            "trace fact serialization failed");
  EXPECT_EQ(store_error_kind_text(StoreErrorKind::Unavailable), "trace store is unavailable");
}

TEST(DropReasons, NamesByValue) {
  EXPECT_EQ(drop_reason_name(DropReason::DataRecordTooLarge), "data_record_too_large");
  EXPECT_EQ(drop_reason_name(DropReason::ControlLaneBusy), "control_lane_busy");
  EXPECT_EQ(drop_reason_name(DropReason::ReorderCapacity), "reorder_capacity");
  EXPECT_EQ(drop_reason_name(static_cast<DropReason>(7)), "drop_ledger_capacity");
  EXPECT_EQ(ingress_lane_text(IngressLane::Control), "Control");
}

}  // namespace
}  // namespace vorlane::trace
