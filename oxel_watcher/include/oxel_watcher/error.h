// Errors of the watcher: a message with a chain of causes, innermost last.
//
// Display forms:
//   message()  the outermost message only (what the daemon stores in the database)
//   chain()    "outer: cause: inner cause" (what log lines show for an error with its causes)
//   report()   the outermost message, then one "Caused by: ..." line per cause (standard error report)
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace vorlane::watcher {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // A new error whose message is `outer` and whose first cause is this error.
  Error context(std::string outer) const&;
  Error context(std::string outer) &&;

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }
  std::string chain() const;
  std::string report() const;

 private:
  std::string message_;
  std::vector<std::string> causes_;  // outermost first
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

}  // namespace vorlane::watcher
