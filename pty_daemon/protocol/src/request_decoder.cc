#include <array>
#include <utility>

#include "codecs.h"
#include "pty_protocol/request.h"

namespace vorlane::pty {

namespace {

constexpr std::string_view kTypeTag = "type";
constexpr std::string_view kEnvelopeExpecting = "internally tagged enum DaemonRequest";

using BodyResult = json::Result<DaemonRequestBody>;

// The body of kind I from the members beside "type", or from the array elements after the kind.
template <size_t I>
BodyResult decode_body(const json::TaggedText& parts) {
  using Body = std::variant_alternative_t<I, DaemonRequestBody>;
  if constexpr (json::HasFields<Body>) {
    json::Result<Body> body = [&]() -> json::Result<Body> {
      if (!parts.array) return json::record_from_members<Body>(parts.members);
      if constexpr (!json::Codec<Body>::kArrayForm) {
        return std::unexpected(json::invalid_type(json::Value::array(), json::Fields<Body>::expecting));
      } else {
        return json::record_from_elements<Body>(parts.elements);
      }
    }();
    if (!body) return std::unexpected(std::move(body.error()));
    return DaemonRequestBody(std::in_place_index<I>, std::move(*body));
  } else {
    // A kind without members: any object members are ignored; the array form must end after the kind.
    if (parts.array && !parts.elements.empty()) {
      return std::unexpected(json::invalid_length(parts.elements.size(), json::elements_in_sequence(0)));
    }
    return DaemonRequestBody(std::in_place_index<I>);
  }
}

using BodyDecoder = BodyResult (*)(const json::TaggedText&);

constexpr std::array<BodyDecoder, std::variant_size_v<DaemonRequestBody>> kBodyDecoders =
    []<size_t... I>(std::index_sequence<I...>) {
  return std::array<BodyDecoder, sizeof...(I)>{&decode_body<I>...};
}
(std::make_index_sequence<std::variant_size_v<DaemonRequestBody>>{});

static_assert(kDaemonRequestTypes.size() == std::variant_size_v<DaemonRequestBody>);

}  // namespace

std::string_view DaemonRequest::type() const {
  return kDaemonRequestTypes[body.index()];
}

std::expected<DaemonRequest, DecodeError> decode_daemon_request(std::string_view line) {
  json::Reader reader(line);
  auto parts = json::read_tagged(reader, kTypeTag, kDaemonRequestTypes, kEnvelopeExpecting);
  if (!parts) return std::unexpected(std::move(parts.error()));
  BodyResult body = kBodyDecoders[parts->variant](*parts);
  if (!body) return std::unexpected(std::move(body.error()));
  if (auto end = reader.finish(); !end) return std::unexpected(std::move(end.error()));
  return DaemonRequest{std::move(*body)};
}

}  // namespace vorlane::pty
