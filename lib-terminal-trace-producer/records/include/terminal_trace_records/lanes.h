// The producer's two ingress lanes and the reasons for which a record is dropped.
//
// A drop reason is one byte; its name is the text written as a gap's reason_code and as an observer
// frame's status code:
//
//    0 data_record_too_large     1 invalid_payload_request   2 data_event_capacity
//    3 data_byte_capacity        4 data_lane_busy            5 control_event_capacity
//    6 control_lane_busy         7 drop_ledger_capacity      8 reorder_distance
//    9 reorder_timeout          10 reorder_capacity
#ifndef TERMINAL_TRACE_RECORDS_LANES_H_
#define TERMINAL_TRACE_RECORDS_LANES_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorlane::trace {

// Data carries PTY output, Control carries control facts. Displayed as "Data" / "Control".
enum class IngressLane : std::uint8_t { Data = 0, Control = 1 };

enum class DropReason : std::uint8_t {
  DataRecordTooLarge = 0,
  InvalidPayloadRequest = 1,
  DataEventCapacity = 2,
  DataByteCapacity = 3,
  DataLaneBusy = 4,
  ControlEventCapacity = 5,
  ControlLaneBusy = 6,
  DropLedgerCapacity = 7,
  ReorderDistance = 8,
  ReorderTimeout = 9,
  ReorderCapacity = 10,
};

inline constexpr std::array<std::string_view, 11> kDropReasonNames{
    "data_record_too_large", "invalid_payload_request", "data_event_capacity", "data_byte_capacity",
    "data_lane_busy",        "control_event_capacity",  "control_lane_busy",   "drop_ledger_capacity",
    "reorder_distance",      "reorder_timeout",         "reorder_capacity"};

constexpr std::string_view drop_reason_text(DropReason reason) {
  return kDropReasonNames[static_cast<std::size_t>(reason)];
}

// An owned copy of the reason's name.
inline std::string drop_reason_name(DropReason reason) {
  return std::string(drop_reason_text(reason));
}

constexpr std::string_view ingress_lane_text(IngressLane lane) {
  return lane == IngressLane::Data ? "Data" : "Control";
}

}  // namespace vorlane::trace

#endif  // TERMINAL_TRACE_RECORDS_LANES_H_
