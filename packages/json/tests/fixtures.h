// Small records shaped like the trace records, declared through the tables, for the tests.
#ifndef VORLANE_JSON_TESTS_FIXTURES_H_
#define VORLANE_JSON_TESTS_FIXTURES_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "vorlane/json/record.h"

namespace fixtures {

enum class Phase { Spawned, Running, Exited, Lost };
enum class Disposition { Natural, Signaled, Forced, Lost, Unknown };
enum class ObservedBy { Waited, Inferred };

struct SequenceRange {
  std::uint64_t start_inclusive = 0;
  std::uint64_t end_exclusive = 0;
  friend bool operator==(const SequenceRange&, const SequenceRange&) = default;
};

struct TraceGap {
  std::string gap_id;
  std::string trace_id;
  SequenceRange range;
  std::string reason_code;
  std::uint64_t dropped_event_count = 0;
  std::optional<std::uint64_t> dropped_byte_count;
  std::optional<std::string> recovered_by_checkpoint;
  friend bool operator==(const TraceGap&, const TraceGap&) = default;
};

struct ProcessExit {
  Disposition disposition = Disposition::Natural;
  std::optional<std::uint32_t> exit_code;
  std::optional<std::string> signal;
  std::optional<bool> core_dumped;
  std::optional<std::string> platform_status;
  ObservedBy observed_by = ObservedBy::Waited;
  std::optional<std::string> termination_action_ref;
  friend bool operator==(const ProcessExit&, const ProcessExit&) = default;
};

// Resize result: unit, struct, struct.
struct ResizeRequested {
  friend bool operator==(const ResizeRequested&, const ResizeRequested&) = default;
};
struct ResizeApplied {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  friend bool operator==(const ResizeApplied&, const ResizeApplied&) = default;
};
struct ResizeFailed {
  std::string code;
  friend bool operator==(const ResizeFailed&, const ResizeFailed&) = default;
};
using ResizeResult = std::variant<ResizeRequested, ResizeApplied, ResizeFailed>;

// Event body (a subset of the real one, same rules).
struct Lifecycle {
  Phase phase = Phase::Spawned;
  std::optional<ProcessExit> process_exit;
  friend bool operator==(const Lifecycle&, const Lifecycle&) = default;
};
struct Resize {
  std::uint16_t requested_cols = 0;
  std::uint16_t requested_rows = 0;
  ResizeResult result;
  friend bool operator==(const Resize&, const Resize&) = default;
};
struct Process {
  std::uint32_t pid = 0;
  std::string executable_ref;
  friend bool operator==(const Process&, const Process&) = default;
};
struct Gap {
  TraceGap gap;
  friend bool operator==(const Gap&, const Gap&) = default;
};
struct Eof {
  friend bool operator==(const Eof&, const Eof&) = default;
};
struct ErrorBody {
  std::string code;
  friend bool operator==(const ErrorBody&, const ErrorBody&) = default;
};
using Body = std::variant<Lifecycle, Resize, Process, Gap, Eof, ErrorBody>;

struct TerminalEvent {
  std::uint32_t schema_version = 0;
  std::string event_id;
  std::string trace_id;
  std::uint64_t sequence = 0;
  std::uint64_t occurred_at_ms = 0;
  Body body;
  friend bool operator==(const TerminalEvent&, const TerminalEvent&) = default;
};

// Ignores unknown keys; duplicates of its own keys are still refused.
struct SessionId {
  std::string provider;
  std::string native_id;
  std::string short_id;
  friend bool operator==(const SessionId&, const SessionId&) = default;
};

// A control-request-like body: camelCase names, defaulted boolean, optional u16s, list left out when empty.
struct CreateSession {
  std::optional<std::string> session_id;
  std::optional<std::uint16_t> cols;
  std::optional<std::uint16_t> rows;
  bool auto_answer = false;
  std::vector<std::string> tags;
  std::optional<std::int64_t> offset;
  std::optional<double> uptime;
  friend bool operator==(const CreateSession&, const CreateSession&) = default;
};

// A record that writes absent members as null.
struct Notice {
  std::string type;
  std::optional<std::string> path;
  friend bool operator==(const Notice&, const Notice&) = default;
};

// A record without array form.
struct ObjectOnly {
  std::string name;
};

}  // namespace fixtures

