// Member writers shared by the response encoders: each writes into an open JSON object of a
// json::Writer, so a receipt's members can stand directly after the "kind" of a trace response.
#ifndef PTY_PROTOCOL_RESPONSE_WRITER_H_
#define PTY_PROTOCOL_RESPONSE_WRITER_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pty_protocol/response.h"
#include "vorlane/json/writer.h"

namespace vorlane::pty::detail {

inline void write_text(json::Writer& w, std::string_view name, std::string_view value) {
  w.key(name);
  w.string(value);
}

inline void write_optional_text(json::Writer& w, std::string_view name,
                                const std::optional<std::string>& value) {
  if (value) write_text(w, name, *value);
}

inline void write_uint(json::Writer& w, std::string_view name, uint64_t value) {
  w.key(name);
  w.uint(value);
}

inline void write_optional_uint(json::Writer& w, std::string_view name,
                                const std::optional<uint64_t>& value) {
  if (value) write_uint(w, name, *value);
}

void write_range(json::Writer& w, const trace::SequenceRange& range);

// Members of the records (the object itself is opened by the caller).
void write_exact_response_members(json::Writer& w, const ExactOperationResponse& r);
void write_action_receipt_members(json::Writer& w, const ExactActionReceipt& r);
void write_attributed_write_receipt_members(json::Writer& w, const AttributedWriteReceiptWire& r);
void write_observation_receipt_members(json::Writer& w, const ObservationBundleCommitReceiptWire& r);

}  // namespace vorlane::pty::detail

#endif  // PTY_PROTOCOL_RESPONSE_WRITER_H_
