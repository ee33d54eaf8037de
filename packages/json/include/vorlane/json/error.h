// Errors of the JSON module.
//
// An Error is a message and, when it was found while text was read, the position at which reading
// stopped: line = 1 + the number of line feeds before the stop point, column = the number of bytes from
// the start of that line to the stop point (it can be 0). Errors found while a buffered Value is decoded
// carry no position (line 0); the caller that read the text may give them one with Reader::position().
//
// Display: "{message} at line {line} column {column}" when positioned, else the message alone.
#ifndef VORLANE_JSON_ERROR_H_
#define VORLANE_JSON_ERROR_H_

#include <cstdint>
#include <expected>
#include <string>

namespace vorlane::json {

struct Error {
  std::string message;
  std::uint32_t line = 0;  // 0: no position
  std::uint32_t column = 0;

  bool positioned() const { return line != 0; }
  // The display text described above.
  std::string display() const;

  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// An unpositioned error with the given message.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

}  // namespace vorlane::json

#endif  // VORLANE_JSON_ERROR_H_
