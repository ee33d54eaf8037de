#include "vorlane/platform/local_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

#include "vorlane/platform/pipe_name.h"
#include "vorlane/platform/secure_paths.h"

namespace vorlane::platform {
namespace {

constexpr mode_t kSocketMode = 0600;
constexpr int kListenBacklog = SOMAXCONN;

std::unexpected<OsError> fail(std::string what) {
  return std::unexpected(last_os_error(std::move(what)));
}

std::expected<sockaddr_un, OsError> make_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& native = path.native();
  if (native.empty() || native.size() > kMaxSocketPathBytes) {
    return std::unexpected(OsError{ENAMETOOLONG, "socket path " + native});
  }
  std::memcpy(addr.sun_path, native.data(), native.size());
  return addr;
}

std::expected<UniqueFd, OsError> new_stream_socket() {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail("socket");
  return fd;
}

// Whether a server answers on `path`: true when a connection succeeds (or the backlog is full). The probe
// does not block: a full backlog (a server that never accepts) fails it at once.
std::expected<bool, OsError> server_is_live(const sockaddr_un& addr, const std::filesystem::path& path) {
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe.valid()) return fail("socket");
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) return true;
  if (errno == EAGAIN) return true;
  if (errno == ECONNREFUSED || errno == ENOENT) return false;
  return fail("connect " + path.string());
}

std::expected<void, OsError> prepare_folder(const std::filesystem::path& socket_path) {
  std::filesystem::path dir = socket_path.parent_path();
  if (dir.empty()) return {};
  auto ready = ensure_private_dir(dir);
  if (ready) ready = check_private_dir(dir);
  if (!ready) {
    const SecurePathError& e = ready.error();
    if (e.reason == SecurePathError::Reason::kSystem) return std::unexpected(e.os);
    return std::unexpected(OsError{EACCES, e.message()});
  }
  return {};
}

struct BoundSocket {
  UniqueFd fd;
  dev_t dev = 0;
  ino_t ino = 0;
};

std::expected<BoundSocket, OsError> bind_and_listen(const std::filesystem::path& path) {
  if (auto ok = prepare_folder(path); !ok) return std::unexpected(ok.error());
  auto addr = make_address(path);
  if (!addr) return std::unexpected(addr.error());
  auto fd = new_stream_socket();
  if (!fd) return std::unexpected(fd.error());
  const auto* sa = reinterpret_cast<const sockaddr*>(&*addr);
  if (::bind(fd->get(), sa, sizeof(*addr)) != 0) {
    if (errno != EADDRINUSE) return fail("bind " + path.string());
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
      return std::unexpected(OsError{EEXIST, path.string() + " exists and is not a socket"});
    }
    auto live = server_is_live(*addr, path);
    if (!live) return std::unexpected(live.error());
    if (*live)
      return std::unexpected(OsError{EADDRINUSE, "a server is already listening on " + path.string()});
    // A stale socket left by a server that is gone: take its place.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail("unlink " + path.string());
    if (::bind(fd->get(), sa, sizeof(*addr)) != 0) return fail("bind " + path.string());
  }
  if (::chmod(path.c_str(), kSocketMode) != 0) return fail("chmod " + path.string());
  if (::listen(fd->get(), kListenBacklog) != 0) return fail("listen " + path.string());
  BoundSocket bound;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    bound.dev = st.st_dev;
    bound.ino = st.st_ino;
  }
  bound.fd = std::move(*fd);
  return bound;
}

void default_log(std::string_view line) {
  std::cerr << line << '\n';
}

}  // namespace

// ---- LocalConnection

struct LocalConnection::State {
  UniqueFd fd;
  std::mutex write_mutex;
};

LocalConnection::LocalConnection(UniqueFd fd) : state_(std::make_unique<State>()) {
  state_->fd = std::move(fd);
}
LocalConnection::LocalConnection(LocalConnection&&) noexcept = default;
LocalConnection& LocalConnection::operator=(LocalConnection&&) noexcept = default;
LocalConnection::~LocalConnection() = default;

