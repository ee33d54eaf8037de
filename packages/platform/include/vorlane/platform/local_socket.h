// Local stream sockets standing in for named pipes.
//
// Server side: the socket folder is created 0700 (an existing one must be a real folder owned by the
// effective user without group/other access), the socket is made 0600, and every accepted peer is checked
// with SO_PEERCRED: a peer of another uid is logged and closed. First-instance rule: when the path is taken
// by a live server (connect succeeds) listening fails with EADDRINUSE; a stale socket (connect refused) is
// removed and bound again; a path that is not a socket is never removed (EEXIST).
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "vorlane/platform/os_error.h"
#include "vorlane/platform/unique_fd.h"

namespace vorlane::platform {

// One connected stream; blocking I/O. Writes are serialised by a per-connection lock and never raise
// SIGPIPE. Any thread may call shutdown() to wake a reader blocked in read().
class LocalConnection {
 public:
  explicit LocalConnection(UniqueFd fd);
  LocalConnection(LocalConnection&&) noexcept;
  LocalConnection& operator=(LocalConnection&&) noexcept;
  ~LocalConnection();

  // Reads up to buf.size() bytes; 0 means the peer closed (or shutdown() was called).
  std::expected<std::size_t, OsError> read(std::span<std::byte> buf);
  // Writes all of `data` under the connection's write lock (MSG_NOSIGNAL).
  std::expected<void, OsError> write_all(std::span<const std::byte> data);
  std::expected<void, OsError> write_all(std::string_view data);
  // Writes every part in order as one stream of bytes, with as few system calls as the parts allow.
  std::expected<void, OsError> write_all_parts(std::span<const std::string_view> parts);
  // Writes as much of `data` as the socket takes at once, without waiting: the number of bytes written,
  // 0 when the socket is full or another thread is writing.
  std::expected<std::size_t, OsError> try_write(std::string_view data);
  // Shuts both directions down; blocked readers and writers return.
  void shutdown();
  // The descriptor (still owned by this object).
  int fd() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct LocalServerOptions {
  // Called with one line for every refused peer; the default writes the line to standard error.
  std::function<void(std::string_view line)> log;
};

// A listening socket whose accept() another thread can wake (wake()) at shutdown. The destructor closes
// the socket and removes its file if it is still the one this server bound.
class LocalServer {
 public:
  // Listens on `socket_path`, creating its folder as described above.
  static std::expected<LocalServer, OsError> listen(const std::filesystem::path& socket_path,
                                                    LocalServerOptions options = {});
  LocalServer(LocalServer&&) noexcept;
  LocalServer& operator=(LocalServer&&) noexcept;
  ~LocalServer();

  // Waits for the next peer of the same uid; refused peers are logged, closed and skipped.
  // Returns nullopt once wake() has been called (then at every later call too).
  std::expected<std::optional<LocalConnection>, OsError> accept();
  // Thread-safe; makes a blocked and every later accept() return nullopt.
  void wake();
  const std::filesystem::path& path() const;

 private:
  struct State;
  explicit LocalServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Prepares the folder and the socket file by the rules above and returns a LISTENING, close-on-exec
// socket fd bound to `socket_path` (for callers that run their own accept loop, e.g. with Asio).
// The caller removes the file when done (remove_socket_file).
std::expected<UniqueFd, OsError> prepare_listening_socket(const std::filesystem::path& socket_path);

// Removes a socket file if it is a socket (never other kinds of files).
void remove_socket_file(const std::filesystem::path& socket_path);

// The uid of the peer of a connected local socket (SO_PEERCRED).
std::expected<unsigned, OsError> peer_uid(int fd);

// The process id of the peer of a connected local socket (SO_PEERCRED): the process that made the socket.
std::expected<int, OsError> peer_process_id(int fd);

// True when the peer of the connected local socket `fd` runs as this process's effective uid.
// On a mismatch it also returns false and fills `refusal_line` (when given) with a log line.
bool peer_is_same_user(int fd, std::string* refusal_line = nullptr);

// Connects to a server's socket (close-on-exec, blocking).
std::expected<LocalConnection, OsError> connect_local(const std::filesystem::path& socket_path);
// The same, but a server that does not take the connection by `deadline` (its backlog full, as that of a
// server that never accepts or is stopped) fails it with ETIMEDOUT. The connection is blocking.
std::expected<LocalConnection, OsError> connect_local(const std::filesystem::path& socket_path,
                                                      std::chrono::steady_clock::time_point deadline);
// Reads what the peer sent, waiting for it until `deadline` at most (then ETIMEDOUT): a peer that dribbles
// bytes holds a series of reads no longer than their common deadline.
std::expected<std::size_t, OsError> read_by(LocalConnection& connection, std::span<std::byte> buf,
                                            std::chrono::steady_clock::time_point deadline);

// Whether an accept() failure means this process is out of descriptors or memory (EMFILE, ENFILE, ENOMEM,
// ENOBUFS). The connection stays queued, so an accept loop waits kAcceptBackoff before the next try (and
// logs such a burst once) instead of spinning.
bool is_out_of_resources(const OsError& error);
inline constexpr std::chrono::milliseconds kAcceptBackoff{100};

}  // namespace vorlane::platform
