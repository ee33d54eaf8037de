#include "fixtures.h"

#include <gtest/gtest.h>

#include "vorlane/json/reader.h"
#include "vorlane/json/writer.h"

namespace vorlane::pty::testing {

std::string with(std::string_view object, std::string_view key, std::optional<std::string_view> value) {
  auto tree = json::parse(object);
  EXPECT_TRUE(tree.has_value()) << object;
  auto& members = tree->as_object();
  for (auto it = members.begin(); it != members.end(); ++it) {
    if (it->key != key) continue;
    if (value) {
      it->value = *json::parse(*value);
    } else {
      members.erase(it);
    }
    return json::to_text(*tree);
  }
  if (value) members.push_back(json::Member{std::string(key), *json::parse(*value)});
  return json::to_text(*tree);
}

DaemonRequest decoded(std::string_view line) {
  auto r = decode_daemon_request(line);
  EXPECT_TRUE(r.has_value()) << line << "\n  -> " << (r ? "" : r.error().display());
  return r ? std::move(*r) : DaemonRequest{};
}

std::string error_of(std::string_view line) {
  auto r = decode_daemon_request(line);
  return r ? "" : r.error().display();
}

bool positioned(std::string_view line) {
  auto r = decode_daemon_request(line);
  return !r && r.error().positioned();
}

}  // namespace vorlane::pty::testing