namespace vorlane::json {

template <>
struct EnumNames<fixtures::Phase> {
  static constexpr std::array<std::string_view, 4> names = {"spawned", "running", "exited", "lost"};
};
template <>
struct EnumNames<fixtures::Disposition> {
  static constexpr std::array<std::string_view, 5> names = {"natural", "signaled", "forced", "lost",
                                                            "unknown"};
};
template <>
struct EnumNames<fixtures::ObservedBy> {
  static constexpr std::array<std::string_view, 2> names = {"waited", "inferred"};
};

template <>
struct Fields<fixtures::SequenceRange> {
  static constexpr std::string_view expecting = "struct SequenceRange";
  static constexpr auto list = std::tuple{field("start_inclusive", &fixtures::SequenceRange::start_inclusive),
                                          field("end_exclusive", &fixtures::SequenceRange::end_exclusive)};
};

template <>
struct Fields<fixtures::TraceGap> {
  using T = fixtures::TraceGap;
  static constexpr std::string_view expecting = "struct TraceGap";
  static constexpr auto list = std::tuple{field("gap_id", &T::gap_id),
                                          field("trace_id", &T::trace_id),
                                          field("range", &T::range),
                                          field("reason_code", &T::reason_code),
                                          field("dropped_event_count", &T::dropped_event_count),
                                          field("dropped_byte_count", &T::dropped_byte_count),
                                          field("recovered_by_checkpoint", &T::recovered_by_checkpoint)};
};

template <>
struct Fields<fixtures::ProcessExit> {
  using T = fixtures::ProcessExit;
  static constexpr std::string_view expecting = "struct ProcessExit";
  static constexpr auto list = std::tuple{field("disposition", &T::disposition),
                                          field("exit_code", &T::exit_code),
                                          field("signal", &T::signal),
                                          field("core_dumped", &T::core_dumped),
                                          field("platform_status", &T::platform_status),
                                          field("observed_by", &T::observed_by),
                                          field("termination_action_ref", &T::termination_action_ref)};
};

template <>
struct Fields<fixtures::ResizeApplied> {
  static constexpr std::string_view expecting = "struct variant ResizeResult::Applied";
  static constexpr auto list = std::tuple{field("cols", &fixtures::ResizeApplied::cols),
                                          field("rows", &fixtures::ResizeApplied::rows)};
};
template <>
struct Fields<fixtures::ResizeFailed> {
  static constexpr std::string_view expecting = "struct variant ResizeResult::Failed";
  static constexpr auto list = std::tuple{field("code", &fixtures::ResizeFailed::code)};
};
template <>
struct Variants<fixtures::ResizeResult> {
  static constexpr std::string_view tag = "status";
  static constexpr std::string_view expecting = "internally tagged enum ResizeResult";
  static constexpr std::array<std::string_view, 3> names = {"requested", "applied", "failed"};
};

template <>
struct Fields<fixtures::Lifecycle> {
  static constexpr std::string_view expecting = "struct variant TerminalEventBody::Lifecycle";
  static constexpr auto list = std::tuple{field("phase", &fixtures::Lifecycle::phase),
                                          field("process_exit", &fixtures::Lifecycle::process_exit)};
};
template <>
struct Fields<fixtures::Resize> {
  using T = fixtures::Resize;
  static constexpr std::string_view expecting = "struct variant TerminalEventBody::Resize";
  static constexpr auto list =
      std::tuple{field("requested_cols", &T::requested_cols), field("requested_rows", &T::requested_rows),
                 field("result", &T::result)};
};
template <>
struct Fields<fixtures::Process> {
  static constexpr std::string_view expecting = "struct variant TerminalEventBody::Process";
  static constexpr auto list = std::tuple{field("pid", &fixtures::Process::pid),
                                          field("executable_ref", &fixtures::Process::executable_ref)};
};
template <>
struct Fields<fixtures::Gap> {
  static constexpr std::string_view expecting = "struct variant TerminalEventBody::Gap";
  static constexpr auto list = std::tuple{field("gap", &fixtures::Gap::gap)};
};
template <>
struct Fields<fixtures::ErrorBody> {
  static constexpr std::string_view expecting = "struct variant TerminalEventBody::Error";
  static constexpr auto list = std::tuple{field("code", &fixtures::ErrorBody::code)};
};
template <>
struct Variants<fixtures::Body> {
  static constexpr std::string_view tag = "kind";
  static constexpr std::string_view expecting = "internally tagged enum TerminalEventBody";
  static constexpr std::array<std::string_view, 6> names = {"lifecycle", "resize", "process",
                                                            "gap",       "eof",    "error"};
};

template <>
struct Fields<fixtures::TerminalEvent> {
  using T = fixtures::TerminalEvent;
  static constexpr std::string_view expecting = "struct TerminalEvent";
  static constexpr auto list = std::tuple{field("schema_version", &T::schema_version),
                                          field("event_id", &T::event_id),
                                          field("trace_id", &T::trace_id),
                                          field("sequence", &T::sequence),
                                          field("occurred_at_ms", &T::occurred_at_ms),
                                          field("body", &T::body)};
};

template <>
struct Fields<fixtures::SessionId> {
  using T = fixtures::SessionId;
  static constexpr std::string_view expecting = "struct SessionId";
  static constexpr Unknown unknown = Unknown::Ignore;
  static constexpr auto list = std::tuple{field("provider", &T::provider), field("native_id", &T::native_id),
                                          field("short", &T::short_id)};
};

template <>
struct Fields<fixtures::CreateSession> {
  using T = fixtures::CreateSession;
  static constexpr std::string_view expecting = "struct variant DaemonRequest::CreateSession";
  static constexpr Unknown unknown = Unknown::Ignore;
  static constexpr auto list = std::tuple{field("sessionId", &T::session_id),
                                          field("cols", &T::cols),
                                          field("rows", &T::rows),
                                          defaulted_field("autoAnswer", &T::auto_answer),
                                          defaulted_field("tags", &T::tags, Omit::WhenEmpty),
                                          field("offset", &T::offset),
                                          field("uptime", &T::uptime)};
};

template <>
struct Fields<fixtures::Notice> {
  static constexpr std::string_view expecting = "struct Notice";
  static constexpr auto list =
      std::tuple{field("type", &fixtures::Notice::type), field("path", &fixtures::Notice::path, Omit::Never)};
};

template <>
struct Fields<fixtures::ObjectOnly> {
  static constexpr std::string_view expecting = "struct variant DaemonRequest::AttributedWrite";
  static constexpr bool array_form = false;
  static constexpr auto list = std::tuple{field("name", &fixtures::ObjectOnly::name)};
};

}  // namespace vorlane::json

#endif  // VORLANE_JSON_TESTS_FIXTURES_H_
