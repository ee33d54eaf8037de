// Request-path readers of the trace contract's records that control requests carry: principals and
// their evidence, the control attribution, sequence ranges and the observation bundle request with its
// nested records. The tables name the contract's own types; the readers follow the record rules of the
// JSON module (unknown members refused, except by SessionId; tags by name or by position).
//
// Kept here until the contract library publishes its own tables for these records; then this header
// goes and the contract's are included instead.
#ifndef PTY_PROTOCOL_CONTRACT_CODECS_H_
#define PTY_PROTOCOL_CONTRACT_CODECS_H_

#include <string_view>
#include <tuple>

#include "terminal_trace_contract/records.h"
#include "vorlane/json/record.h"

namespace vorlane::json {

// ---- Value enums: the contract's name tables ----------------------------------------------------------
template <>
struct EnumNames<trace::AiSessionProvider> : trace::EnumNames<trace::AiSessionProvider> {};
template <>
struct EnumNames<trace::PrincipalAuthentication> : trace::EnumNames<trace::PrincipalAuthentication> {};
template <>
struct EnumNames<trace::EvidenceConfidence> : trace::EnumNames<trace::EvidenceConfidence> {};
template <>
struct EnumNames<trace::ObservationRepresentation> : trace::EnumNames<trace::ObservationRepresentation> {};
template <>
struct EnumNames<trace::ObservationCompleteness> : trace::EnumNames<trace::ObservationCompleteness> {};

// Reads and writes a contract union (a struct whose `value` is a std::variant) through the table of
// its variant.
template <class Wrapper>
struct WrappedUnionCodec {
  using U = decltype(Wrapper::value);
  static Result<Wrapper> from_value(const Value& v) {
    auto u = Codec<U>::from_value(v);
    if (!u) return std::unexpected(std::move(u.error()));
    return Wrapper{std::move(*u)};
  }
  static Result<Wrapper> from_text(Reader& r) { return read_via_value<Wrapper>(r); }
  static void write(Writer& w, const Wrapper& x) { Codec<U>::write(w, x.value); }
  static Value to_value(const Wrapper& x) { return Codec<U>::to_value(x.value); }
};

// ---- Identity and principals ----------------------------------------------------------------------------
template <>
struct Fields<trace::SequenceRange> {
  using T = trace::SequenceRange;
  static constexpr std::string_view expecting = "struct SequenceRange";
  static constexpr auto list =
      std::tuple{field("start_inclusive", &T::start_inclusive), field("end_exclusive", &T::end_exclusive)};
};

template <>
struct Fields<trace::PtySessionRef> {
  using T = trace::PtySessionRef;
  static constexpr std::string_view expecting = "struct PtySessionRef";
  static constexpr auto list =
      std::tuple{field("session_id", &T::session_id), field("daemon_boot_id", &T::daemon_boot_id),
                 field("session_generation", &T::session_generation)};
};

template <>
struct Fields<trace::SessionId> {
  using T = trace::SessionId;
  static constexpr std::string_view expecting = "struct SessionId";
  static constexpr Unknown unknown = Unknown::Ignore;
  static constexpr auto list = std::tuple{field("provider", &T::provider), field("native_id", &T::native_id),
                                          field("short", &T::short_id)};
};

template <>
struct Fields<trace::PrincipalRef::AiSession> {
  using T = trace::PrincipalRef::AiSession;
  static constexpr std::string_view expecting = "struct variant PrincipalRef::AiSession";
  static constexpr auto list = std::tuple{field("session", &T::session)};
};
template <>
struct Fields<trace::PrincipalRef::Human> {
  using T = trace::PrincipalRef::Human;
  static constexpr std::string_view expecting = "struct variant PrincipalRef::Human";
  static constexpr auto list = std::tuple{field("principal_ref", &T::principal_ref)};
};
template <>
struct Fields<trace::PrincipalRef::Service> {
  using T = trace::PrincipalRef::Service;
  static constexpr std::string_view expecting = "struct variant PrincipalRef::Service";
  static constexpr auto list = std::tuple{field("principal_ref", &T::principal_ref)};
};
template <>
struct Fields<trace::PrincipalRef::Unknown> {
  using T = trace::PrincipalRef::Unknown;
  static constexpr std::string_view expecting = "struct variant PrincipalRef::Unknown";
  static constexpr auto list = std::tuple{field("local_ref", &T::local_ref)};
};
template <>
struct Variants<decltype(trace::PrincipalRef::value)> {
  static constexpr std::string_view tag = "kind";
  static constexpr std::string_view expecting = "internally tagged enum PrincipalRef";
  static constexpr std::array<std::string_view, 4> names = {"ai_session", "human", "service", "unknown"};
};
template <>
struct Codec<trace::PrincipalRef> : WrappedUnionCodec<trace::PrincipalRef> {};

template <>
struct Fields<trace::PrincipalEvidence> {
  using T = trace::PrincipalEvidence;
  static constexpr std::string_view expecting = "struct PrincipalEvidence";
  static constexpr auto list =
      std::tuple{field("principal", &T::principal), field("evidence_ref", &T::evidence_ref),
                 field("authentication", &T::authentication), field("confidence", &T::confidence)};
};

template <>
struct Fields<trace::TerminalControlAttribution> {
  using T = trace::TerminalControlAttribution;
  static constexpr std::string_view expecting = "struct TerminalControlAttribution";
  static constexpr auto list = std::tuple{
      field("schema_version", &T::schema_version), field("action_id", &T::action_id),
      field("requested_at_ms", &T::requested_at_ms), field("target_pty", &T::target_pty),
      field("requested_by", &T::requested_by), field("on_behalf_of", &T::on_behalf_of),
      field("run_ref", &T::run_ref)};
};

// ---- Observation records ------------------------------------------------------------------------------------
template <>
struct Fields<trace::ObservationResolutionTarget> {
  using T = trace::ObservationResolutionTarget;
  static constexpr std::string_view expecting = "struct ObservationResolutionTarget";
  static constexpr auto list = std::tuple{field("source_ref", &T::source_ref), field("target_ref", &T::target_ref)};
};

template <>
struct Fields<trace::ObservationDiscontinuity> {
  using T = trace::ObservationDiscontinuity;
  static constexpr std::string_view expecting = "struct ObservationDiscontinuity";
  static constexpr auto list =
      std::tuple{field("code", &T::code), field("first_unavailable_event_range", &T::first_unavailable_event_range),
                 field("first_unavailable_source_range", &T::first_unavailable_source_range)};
};

template <>
struct Fields<trace::ObservationDelivery::Other> {
  using T = trace::ObservationDelivery::Other;
  static constexpr std::string_view expecting = "struct variant ObservationDelivery::Other";
  static constexpr auto list = std::tuple{field("code", &T::code)};
};
template <>
struct Variants<decltype(trace::ObservationDelivery::value)> {
  static constexpr std::string_view tag = "kind";
  static constexpr std::string_view expecting = "internally tagged enum ObservationDelivery";
  static constexpr std::array<std::string_view, 6> names = {"expect_screen", "follow",      "snapshot",
                                                            "tool_result",   "manual_view", "other"};
};
template <>
struct Codec<trace::ObservationDelivery> : WrappedUnionCodec<trace::ObservationDelivery> {};

template <>
struct Fields<trace::TerminalObservationFactBundleRequest> {
  using T = trace::TerminalObservationFactBundleRequest;
  static constexpr std::string_view expecting = "struct TerminalObservationFactBundleRequest";
  static constexpr auto list = std::tuple{
      field("schema_version", &T::schema_version),
      field("delivery_request_ref", &T::delivery_request_ref),
      field("trace_id", &T::trace_id),
      field("requested_by", &T::requested_by),
      field("on_behalf_of", &T::on_behalf_of),
      field("event_range", &T::event_range),
      field("source_range", &T::source_range),
      field("representation", &T::representation),
      field("delivery", &T::delivery),
      field("proposed_completeness", &T::proposed_completeness),
      field("returned_byte_len", &T::returned_byte_len),
      field("opened_at_ms", &T::opened_at_ms),
      field("observed_at_ms", &T::observed_at_ms),
      field("observer_attachment_ref", &T::observer_attachment_ref),
      field("discontinuity", &T::discontinuity),
      defaulted_field("derived_observation_ids", &T::derived_observation_ids, Omit::WhenEmpty),
      defaulted_field("resolution_targets", &T::resolution_targets, Omit::WhenEmpty)};
};

}  // namespace vorlane::json

#endif  // PTY_PROTOCOL_CONTRACT_CODECS_H_
