// Local sockets: folder and socket modes, the first-instance rule, the peer-uid check and waking accept.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"
#include "vorlane/platform/local_socket.h"
#include "vorlane/platform/pipe_name.h"

namespace vorlane::platform {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

constexpr int kNobodyUid = 65534;

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

std::string read_some(LocalConnection& c) {
  std::byte buf[256];
  auto n = c.read(buf);
  if (!n) return "<error>";
  return std::string(reinterpret_cast<const char*>(buf), *n);
}

TEST(PlatformPipeNameTest, SocketPathRule) {
  const std::filesystem::path dir = "/run/user/1000/vorlane";
  EXPECT_EQ(socket_path_in(dir, R"(\\.\pipe\vorlane-daemon-control-default-42)"),
            dir / "vorlane-daemon-control-default-42");
  EXPECT_EQ(socket_path_in(dir, "plain"), dir / "plain");
  const std::string long_name(120, 'n');
  auto p = socket_path_in(dir, R"(\\.\pipe\)" + long_name).string();
  // 48 bytes of the name, "-", then the first 16 hex digits of SHA-256 of the name.
  EXPECT_EQ(p, (dir / (std::string(48, 'n') + "-" + "0467d94850c02097")).string());
  EXPECT_LE(p.size(), kMaxSocketPathBytes);
  // Exactly at the limit stays unchanged; one byte more is shortened.
  std::string fits(kMaxSocketPathBytes - dir.string().size() - 1, 'f');
  EXPECT_EQ(socket_path_in(dir, fits), dir / fits);
  EXPECT_NE(socket_path_in(dir, fits + "f"), dir / (fits + "f"));
}

TEST(PlatformPipeNameTest, PipeDirFromTheEnvironment) {
  {
    ScopedEnv pipe("VORLANE_PIPE_DIR", "/custom/pipes");
    ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/7");
    EXPECT_EQ(pipe_dir(), "/custom/pipes");
  }
  {
    ScopedEnv pipe("VORLANE_PIPE_DIR", "");
    ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/7");
    EXPECT_EQ(pipe_dir(), "/run/user/7/vorlane");
  }
  {
    ScopedEnv pipe("VORLANE_PIPE_DIR", std::nullopt);
    ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    EXPECT_EQ(pipe_dir(), "/tmp/vorlane-" + std::to_string(::geteuid()));
  }
}

TEST(PlatformLocalServerTest, CreatesPrivateFolderAndSocketAndServesClients) {
  TempDir tmp;
  auto path = tmp.path() / "pipes" / "control";
  auto server = LocalServer::listen(path);
  ASSERT_TRUE(server.has_value()) << server.error().message();
  EXPECT_EQ(mode_of(tmp.path() / "pipes"), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
  auto accepted = std::async(std::launch::async, [&] { return server->accept(); });
  auto client = connect_local(path);
  ASSERT_TRUE(client.has_value()) << client.error().message();
  auto conn = accepted.get();
  ASSERT_TRUE(conn.has_value() && conn->has_value());
  ASSERT_TRUE(client->write_all("ping").has_value());
  EXPECT_EQ(read_some(**conn), "ping");
  ASSERT_TRUE((*conn)->write_all("pong").has_value());
  EXPECT_EQ(read_some(*client), "pong");
  server = std::unexpected(OsError{});  // releasing the server removes its socket file
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(PlatformLocalServerTest, LongPipeNamesGetTheShortenedSocket) {
  TempDir tmp;
  auto path = socket_path_in(tmp.path(), R"(\\.\pipe\)" + std::string(200, 'x'));
  auto server = LocalServer::listen(path);
  ASSERT_TRUE(server.has_value()) << server.error().message();
  EXPECT_TRUE(connect_local(path).has_value());
}

TEST(PlatformLocalServerTest, RefusesAFolderThatOthersCanEnter) {
  TempDir tmp;
  auto dir = tmp.path() / "open";
  std::filesystem::create_directory(dir);
  ::chmod(dir.c_str(), 0755);
  auto server = LocalServer::listen(dir / "s");
  ASSERT_FALSE(server.has_value());
  EXPECT_NE(server.error().message().find("grants group or other access"), std::string::npos);
}

TEST(PlatformLocalServerTest, StaleSocketIsReboundLiveOneRefusedOtherFilesKept) {
  TempDir tmp;
  auto path = tmp.path() / "s";
  {
    // A server that died without cleaning up leaves its socket file behind.
    auto fd = prepare_listening_socket(path);
    ASSERT_TRUE(fd.has_value());
  }
  ASSERT_TRUE(std::filesystem::is_socket(path));
  auto first = LocalServer::listen(path);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto second = LocalServer::listen(path);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().code, EADDRINUSE);
  EXPECT_TRUE(std::filesystem::is_socket(path));  // the live server keeps its file

  auto regular = tmp.path() / "file";
  std::ofstream(regular) << "data";
  auto third = LocalServer::listen(regular);
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().code, EEXIST);
  EXPECT_TRUE(std::filesystem::is_regular_file(regular));
}

TEST(PlatformLocalServerTest, PeerOfAnotherUidIsLoggedAndClosed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client under another uid";
  TempDir tmp;
  auto path = tmp.path() / "guarded";
  std::mutex m;
  std::vector<std::string> lines;
  LocalServerOptions options;
  options.log = [&](std::string_view line) {
    std::lock_guard lock(m);
    lines.emplace_back(line);
  };
  auto server = LocalServer::listen(path, options);
  ASSERT_TRUE(server.has_value()) << server.error().message();
  // Let the other uid reach the socket at all, so that only the peer check stands in its way.
  ::chmod(tmp.path().c_str(), 0711);
  ::chmod(path.c_str(), 0666);

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(kNobodyUid) != 0 || ::setuid(kNobodyUid) != 0) ::_exit(10);
    auto c = connect_local(path);
    if (!c) ::_exit(11);
    std::byte b[8];
    auto n = c->read(b);
    ::_exit(n && *n == 0 ? 0 : 12);  // closed by the server without a byte
  }
  auto accepted = std::async(std::launch::async, [&] { return server->accept(); });
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // accept() skipped the stranger and still waits: a client of our own uid is served.
  EXPECT_EQ(accepted.wait_for(100ms), std::future_status::timeout);
  auto own = connect_local(path);
  ASSERT_TRUE(own.has_value());
  auto conn = accepted.get();
  ASSERT_TRUE(conn.has_value() && conn->has_value());
  std::lock_guard lock(m);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("refused connection from uid 65534"), std::string::npos) << lines[0];
}

