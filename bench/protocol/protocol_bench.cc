// Decodes a mixed corpus of control lines (status, create-session with trace capture, attributed-write
// carrying 64 KiB of input) and prints requests per second and MB/s, next to the baseline of reading
// the same lines into a plain JSON tree. The attributed write is also checked (Base64 decoding).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pty_protocol/request.h"
#include "vorlane/json/base64.h"
#include "vorlane/json/reader.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kEvidence =
    R"({"principal":{"kind":"human","principal_ref":"human://alice"},"evidence_ref":"evidence://e1",)"
    R"("authentication":"local_capability","confidence":"high"})";

std::vector<std::string> corpus() {
  std::string input(64 * 1024, '\0');
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 31 + 7);
  const std::string status = R"({"type":"status"})";
  const std::string create =
      R"({"type":"create-session","sessionId":"bench-1","cols":120,"rows":40,"shell":"bash","cwd":"/tmp",)"
      R"("traceCapture":{"schemaVersion":1,"captureRequestRef":"capture-request://r",)"
      R"("activationRef":"capture-activation://a","machineRef":"machine://m","retention":"private_metadata24_hours",)"
      R"("failurePolicy":"required","payloadMode":"metadata_only","recordedBy":)" +
      kEvidence +
      R"(,"heartbeatIntervalMs":5000},"initialTraceObserver":{"frameVersion":1},"ptyLogShadow":"compare_only"})";
  const std::string write =
      R"({"type":"attributed-write","sessionId":"bench-1","ownerId":"ctl-1","leaseEpoch":4,"inputBase64":")" +
      vorlane::json::encode_base64(input) +
      R"(","attribution":{"schema_version":2,"action_id":"action://a1","requested_at_ms":1700000000000,)"
      R"("target_pty":{"session_id":"bench-1","daemon_boot_id":"boot-1","session_generation":1},"requested_by":)" +
      kEvidence + "}}";
  // Mixed as a client session would send them: mostly small requests, some large writes.
  return {status, create, status, write, status, create, status, status};
}

struct Figures {
  double seconds = 0;
  size_t requests = 0;
  size_t bytes = 0;
};

template <class F>
Figures measure(const std::vector<std::string>& lines, F&& run_one) {
  Figures f;
  const auto start = Clock::now();
  const auto budget = std::chrono::milliseconds(700);
  do {
    for (const std::string& line : lines) {
      run_one(line);
      f.bytes += line.size();
      ++f.requests;
    }
  } while (Clock::now() - start < budget);
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return f;
}

void print(const char* name, const Figures& f) {
  std::printf("%-34s %12.0f requests/s %10.1f MB/s\n", name, f.requests / f.seconds,
              f.bytes / f.seconds / 1e6);
}

}  // namespace

int main() {
  const std::vector<std::string> lines = corpus();
  size_t failures = 0;

  Figures decode = measure(lines, [&](const std::string& line) {
    if (!vorlane::pty::decode_daemon_request(line)) ++failures;
  });
  Figures decode_check = measure(lines, [&](const std::string& line) {
    auto r = vorlane::pty::decode_daemon_request(line);
    if (!r) {
      ++failures;
      return;
    }
    if (auto* w = std::get_if<vorlane::pty::AttributedWriteRequest>(&r->body)) {
      if (!vorlane::pty::validate_attributed_write_request(*w)) ++failures;
    }
  });
  Figures baseline = measure(lines, [&](const std::string& line) {
    if (!vorlane::json::parse(line)) ++failures;
  });
  if (failures != 0) {
    std::fprintf(stderr, "%zu lines failed to decode\n", failures);
    return 1;
  }

  std::printf("corpus: %zu lines, %zu bytes per round\n", lines.size(), [&] {
    size_t n = 0;
    for (const auto& l : lines) n += l.size();
    return n;
  }());
  print("decode_daemon_request", decode);
  print("decode + attributed-write check", decode_check);
  print("baseline: json::parse to a tree", baseline);
  std::printf("ratio decode / baseline (MB/s):    %.2f\n",
              (decode.bytes / decode.seconds) / (baseline.bytes / baseline.seconds));
  return 0;
}
