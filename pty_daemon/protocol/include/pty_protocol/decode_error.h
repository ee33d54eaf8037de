// The failure of a request decoder: the JSON module's error. Errors met while the request text itself was
// read carry a position (line and column from 1, displayed "{message} at line {} column {}"); errors met
// while a body is decoded from the buffered value carry none and display as the message alone.
#ifndef PTY_PROTOCOL_DECODE_ERROR_H_
#define PTY_PROTOCOL_DECODE_ERROR_H_

#include "vorlane/json/error.h"

namespace vorlane::pty {

using DecodeError = json::Error;

}  // namespace vorlane::pty

#endif  // PTY_PROTOCOL_DECODE_ERROR_H_
