// Request fixtures shared by the decoder tests: valid JSON texts of the nested records, and a helper
// that edits one member of a JSON object text.
#ifndef PTY_PROTOCOL_TESTS_FIXTURES_H_
#define PTY_PROTOCOL_TESTS_FIXTURES_H_

#include <optional>
#include <string>
#include <string_view>

#include "pty_protocol/request.h"

namespace vorlane::pty::testing {

inline const std::string kEvidence =
    R"({"principal":{"kind":"human","principal_ref":"human://alice"},"evidence_ref":"evidence://e1",)"
    R"("authentication":"local_capability","confidence":"high"})";

inline const std::string kAttribution =
    R"({"schema_version":2,"action_id":"action://a1","requested_at_ms":1700000000000,)"
    R"("target_pty":{"session_id":"s1","daemon_boot_id":"boot-1","session_generation":1},)"
    R"("requested_by":)" +
    kEvidence + "}";

inline const std::string kCapture =
    R"({"schemaVersion":1,"captureRequestRef":"capture-request://r","activationRef":"capture-activation://a",)"
    R"("machineRef":"machine://m","retention":"private_metadata24_hours","failurePolicy":"required",)"
    R"("payloadMode":"metadata_only","recordedBy":)" +
    kEvidence + R"(,"heartbeatIntervalMs":5000})";

inline const std::string kBundle =
    R"({"schema_version":2,"delivery_request_ref":"delivery://d","trace_id":"trace://t","requested_by":)" +
    kEvidence +
    R"(,"event_range":{"start_inclusive":1,"end_exclusive":5},"representation":"raw_output",)"
    R"("delivery":{"kind":"follow"},"proposed_completeness":"exact_range","returned_byte_len":10,)"
    R"("opened_at_ms":1,"observed_at_ms":2,"observer_attachment_ref":"observer://o"})";

inline const std::string kProof =
    R"({"observerAttachmentRef":"observer://o","traceId":"trace://t","daemonBootId":"boot-1","sessionId":"s1",)"
    R"("sessionGeneration":1,"frameVersion":1,"segment":1,"eventRange":{"start_inclusive":1,"end_exclusive":5},)"
    R"("appliedFrameCount":3,"appliedOutputFrameCount":2,"appliedAtMs":5,"exactEligible":true})";

// `object` with member `key` set to the JSON text `value` (replaced in place, or appended), or removed
// when `value` is nullopt.
std::string with(std::string_view object, std::string_view key, std::optional<std::string_view> value);

// The decoded request of `line`, which must decode.
DaemonRequest decoded(std::string_view line);

// The display text of the decode error of `line`, which must fail; "" when it decoded.
std::string error_of(std::string_view line);

// Whether the decode error of `line` carries a position.
bool positioned(std::string_view line);

}  // namespace vorlane::pty::testing

#endif  // PTY_PROTOCOL_TESTS_FIXTURES_H_