TEST(PlatformLocalServerTest, WakeEndsAcceptNowAndLater) {
  TempDir tmp;
  auto server = LocalServer::listen(tmp.path() / "w");
  ASSERT_TRUE(server.has_value());
  auto accepted = std::async(std::launch::async, [&] { return server->accept(); });
  EXPECT_EQ(accepted.wait_for(50ms), std::future_status::timeout);
  server->wake();
  ASSERT_EQ(accepted.wait_for(5s), std::future_status::ready);
  auto r = accepted.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  auto again = server->accept();
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());
}

TEST(PlatformLocalConnectionTest, ShutdownWakesReaderAndWritesNeverRaiseSigpipe) {
  TempDir tmp;
  auto server = LocalServer::listen(tmp.path() / "c");
  ASSERT_TRUE(server.has_value());
  auto client = connect_local(tmp.path() / "c");
  ASSERT_TRUE(client.has_value());
  auto conn = server->accept();
  ASSERT_TRUE(conn.has_value() && conn->has_value());
  auto reading = std::async(std::launch::async, [&] { return read_some(**conn); });
  EXPECT_EQ(reading.wait_for(50ms), std::future_status::timeout);
  (*conn)->shutdown();
  ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(reading.get(), "");
  // The peer is gone: a write reports EPIPE instead of killing the process.
  *conn = std::nullopt;
  std::string big(1 << 20, 'x');
  auto w = client->write_all(big);
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().code == EPIPE || w.error().code == ECONNRESET) << w.error().message();
}

TEST(PlatformPeerCheckTest, SameUserIsAccepted) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  EXPECT_EQ(peer_uid(fds[0]), ::geteuid());
  EXPECT_TRUE(peer_is_same_user(fds[0]));
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace vorlane::platform
