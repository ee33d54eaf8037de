// Terminal query answers: finds the known terminal queries in a session's output and gives the fixed
// replies a terminal would type. A query cut short by the end of a chunk (at most 6 bytes) is carried
// into the next chunk.
//
// Table (query -> reply), ESC = 0x1B, ST = ESC followed by a backslash:
//   ESC[0c, ESC[c -> ESC[?62;22c        ESC[>0c, ESC[>c -> ESC[>1;0;0c
//   ESC[>q -> ESC P>|vorlane-pty(200) ST      ESC[?u -> ESC[?0u      ESC[>4;?m -> ESC[>4;0$y
//   ESC]11;? -> ESC]11;rgb:0000/0000/0000 ST   ESC]10;? -> ESC]10;rgb:ffff/ffff/ffff ST
//   ESC[6n -> ESC[1;1R
// The colour queries match on their first six bytes; their terminator is not looked at.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorlane::pty {

class TerminalQueryScanner {
 public:
  // Replies for the queries found in carry + chunk, in the order found.
  std::vector<std::string_view> scan(std::string_view chunk);
  const std::string& carry() const { return carry_; }

 private:
  std::string carry_;
};

}  // namespace vorlane::pty
