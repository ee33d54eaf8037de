#include "terminal_trace_records/record_error.h"

#include <string>

#include "vorlane/json/text.h"

namespace vorlane::trace {
namespace {

constexpr std::size_t kContractVariantCount = std::variant_size_v<TraceContractError::Variant>;
constexpr std::size_t kActivationRefByteLimit = 2048;
constexpr std::size_t kTraceIdByteLimit = 256;
constexpr std::size_t kEventIdPrefixByteLimit = 236;
constexpr std::size_t kGapIdPrefixByteLimit = 213;

struct Text {
  std::string operator()(const TraceContractError& e) const { return e.message(); }
  std::string operator()(const TraceRecordError::Empty& e) const {
    return std::string(e.field) + " must not be empty";
  }
  std::string operator()(const TraceRecordError::TooLong& e) const {
    return std::string(e.field) + " exceeds " + std::to_string(e.limit) + " bytes";
  }
  std::string operator()(const TraceRecordError::MissingPrefix& e) const {
    return std::string(e.field) + " must begin with " + std::string(e.prefix);
  }
  std::string operator()(const TraceRecordError::Zero& e) const {
    return std::string(e.field) + " must be nonzero";
  }
  std::string operator()(const TraceRecordError::Invalid& e) const {
    return std::string(e.field) + " is invalid: " + std::string(e.code);
  }
};

}  // namespace

std::size_t TraceRecordError::tag() const {
  if (const auto* contract = std::get_if<TraceContractError>(&value)) return contract->value.index();
  return kContractVariantCount + value.index() - 1;
}

std::string TraceRecordError::message() const {
  return std::visit(Text{}, value);
}

RecordResult<void> check_short_text(std::string_view field, std::string_view value) {
  if (json::is_blank(value)) return std::unexpected(TraceRecordError::Empty{field});
  if (value.size() > kShortTextByteLimit) {
    return std::unexpected(TraceRecordError::TooLong{field, kShortTextByteLimit});
  }
  return {};
}

RecordResult<void> check_prefixed_field(std::string_view field, std::string_view value,
                                        std::string_view prefix, std::size_t limit) {
  if (json::is_blank(value)) return std::unexpected(TraceRecordError::Empty{field});
  if (value.size() > limit) return std::unexpected(TraceRecordError::TooLong{field, limit});
  if (!value.starts_with(prefix) || value.size() <= prefix.size()) {
    return std::unexpected(TraceRecordError::MissingPrefix{field, prefix});
  }
  return {};
}

RecordResult<std::string> validate_writer_activation(std::string activation_ref) {
  if (auto r = check_prefixed_field("activation_ref", activation_ref, "capture-activation://",
                                    kActivationRefByteLimit);
      !r) {
    return std::unexpected(r.error());
  }
  return activation_ref;
}

RecordResult<WriterRefs> validate_writer_refs(std::string trace_id, std::string event_id_prefix,
                                              std::string gap_id_prefix) {
  if (auto r = check_prefixed_field("trace_id", trace_id, "trace://", kTraceIdByteLimit); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = check_prefixed_field("event_id_prefix", event_id_prefix, "event://", kEventIdPrefixByteLimit);
      !r) {
    return std::unexpected(r.error());
  }
  if (auto r = check_prefixed_field("gap_id_prefix", gap_id_prefix, "gap://", kGapIdPrefixByteLimit); !r) {
    return std::unexpected(r.error());
  }
  return WriterRefs{std::move(trace_id), std::move(event_id_prefix), std::move(gap_id_prefix)};
}

}  // namespace vorlane::trace
