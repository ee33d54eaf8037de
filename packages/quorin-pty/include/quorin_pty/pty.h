// Pseudo-consoles on POSIX pseudo-terminals (openpty).
//
// open_pty gives a master (resize, size, readers of the terminal's output, the one writer of its input) and
// a slave (starts programs on the terminal, held until the caller's pre-resume hook agrees). The parent
// keeps no slave descriptor after a successful spawn, so readers see end of output once the program and
// its descendants are gone; releasing the master and slave (both) also wakes every reader with end of output.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "quorin_pty/cmd_builder.h"
#include "quorin_pty/error.h"
#include "vorlane/platform/kept_process_tree.h"

namespace quorin_pty {

struct PtyGeometry {
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  std::uint16_t pixel_width = 0;
  std::uint16_t pixel_height = 0;
  bool operator==(const PtyGeometry&) const = default;
};

// A finished child. A normal exit keeps its code and no signal; a child killed by a signal reads as code 1
// with the signal's name (e.g. "SIGKILL").
struct PtyExitStatus {
  std::uint32_t code = 0;
  std::optional<std::string> signal;
  bool operator==(const PtyExitStatus&) const = default;
};

// Blocking byte reader of the terminal's output: a read waits for output, then takes all that is ready,
// up to the buffer's size. 0 bytes = end of output (the terminal's last program is gone, or the
// pseudo-console was released).
class PtyReader {
 public:
  virtual ~PtyReader() = default;
  virtual std::expected<std::size_t, PtyError> read(std::span<std::byte> buf) = 0;
  // Whether the terminal is to be read ahead of the caller (off at first). A caller that does much work
  // between two reads turns it on, so that a fast writer does not wait for it; turned off, what it took
  // goes once its output was read. Reads return the same bytes in the same order either way; a backend
  // whose terminal holds enough output ignores it. May be called from any thread: turning it off wakes
  // a read that waits on read-ahead (which then waits on the terminal), turning it on takes effect at
  // the next read.
  virtual void set_read_ahead(bool on) { (void)on; }
  // With read-ahead off: what it read and nobody took yet, as a read gives it (0 at the end of output),
  // without reading the terminal; nullopt once nothing is left, and from then on read-ahead holds nothing
  // (no thread, no ring, no descriptor) until it is turned on again. A caller that stops reading while
  // read-ahead is off calls it until nullopt. Nullopt while read-ahead is on.
  virtual std::optional<std::expected<std::size_t, PtyError>> take_read_ahead(std::span<std::byte> buf) {
    (void)buf;
    return std::nullopt;
  }
};

// Byte writer of the terminal's input; one write per call, returns the bytes written.
class PtyWriter {
 public:
  virtual ~PtyWriter() = default;
  // Waits as long as the terminal's input has no room.
  virtual std::expected<std::size_t, PtyError> write(std::span<const std::byte> data) = 0;
  // Waits for room no later than `deadline`: the bytes the terminal took, 0 when it took none by then.
  // Nothing is written after the call returns, so the count is exactly what reached the terminal.
  virtual std::expected<std::size_t, PtyError> write_until(
      std::span<const std::byte> data, std::chrono::steady_clock::time_point deadline) = 0;
  // Nothing to flush; succeeds.
  virtual std::expected<void, PtyError> flush() = 0;
};

class PtyChildKiller {
 public:
  virtual ~PtyChildKiller() = default;
  // SIGKILL to the child, then waits until it has exited (it is not reaped here).
  virtual std::expected<void, PtyError> kill() = 0;
  virtual std::unique_ptr<PtyChildKiller> clone_killer() = 0;
};

class PtyChild : public PtyChildKiller {
 public:
  // nullopt while running; the exit status once exited (cached: every later call gives the same).
  virtual std::expected<std::optional<PtyExitStatus>, PtyError> try_wait() = 0;
  // Blocks until the child exits.
  virtual std::expected<PtyExitStatus, PtyError> wait() = 0;
  virtual std::optional<std::uint32_t> process_id() = 0;
  // The pidfd of the child where the kernel has pidfds, else nullopt (opened on the first call).
  virtual std::optional<int> raw_handle() = 0;
};

// The child as the pre-resume hook sees it: started, its session and terminal set up, its folder changed,
// held before exec. The suspend count starts at 1; the child runs once it reaches 0.
//
// Every child starts under a keeper (vorlane/platform/kept_process_tree.h), with no descriptor but the
// terminal on 0-2: its tree is kill-on-close. The tree goes when the child, its killers and whoever took
// process_tree() have all let go of it.
class SuspendedChild {
 public:
  virtual ~SuspendedChild() = default;
  virtual int pid() const = 0;
  // The child's whole process tree.
  virtual std::shared_ptr<vorlane::platform::KeptProcessTree> process_tree() const = 0;
  virtual std::uint32_t suspend_count() const = 0;
  // Adds one to the count; returns the count before.
  virtual std::uint32_t suspend() = 0;
  // Takes one from the count (not below 0); returns the count before. Reaching 0 lets the child run.
  virtual std::uint32_t resume() = 0;
};

// Lent to one spawn, called at most once while the child is held.
using PreResumeHook = std::function<std::expected<void, PtyError>(SuspendedChild& child)>;

class PtySlave {
 public:
  virtual ~PtySlave() = default;
  virtual std::expected<std::unique_ptr<PtyChild>, PtyError> spawn(CmdBuilder cmd) = 0;
  // As spawn; `hook` runs while the child is held. A failing hook gives
  // "pre-resume hook rejected suspended child" (its error as cause); a suspend count other than 1 at resume
  // gives "unexpected ConPTY child suspend count before resume: N". Either way no process is left.
  virtual std::expected<std::unique_ptr<PtyChild>, PtyError> spawn_with_pre_resume_hook(
      CmdBuilder cmd, const PreResumeHook& hook) = 0;
};

class PtyMaster {
 public:
  virtual ~PtyMaster() = default;
  // TIOCSWINSZ with all four fields; on success size() gives the new geometry, on failure the old one.
  virtual std::expected<void, PtyError> resize(PtyGeometry geometry) = 0;
  virtual std::expected<PtyGeometry, PtyError> size() = 0;
  // Any number of readers; a chunk goes to whichever reader reads it first.
  virtual std::expected<std::unique_ptr<PtyReader>, PtyError> clone_reader() = 0;
  // Once per pseudo-console; then "writer already taken".
  virtual std::expected<std::unique_ptr<PtyWriter>, PtyError> take_writer() = 0;
};

struct OpenedPty {
  std::unique_ptr<PtySlave> slave;
  std::unique_ptr<PtyMaster> master;
};

// Backend options. Creation flags matter to Windows pseudo-consoles only; here they are worked out (and the
// warning emitted) but change nothing.
struct ConPtyBackendOptions {
  std::uint8_t base_flags = 0;
  bool request_resize_quirk = false;
  bool request_win32_input_mode = false;
  bool resize_quirk_available = false;
  bool win32_input_mode_available = false;
};

inline constexpr std::uint32_t kResizeQuirkFlag = 0x2;
inline constexpr std::uint32_t kWin32InputModeFlag = 0x4;

// The creation flags for `options`; warns once (target conwright::win::conpty) when a requested flag is
// unavailable.
std::uint32_t creation_flags(const ConPtyBackendOptions& options);

class PtyBackend {
 public:
  virtual ~PtyBackend() = default;
  virtual std::expected<OpenedPty, PtyError> open_pty(PtyGeometry geometry) = 0;
};

// The backend the daemon uses (all options zero).
std::unique_ptr<PtyBackend> new_conpty_backend();
std::unique_ptr<PtyBackend> new_conpty_backend(const ConPtyBackendOptions& options);

}  // namespace quorin_pty
