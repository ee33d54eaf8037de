#include <gtest/gtest.h>

#include <string>

#include "fixtures.h"
#include "terminal_trace_contract/writers.h"
#include "terminal_trace_records/prepared.h"

namespace vorlane::trace {
namespace {

using testing::sample_manifest;

const WriterRefs kRefs{"trace://t", "event://t/", "gap://t/"};

std::string gap_outcome(const RecordResult<ProducerGap>& r) {
  return r ? r->gap_id : r.error().message();
}

TEST(ProducerGapBuild, RangeCountAndIdInOrder) {
  struct Case {
    std::uint64_t start, end, events;
    std::string expected;
  } cases[] = {
      {5, 5, 0, "producer_gap.range is inverted or empty"},
      {6, 5, 1, "producer_gap.range is inverted or empty"},
      {5, 8, 0, "producer_gap.dropped_event_count must be nonzero"},
      {5, 8, 2, "producer_gap.dropped_event_count is invalid: must-equal-range-cardinality"},
      {5, 8, 4, "producer_gap.dropped_event_count is invalid: must-equal-range-cardinality"},
      {5, 8, 3, "gap://t/5-8"},
      {9, 10, 1, "gap://t/9-10"},
  };
  for (const auto& c : cases) {
    auto r = make_producer_gap(kRefs, c.start, c.end, IngressLane::Data, DropReason::DataEventCapacity,
                               c.events, 77);
    EXPECT_EQ(gap_outcome(r), c.expected) << c.start << ".." << c.end << " x" << c.events;
  }
  auto inverted = make_producer_gap(kRefs, 5, 5, IngressLane::Data, DropReason::DataLaneBusy, 0, 0);
  EXPECT_EQ(inverted.error().tag(), 7u);
}

TEST(ProducerGapBuild, MaterialisesWithReasonNameAndBytes) {
  auto gap = make_producer_gap(kRefs, 9, 10, IngressLane::Data, DropReason::DataEventCapacity, 1, 4096);
  ASSERT_TRUE(gap);
  EXPECT_EQ(gap->trace_id, "trace://t");
  auto out = materialize_trace_gap(*gap, sample_manifest());
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(
      *trace_gap_to_json(*out),
      R"({"gap_id":"gap://t/9-10","trace_id":"trace://t","range":{"start_inclusive":9,"end_exclusive":10},)"
      R"("reason_code":"data_event_capacity","dropped_event_count":1,"dropped_byte_count":4096})");
}

TEST(ProducerGapBuild, ContractRefusalComesBackUnchanged) {
  // The sample manifest's horizon is [0, 100).
  auto gap = make_producer_gap(kRefs, 99, 101, IngressLane::Control, DropReason::ControlLaneBusy, 2, 0);
  ASSERT_TRUE(gap);
  auto out = materialize_trace_gap(*gap, sample_manifest());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "gap.range is outside the trace horizon");
}

TEST(DataRecord, MetadataOnlyChunkMaterialisesAsOutputChunk) {
  PreparedRecord r = make_data_item(kRefs, 12, 2000, 55, 3, StreamSemantics::conpty_utf8_vt_presentation,
                                    metadata_payload_plan(4096, false, false));
  EXPECT_EQ(record_range(r), (SequenceRange{12, 13}));
  EXPECT_EQ(prepared_item_bytes(r), 0u);
  EXPECT_TRUE(is_event_record(r));
  auto event = materialize_terminal_event(r, sample_manifest());
  ASSERT_TRUE(event) << event.error().message();
  EXPECT_EQ(*terminal_event_to_json(*event),
            R"({"schema_version":2,"event_id":"event://t/12","trace_id":"trace://t","sequence":12,)"
            R"("occurred_at_ms":2000,"body":{"kind":"output_chunk","payload":{"storage":"metadata",)"
            R"("digest":{"kind":"omitted","reason":"metadata_only_policy"},"byte_len":4096,)"
            R"("sensitivity":{"status":"unknown"}},"stream_semantics":"conpty_utf8_vt_presentation"}})");
}

TEST(DataRecord, OmissionReasonFollowsOptInAndScopeRequest) {
  struct Case {
    bool opt_in, scope;
    DigestOmissionReason expected;
  } cases[] = {
      {false, false, DigestOmissionReason::metadata_only_policy},
      {false, true, DigestOmissionReason::metadata_only_policy},
      {true, false, DigestOmissionReason::metadata_only_policy},
      {true, true, DigestOmissionReason::sensitive_without_grant},
  };
  for (const auto& c : cases) {
    auto d = metadata_payload_plan(1, c.opt_in, c.scope);
    const auto& meta = std::get<PayloadDescriptor::Metadata>(d.value);
    EXPECT_EQ(std::get<PayloadDigest::Omitted>(meta.digest.value).reason, c.expected) << c.opt_in << c.scope;
  }
}

TEST(DataRecord, RetainedPayloadCountsItsCiphertext) {
  ProtectedPayload payload{PayloadDescriptor{testing::retained_exact()}, "key-epoch://k1",
                           std::string(10, 'c')};
  PreparedRecord r =
      make_data_item(kRefs, 20, 2000, 1, 4, StreamSemantics::conpty_utf8_vt_presentation, payload);
  ASSERT_TRUE(std::holds_alternative<RetainedOutputEvent>(r.value));
  EXPECT_EQ(prepared_item_bytes(r), 10u);
  auto event = materialize_terminal_event(r, sample_manifest());
  ASSERT_TRUE(event) << event.error().message();
  const auto& chunk = std::get<TerminalEventBody::OutputChunk>(event->body.value);
  EXPECT_EQ(chunk.payload, payload.descriptor);
}

TEST(ControlRecord, MaterialisesTheBodyWithWallTime) {
  TerminalEventBody body{TerminalEventBody::Resize{120, 40, ResizeResult{ResizeResult::Applied{120, 40}}}};
  PreparedRecord r = make_control_item(kRefs, 7, 1500, 9, body);
  auto event = materialize_terminal_event(r, sample_manifest());
  ASSERT_TRUE(event) << event.error().message();
  EXPECT_EQ(*event, (TerminalEvent{2, "event://t/7", "trace://t", 7, 1500, body}));
}

TEST(ControlRecord, ContractFaultsAreReturnedUnchanged) {
  struct Case {
    WriterRefs refs;
    std::uint64_t sequence, wall_ms;
    std::string expected;
  } cases[] = {
      {kRefs, 100, 1500, "event.sequence is outside the trace horizon"},
      {kRefs, 7, 0, "event.occurred_at_ms must be nonzero"},
      {WriterRefs{"trace://other", "event://t/", "gap://t/"}, 7, 1500,
       "event.trace_id is inconsistent: manifest-trace-mismatch"},
  };
  for (const auto& c : cases) {
    auto r = make_control_item(c.refs, c.sequence, c.wall_ms, 0, TerminalEventBody{TerminalEventBody::Eof{}});
    auto event = materialize_terminal_event(r, sample_manifest());
    ASSERT_FALSE(event);
    EXPECT_EQ(event.error().message(), c.expected);
  }
}

TEST(GapRecords, AreNotEventsAndCoverTheirRange) {
  PreparedRecord hole{UnknownHole{6, 9, DropReason::ReorderTimeout}};
  EXPECT_FALSE(is_event_record(hole));
  EXPECT_EQ(record_range(hole), (SequenceRange{6, 9}));
  EXPECT_EQ(prepared_item_bytes(hole), 0u);
  auto event = materialize_terminal_event(hole, sample_manifest());
  ASSERT_FALSE(event);
  EXPECT_EQ(event.error().message(), "prepared_record is inconsistent: not-an-event");
}

}  // namespace
}  // namespace vorlane::trace
