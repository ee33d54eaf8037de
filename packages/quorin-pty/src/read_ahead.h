// The terminal's output, read ahead of its reader.
//
// A terminal hands its output over a few kilobytes at a time and holds only a little more (about 12 kB
// on Linux) before the program writing it is stopped. A reader that does much between two reads (hands
// each chunk to several clients) thus sets the pace of a fast writer like `cat`: every moment it is not
// in read(2) the writer stands still. While read-ahead is on, a thread of its own does nothing but read:
// it drains the terminal into a ring of kRingBytes while the reader is busy, as the pipe behind a
// pseudo-console does elsewhere, and the reader takes everything gathered there, up to its buffer.
// While it is off the thread stays out of the terminal; once the ring is empty the reader drops the
// ReadAhead and reads the terminal itself, without a hand-off per chunk.
//
// Flow control stays: with the ring full the thread stops reading until the reader takes some, so a
// reader that stops reading still stops the writer, kRingBytes later. The end of output (the last
// program left the terminal, or the pseudo-console was released) and a read failure reach the reader
// after every byte read before them. Dropping the ReadAhead ends the thread; what it read and nobody
// took goes with it.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "pty_state.h"
#include "quorin_pty/error.h"

namespace quorin_pty::internal {

class ReadAhead {
 public:
  static constexpr std::size_t kRingBytes = 128 * 1024;

  // Starts the thread over `fd`, the terminal's non-blocking master, with read-ahead off; `closed` is
  // raised when the pseudo-console is released. Null when the system refuses the thread (or its
  // wake-up descriptor).
  static std::unique_ptr<ReadAhead> start(std::shared_ptr<const UniqueFd> fd,
                                          std::shared_ptr<CloseSignal> closed);
  // Ends the thread; it does not wait for it.
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // May be called from any thread; turned off, a take() waiting for bytes returns what there is, or
  // nullopt once the thread is out of the terminal.
  void set_on(bool on);

  // What was read ahead, as much as fits into `buf`, or 0 at the end of output (or the failure) once
  // everything before it was taken. With read-ahead on, waits for one of them. With it off and nothing
  // gathered, nullopt: the caller reads the terminal itself (the thread is not reading it then).
  std::optional<std::expected<std::size_t, PtyError>> take(std::span<std::byte> buf);

 private:
  struct State;
  explicit ReadAhead(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace quorin_pty::internal
