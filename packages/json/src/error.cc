#include "vorlane/json/error.h"

#include <fmt/format.h>

namespace vorlane::json {

std::string Error::display() const {
  if (!positioned()) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

}  // namespace vorlane::json
