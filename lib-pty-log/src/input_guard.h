// The byte-level guard of the terminal grid: runs over the output before the terminal library parses it
// and removes the few byte sequences that the library mishandles in its parser, whatever state follows.
//
//  - A control sequence (ESC [) with more parameters than the library's table holds: the library writes
//    the extra parameters past the table, over its own callbacks. Separators past the limit are dropped,
//    so the digits after them join the last parameter.
//  - A C1 control written in UTF-8 (U+0080 to U+009F, the bytes C2 80 to C2 9F): the library prints it as
//    a character of width -1, which walks the cursor left of the row's start, where later sequences write
//    outside their tables. Such controls are dropped.
//
// The guard tracks only what it needs (escape, the start of a control sequence, its parameters) and keeps
// that across feeds; a C2 byte at the end of a feed waits for the next feed.
#pragma once

#include <string>
#include <string_view>

namespace vorlane::pty_log {

class InputGuard {
 public:
  // The most parameter separators one control sequence keeps (the library holds 16 parameters and counts
  // one more when the parameters end).
  static constexpr int kMaxSeparators = 14;

  // The bytes to hand on: `bytes` itself when nothing needs removing, else a view of an internal buffer
  // that stays valid until the next call.
  std::string_view filter(std::string_view bytes);

  void reset() { *this = InputGuard(); }

 private:
  enum class Phase { kGround, kEscape, kCsiLeader, kCsiArgs };

  // Moves the phase on over one byte that is handed on; false when the byte is to be dropped.
  bool admit(unsigned char c);

  Phase phase_ = Phase::kGround;
  int separators_ = 0;
  bool held_lead_ = false;
  std::string out_;
};

}  // namespace vorlane::pty_log
