// A blocking test client for local stream sockets; every wait has a deadline.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>

#include "test_support.h"

namespace vorlane::watcher::testing {

class SocketClient {
 public:
  // Connects, retrying for up to `limit` while the server comes up.
  bool connect(const std::filesystem::path& path, std::chrono::milliseconds limit = kPatience) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::error_code ec;
      socket_.close(ec);
      socket_.connect(asio::local::stream_protocol::endpoint(path.string()), ec);
      if (!ec) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  void send(std::string_view text) {
    std::error_code ec;
    asio::write(socket_, asio::buffer(text), ec);
  }
  // One line without its line feed; nullopt on time-out or when the peer closed first.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = kPatience) {
    std::optional<std::string> out;
    bool done = false;
    asio::async_read_until(socket_, asio::dynamic_buffer(buffer_), '\n',
                           [&](std::error_code ec, std::size_t n) {
                             done = true;
                             if (ec) return;
                             out = buffer_.substr(0, n - 1);
                             buffer_.erase(0, n);
                           });
    finish(done, limit);
    return out;
  }
  // True when the peer closes within `limit` (reading and dropping anything before that).
  bool wait_closed(std::chrono::milliseconds limit = kPatience) {
    bool closed = false;
    bool done = false;
    asio::async_read(socket_, asio::dynamic_buffer(buffer_), [&](std::error_code ec, std::size_t) {
      done = true;
      closed = ec == asio::error::eof || ec == asio::error::connection_reset;
    });
    finish(done, limit);
    return closed;
  }
  void close() {
    std::error_code ec;
    socket_.close(ec);
  }
  asio::local::stream_protocol::socket& socket() { return socket_; }

 private:
  void finish(bool& done, std::chrono::milliseconds limit) {
    io_->restart();
    io_->run_for(limit);
    if (!done) {
      std::error_code ec;
      socket_.cancel(ec);
      io_->restart();
      io_->run();
    }
  }
  std::unique_ptr<asio::io_context> io_ = std::make_unique<asio::io_context>();
  std::unique_ptr<asio::local::stream_protocol::socket> socket_holder_ =
      std::make_unique<asio::local::stream_protocol::socket>(*io_);
  asio::local::stream_protocol::socket& socket_ = *socket_holder_;
  std::string buffer_;
};

}  // namespace vorlane::watcher::testing
