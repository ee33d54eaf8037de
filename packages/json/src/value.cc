#include "vorlane/json/value.h"

#include <algorithm>

namespace vorlane::json {

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const Member& m : as_object()) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Value& Value::push(std::string key, Value value) {
  auto& members = as_object();
  members.push_back(Member{std::move(key), std::move(value)});
  return members.back().value;
}

void Value::sort_keys() {
  if (is_array()) {
    for (Value& v : as_array()) v.sort_keys();
  } else if (is_object()) {
    auto& members = as_object();
    for (Member& m : members) m.value.sort_keys();
    std::stable_sort(members.begin(), members.end(),
                     [](const Member& a, const Member& b) { return a.key < b.key; });
  }
}

bool operator==(const Value& a, const Value& b) {
  return a.v_ == b.v_;
}

}  // namespace vorlane::json