int LocalConnection::fd() const {
  return state_ ? state_->fd.get() : -1;
}

std::expected<std::size_t, OsError> LocalConnection::read(std::span<std::byte> buf) {
  while (true) {
    ssize_t n = ::recv(state_->fd.get(), buf.data(), buf.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == ECONNRESET) return 0;
    return fail("read");
  }
}

std::expected<void, OsError> LocalConnection::write_all(std::span<const std::byte> data) {
  std::lock_guard lock(state_->write_mutex);
  while (!data.empty()) {
    ssize_t n = ::send(state_->fd.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, OsError> LocalConnection::write_all(std::string_view data) {
  return write_all(std::as_bytes(std::span(data.data(), data.size())));
}

std::expected<void, OsError> LocalConnection::write_all_parts(std::span<const std::string_view> parts) {
  constexpr std::size_t kMaxParts = 64;  // per sendmsg; far below IOV_MAX
  std::lock_guard lock(state_->write_mutex);
  std::size_t next = 0;    // first part not yet handed to sendmsg
  std::size_t offset = 0;  // bytes of parts[next] already written
  while (next < parts.size()) {
    iovec iov[kMaxParts];
    std::size_t count = 0;
    for (std::size_t i = next; i < parts.size() && count < kMaxParts; ++i) {
      const std::string_view part = i == next ? parts[i].substr(offset) : parts[i];
      if (part.empty()) continue;
      iov[count++] = iovec{const_cast<char*>(part.data()), part.size()};
    }
    if (count == 0) break;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    ssize_t n = ::sendmsg(state_->fd.get(), &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    auto left = static_cast<std::size_t>(n);
    while (next < parts.size() && left >= parts[next].size() - offset) {
      left -= parts[next].size() - offset;
      offset = 0;
      ++next;
    }
    offset += left;
  }
  return {};
}

std::expected<std::size_t, OsError> LocalConnection::try_write(std::string_view data) {
  std::unique_lock lock(state_->write_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return 0;
  for (;;) {
    ssize_t n = ::send(state_->fd.get(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return fail("write");
  }
}

void LocalConnection::shutdown() {
  if (state_ && state_->fd.valid()) ::shutdown(state_->fd.get(), SHUT_RDWR);
}

// ---- LocalServer

struct LocalServer::State {
  std::filesystem::path path;
  LocalServerOptions options;
  BoundSocket socket;
  UniqueFd wake;  // an eventfd: one descriptor per listener
  std::atomic<bool> woken{false};
};

LocalServer::LocalServer(std::unique_ptr<State> state) : state_(std::move(state)) {}
LocalServer::LocalServer(LocalServer&&) noexcept = default;
LocalServer& LocalServer::operator=(LocalServer&&) noexcept = default;

LocalServer::~LocalServer() {
  if (!state_) return;
  struct stat st {};
  if (::lstat(state_->path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == state_->socket.dev &&
      st.st_ino == state_->socket.ino) {
    ::unlink(state_->path.c_str());
  }
}

std::expected<LocalServer, OsError> LocalServer::listen(const std::filesystem::path& socket_path,
                                                        LocalServerOptions options) {
  auto state = std::make_unique<State>();
  state->path = socket_path;
  state->options = std::move(options);
  if (!state->options.log) state->options.log = default_log;
  auto bound = bind_and_listen(socket_path);
  if (!bound) return std::unexpected(bound.error());
  state->socket = std::move(*bound);
  int flags = ::fcntl(state->socket.fd.get(), F_GETFL);
  ::fcntl(state->socket.fd.get(), F_SETFL, flags | O_NONBLOCK);
  state->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state->wake.valid()) return fail("eventfd");
  return LocalServer(std::move(state));
}

const std::filesystem::path& LocalServer::path() const {
  return state_->path;
}

void LocalServer::wake() {
  state_->woken.store(true);
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(state_->wake.get(), &one, sizeof(one));
}

std::expected<std::optional<LocalConnection>, OsError> LocalServer::accept() {
  while (!state_->woken.load()) {
    pollfd fds[2] = {{state_->socket.fd.get(), POLLIN, 0}, {state_->wake.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return fail("poll");
    }
    if (state_->woken.load() || (fds[1].revents & POLLIN) != 0) break;
    if ((fds[0].revents & POLLIN) == 0) continue;
    UniqueFd peer(::accept4(state_->socket.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!peer.valid()) {
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      return fail("accept " + state_->path.string());
    }
    std::string refusal;
    if (!peer_is_same_user(peer.get(), &refusal)) {
      state_->options.log(refusal + " on " + state_->path.string());
      continue;  // `peer` closes here
    }
    return std::optional<LocalConnection>(LocalConnection(std::move(peer)));
  }
  return std::optional<LocalConnection>();
}

// ---- free functions

std::expected<UniqueFd, OsError> prepare_listening_socket(const std::filesystem::path& socket_path) {
  auto bound = bind_and_listen(socket_path);
  if (!bound) return std::unexpected(bound.error());
  return std::move(bound->fd);
}

void remove_socket_file(const std::filesystem::path& socket_path) {
  struct stat st {};
  if (::lstat(socket_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(socket_path.c_str());
}

namespace {

std::expected<ucred, OsError> peer_credentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return fail("getsockopt(SO_PEERCRED)");
  return cred;
}

}  // namespace

std::expected<unsigned, OsError> peer_uid(int fd) {
  auto cred = peer_credentials(fd);
  if (!cred) return std::unexpected(cred.error());
  return static_cast<unsigned>(cred->uid);
}

std::expected<int, OsError> peer_process_id(int fd) {
  auto cred = peer_credentials(fd);
  if (!cred) return std::unexpected(cred.error());
  return static_cast<int>(cred->pid);
}

bool peer_is_same_user(int fd, std::string* refusal_line) {
  auto uid = peer_uid(fd);
  const unsigned self = ::geteuid();
  if (uid && *uid == self) return true;
  if (refusal_line) {
    if (uid) {
      *refusal_line = "⚠️ refused connection from uid " + std::to_string(*uid) + " (expected uid " +
                      std::to_string(self) + ")";
    } else {
      *refusal_line = "⚠️ refused connection with unknown peer credentials: " + uid.error().message();
    }
  }
  return false;
}

std::expected<LocalConnection, OsError> connect_local(const std::filesystem::path& socket_path) {
  auto addr = make_address(socket_path);
  if (!addr) return std::unexpected(addr.error());
  auto fd = new_stream_socket();
  if (!fd) return std::unexpected(fd.error());
  while (::connect(fd->get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    if (errno != EINTR) return fail("connect " + socket_path.string());
  }
  return LocalConnection(std::move(*fd));
}

std::expected<LocalConnection, OsError> connect_local(const std::filesystem::path& socket_path,
                                                      std::chrono::steady_clock::time_point deadline) {
  // A local socket has no connect in progress: a full backlog fails a non-blocking connect at once
  // (EAGAIN), so it is tried again until the deadline.
  constexpr auto kRetryDelay = std::chrono::milliseconds(5);
  auto addr = make_address(socket_path);
  if (!addr) return std::unexpected(addr.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return fail("socket");
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return fail("connect " + socket_path.string());
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::unexpected(OsError{ETIMEDOUT, "connect " + socket_path.string()});
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kRetryDelay, deadline - now));
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail("fcntl");
  return LocalConnection(std::move(fd));
}

std::expected<std::size_t, OsError> read_by(LocalConnection& connection, std::span<std::byte> buf,
                                            std::chrono::steady_clock::time_point deadline) {
  pollfd p{connection.fd(), POLLIN, 0};
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(OsError{ETIMEDOUT, "read"});
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT32_MAX)));
    if (ready < 0 && errno != EINTR) return fail("poll");
    if (ready > 0) return connection.read(buf);
  }
}

bool is_out_of_resources(const OsError& error) {
  return error.code == EMFILE || error.code == ENFILE || error.code == ENOMEM || error.code == ENOBUFS;
}

}  // namespace vorlane::platform
