#include "terminal_trace_contract/writers.h"

#include <utility>

#include "terminal_trace_contract/json_codec.h"
#include "vorlane/json/text.h"

namespace vorlane::trace {
namespace {

json::Error invalid_utf8() {
  return json::Error{kInvalidUtf8Message};
}

// Structural bytes of the text form are ASCII and an escape never produces a byte of 0x80 or above, so
// the written text is valid UTF-8 exactly when every text in the record is.
bool texts_valid(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::String:
      return json::is_valid_utf8(v.as_string());
    case json::Kind::Array:
      for (const json::Value& e : v.as_array()) {
        if (!texts_valid(e)) return false;
      }
      return true;
    case json::Kind::Object:
      for (const json::Member& m : v.as_object()) {
        if (!json::is_valid_utf8(m.key) || !texts_valid(m.value)) return false;
      }
      return true;
    default:
      return true;
  }
}

}  // namespace

template <class T>
json::Result<std::string> to_json(const T& record) {
  std::string text = json::to_text(record);
  if (!json::is_valid_utf8(text)) return std::unexpected(invalid_utf8());
  return text;
}

// Written in place at the end of `out` (no text of its own to copy); on failure `out` is as it was.
template <class T>
json::Status append_json(const T& record, std::string& out) {
  const std::size_t start = out.size();
  json::Writer w(std::move(out));
  json::write(w, record);
  out = w.take();
  if (!json::is_valid_utf8(std::string_view(out).substr(start))) {
    out.resize(start);
    return std::unexpected(invalid_utf8());
  }
  return {};
}

template <class T>
json::Result<json::Value> to_value(const T& record) {
  json::Value tree = json::to_value(record);
  if (!texts_valid(tree)) return std::unexpected(invalid_utf8());
  return tree;
}

#define INSTANTIATE(T)                                          \
  template json::Result<std::string> to_json<T>(const T&);      \
  template json::Status append_json<T>(const T&, std::string&); \
  template json::Result<json::Value> to_value<T>(const T&);

INSTANTIATE(SequenceRange)
INSTANTIATE(PtySessionRef)
INSTANTIATE(AiSessionProvider)
INSTANTIATE(SessionId)
INSTANTIATE(HostKind)
INSTANTIATE(AdapterKind)
INSTANTIATE(TerminalHost)
INSTANTIATE(TerminalRef)
INSTANTIATE(PrincipalRef)
INSTANTIATE(PrincipalAuthentication)
INSTANTIATE(EvidenceConfidence)
INSTANTIATE(PrincipalEvidence)
INSTANTIATE(ProjectResolution)
INSTANTIATE(EpisodeRef)
INSTANTIATE(CaptureClass)
INSTANTIATE(InputCapability)
INSTANTIATE(OutputCapability)
INSTANTIATE(RenderedCapability)
INSTANTIATE(BoundaryCapability)
INSTANTIATE(ChangeCapability)
INSTANTIATE(ExitCapability)
INSTANTIATE(LifecycleCapability)
INSTANTIATE(CheckpointCapability)
INSTANTIATE(PriorHistoryCapability)
INSTANTIATE(ActorCapability)
INSTANTIATE(CaptureCapabilities)
INSTANTIATE(CapturePolicy)
INSTANTIATE(PayloadRetention)
INSTANTIATE(TombstonePolicy)
INSTANTIATE(ReplayPolicy)
INSTANTIATE(RetentionPolicy)
INSTANTIATE(TraceManifest)
INSTANTIATE(DigestOmissionReason)
INSTANTIATE(PayloadRepresentation)
INSTANTIATE(PayloadDigest)
INSTANTIATE(SensitivityDisposition)
INSTANTIATE(PayloadScope)
INSTANTIATE(PayloadAuthorization)
INSTANTIATE(PayloadDescriptor)
INSTANTIATE(TraceGap)
INSTANTIATE(LedgerCompleteness)
INSTANTIATE(GapLedger)
INSTANTIATE(LifecyclePhase)
INSTANTIATE(ExitDisposition)
INSTANTIATE(ExitObservedBy)
INSTANTIATE(StreamSemantics)
INSTANTIATE(ProcessExit)
INSTANTIATE(ResizeResult)
INSTANTIATE(TerminalEventBody)
INSTANTIATE(TerminalEvent)
INSTANTIATE(SealCompleteness)
INSTANTIATE(TraceSeal)
INSTANTIATE(ControlActionKind)
INSTANTIATE(ActionApplication)
INSTANTIATE(ActionOutcome)
INSTANTIATE(TerminalControlAction)
INSTANTIATE(ObservationRepresentation)
INSTANTIATE(ObservationCompleteness)
INSTANTIATE(ObservationDelivery)
INSTANTIATE(TerminalObservation)
INSTANTIATE(TerminalEpisode)
INSTANTIATE(TerminalRelationKind)
INSTANTIATE(TerminalRelation)

#undef INSTANTIATE

}  // namespace vorlane::trace
