// Helpers of the producer tests: a scripted store, chunks, and direct access to the lanes for records that
// arrive out of order or late.
#ifndef TERMINAL_TRACE_PRODUCER_TESTS_PRODUCER_FIXTURES_H_
#define TERMINAL_TRACE_PRODUCER_TESTS_PRODUCER_FIXTURES_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared_state.h"
#include "terminal_trace_producer/ingress.h"
#include "terminal_trace_producer/writer.h"

namespace vorlane::trace::testing {

inline const WriterRefs kRefs{"trace://t", "event://t/", "gap://t/"};

inline Presentation chunk(std::size_t bytes, std::uint64_t source_sequence = 1) {
  return Presentation{std::make_shared<const std::string>(bytes, 'x'), source_sequence,
                      StreamSemantics::posix_pty_bytes};
}

inline TerminalEventBody eof_body() {
  return TerminalEventBody{TerminalEventBody::Eof{}};
}

inline std::shared_ptr<ProducerShared> make_shared_state(ProducerConfig config = {},
                                                         std::uint64_t initial = 0) {
  auto made = new_producer(kRefs, "capture-activation://a", config, initial);
  EXPECT_TRUE(made) << made.error().message();
  return made->ingress;
}

// Accepts every batch (unless told to fail) and remembers what it was given.
class FakeStore : public TraceStoreAdapter {
 public:
  AppendResult append_batch(const PendingBatch& batch) override {
    attempts.push_back(batch);
    if (!failures.empty()) {
      StoreFailure failure = failures.front();
      failures.pop_front();
      return std::unexpected(failure);
    }
    batches.push_back(batch);
    AppendReceipt receipt{batch.coverage, batch.records.size(), batch.byte_count};
    if (receipt_override) receipt = *receipt_override;
    return receipt;
  }

  // Every committed record in order.
  std::vector<PreparedRecord> records() const {
    std::vector<PreparedRecord> out;
    for (const auto& b : batches) out.insert(out.end(), b.records.begin(), b.records.end());
    return out;
  }

  std::deque<StoreFailure> failures;
  std::optional<AppendReceipt> receipt_override;
  std::vector<PendingBatch> attempts;
  std::vector<PendingBatch> batches;
};

// Puts a record straight into a lane, as an admission that reserved `sequence` earlier would.
inline void push_item(ProducerShared& shared, IngressLane lane, std::uint64_t sequence,
                      std::size_t bytes = 0) {
  Lane& target = lane == IngressLane::Data ? shared.data : shared.control;
  LaneItem item;
  item.kind = lane;
  item.sequence = sequence;
  item.wall_ms = 1000 + sequence;
  item.monotonic_ms = sequence;
  if (lane == IngressLane::Data) {
    item.body = DataItemBody{chunk(bytes), std::nullopt};
    item.byte_count = bytes;  // as a trace that keeps its bytes
    item.chunk_length = bytes;
  } else {
    item.body = eof_body();
  }
  target.lock.lock();
  target.items.push_back(std::move(item));
  target.bytes += bytes;
  target.lock.unlock();
}

// Moves the next-sequence cell on, as admissions that reserved and have not pushed yet would.
inline std::uint64_t reserve(ProducerShared& shared, std::uint64_t count = 1) {
  return shared.next_sequence.fetch_add(count);
}

inline std::string kind_of(const PreparedRecord& r) {
  switch (r.value.index()) {
    case 0:
      return "control";
    case 1:
      return "output";
    case 2:
      return "retained";
    case 3:
      return "gap:" + drop_reason_name(std::get<ProducerGap>(r.value).reason);
    default:
      return "hole:" + drop_reason_name(std::get<UnknownHole>(r.value).reason);
  }
}

// "start-end kind" per record, for comparing committed sequences at a glance.
inline std::vector<std::string> describe(const std::vector<PreparedRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) {
    const SequenceRange range = record_range(r);
    out.push_back(std::to_string(range.start_inclusive) + "-" + std::to_string(range.end_exclusive) + " " +
                  kind_of(r));
  }
  return out;
}

}  // namespace vorlane::trace::testing

#endif  // TERMINAL_TRACE_PRODUCER_TESTS_PRODUCER_FIXTURES_H_
