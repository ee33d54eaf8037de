// Fuzz target for the strict reader: whole texts, records read from text and from buffered values,
// and the write/read round trip of every accepted document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "../tests/fixtures.h"
#include "vorlane/json/base64.h"
#include "vorlane/json/reader.h"
#include "vorlane/json/text.h"
#include "vorlane/json/writer.h"

namespace vj = vorlane::json;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
void read_record(std::string_view text, const vj::Result<vj::Value>& tree) {
  auto from_text = vj::from_text<T>(text);
  if (from_text) {
    // What was accepted writes and reads back to the same record.
    auto again = vj::from_text<T>(vj::to_text(*from_text));
    check(again.has_value() && *again == *from_text);
  } else {
    check(from_text.error().positioned());
  }
  if (tree) {
    auto from_value = vj::from_value<T>(*tree);
    if (!from_value) check(!from_value.error().positioned());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = vj::parse(text);
  if (tree) {
    std::string written = vj::to_text(*tree);
    auto back = vj::parse(written);
    check(back.has_value() && *back == *tree);
  } else {
    check(tree.error().positioned());
  }
  vj::Reader skipper(text);
  auto skipped = skipper.skip_value();
  if (skipped) skipped = skipper.finish();
  check(skipped.has_value() == tree.has_value());

  read_record<fixtures::TerminalEvent>(text, tree);
  read_record<fixtures::TraceGap>(text, tree);
  read_record<fixtures::CreateSession>(text, tree);

  if (auto bytes = vj::decode_base64(text)) check(vj::encode_base64(*bytes) == text);
  std::string_view trimmed = vj::trim_white_space(text);
  check(trimmed.size() <= text.size());
  return 0;
}
