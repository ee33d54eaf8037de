#include "terminal_trace_contract/errors.h"

#include "terminal_trace_contract/identity.h"

#include <string>
#include <type_traits>

namespace vorlane::trace {
namespace {

std::string cat(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + b.size());
  out.append(a).append(b);
  return out;
}

// Renders the variants that both error types share.
struct SharedText {
  std::uint32_t expected_version;
  std::string_view version_subject;

  std::string operator()(const TraceContractError::UnsupportedSchemaVersion& e) const {
    return "unsupported " + std::string(version_subject) + " schema version " + std::to_string(e.found) +
           "; expected " + std::to_string(expected_version);
  }
  std::string operator()(const TraceContractError::Empty& e) const {
    return cat(e.field, " must not be empty");
  }
  std::string operator()(const TraceContractError::TooLong& e) const {
    return cat(e.field, " exceeds its ") + std::to_string(e.limit) + "-byte limit";
  }
  std::string operator()(const TraceContractError::TooManyItems& e) const {
    return cat(e.field, " exceeds its ") + std::to_string(e.limit) + "-item limit";
  }
  std::string operator()(const TraceContractError::Zero& e) const { return cat(e.field, " must be nonzero"); }
  std::string operator()(const TraceContractError::MissingPrefix& e) const {
    return cat(e.field, " must begin with ") + std::string(e.prefix);
  }
  std::string operator()(const TraceContractError::NotSha256Hex& e) const {
    return cat(e.field, " must be a lowercase 64-character SHA-256 digest");
  }
  std::string operator()(const TraceContractError::InvertedRange& e) const {
    return cat(e.field, " is inverted or empty");
  }
  std::string operator()(const TraceContractError::OutsideHorizon& e) const {
    return cat(e.field, " is outside the trace horizon");
  }
  std::string operator()(const TraceContractError::Duplicate& e) const {
    return cat(e.field, " contains a duplicate");
  }
  std::string operator()(const TraceContractError::GapReferenceMismatch&) const {
    return "declared gap references do not match the range";
  }
  std::string operator()(const TraceContractError::Inconsistent& e) const {
    return cat(e.field, " is inconsistent: ") + std::string(e.code);
  }
};

}  // namespace

std::string TraceContractError::message() const {
  return std::visit(SharedText{kTraceSchemaVersion, "terminal-trace"}, value);
}

std::string trace_contract_error_message(const TraceContractError& error) {
  return error.message();
}

std::string LiveSessionContractError::message() const {
  return std::visit(SharedText{kLiveSessionSchemaVersion, "live-session"}, value);
}

std::string live_session_contract_error_message(const LiveSessionContractError& error) {
  return error.message();
}

}  // namespace vorlane::trace
