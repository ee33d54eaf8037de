// Feeds arbitrary control lines to the request decoder and arbitrary reads to the writer-prelude
// receiver. The first byte picks the target; for the receiver the rest is cut into reads at 0xFF bytes,
// with claims present or not.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "pty_protocol/request.h"
#include "pty_protocol/response.h"
#include "pty_protocol/writer_prelude.h"

namespace {

using vorlane::pty::PreludeResult;

void fuzz_request(std::string_view line) {
  auto request = vorlane::pty::decode_daemon_request(line);
  if (!request) {
    if (request.error().message.empty()) std::abort();  // every failure is a message
    return;
  }
  // The checks of the decoded kinds run without failing hard.
  std::visit(
      [](const auto& body) {
        using T = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<T, vorlane::pty::ExactOperationRequest>) {
          (void)vorlane::pty::validate_exact_operation_request(body);
        } else if constexpr (std::is_same_v<T, vorlane::pty::AttributedWriteRequest>) {
          (void)vorlane::pty::validate_attributed_write_request(body);
        } else if constexpr (std::is_same_v<T, vorlane::pty::CommitObservationBundleRequest>) {
          (void)vorlane::pty::validate_renderer_observation_proof(body.progress);
        } else if constexpr (std::is_same_v<T, vorlane::pty::CreateSessionRequest>) {
          if (body.trace_capture) (void)vorlane::pty::validate_trace_capture_request(*body.trace_capture);
        }
      },
      request->body);
}

void fuzz_prelude(std::string_view data) {
  bool writer = !data.empty() && (data.front() & 1);
  if (!data.empty()) data.remove_prefix(1);
  std::string pending;
  std::optional<vorlane::pty::WriterPrelude> claims;
  if (writer) claims = vorlane::pty::WriterPrelude{"writer_authority_v1", "fuzz", 1};
  while (true) {
    size_t cut = data.find('\xFF');
    std::string_view read = data.substr(0, cut);
    PreludeResult r = vorlane::pty::parse_writer_prelude(read, pending, claims);
    while (r.more && r.kind != PreludeResult::Kind::kRejected)
      r = vorlane::pty::parse_writer_prelude({}, pending, claims);
    if (pending.size() > vorlane::pty::kWriterPreludeMaxBytes) std::abort();
    if (r.kind == PreludeResult::Kind::kRejected) {
      if (r.error.empty()) std::abort();
      return;  // a refusal ends the connection's input
    }
    if (cut == std::string_view::npos) return;
    data.remove_prefix(cut + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    fuzz_prelude(input);
  } else {
    fuzz_request(input);
  }
  return 0;
}
