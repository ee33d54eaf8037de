// Where the socket of a named pipe lives.
//
// A pipe named \\.\pipe\NAME (or just NAME) is the Unix stream socket <pipe dir>/NAME, where <pipe dir> is
// $VORLANE_PIPE_DIR when set and non-empty, else $XDG_RUNTIME_DIR/vorlane when XDG_RUNTIME_DIR is set and
// non-empty, else /tmp/vorlane-<euid>. When <pipe dir>/NAME is longer than 107 bytes (it would not fit a
// socket address) the socket is <pipe dir>/ + the first 48 bytes of NAME + "-" + the first 16 lower-case hex
// digits of SHA-256(NAME).
#pragma once

#include <filesystem>
#include <string_view>

namespace vorlane::platform {

// The longest socket path that fits sockaddr_un (without its terminating NUL).
inline constexpr std::size_t kMaxSocketPathBytes = 107;

// <pipe dir> from the environment, as described above.
std::filesystem::path pipe_dir();

// NAME without a leading \\.\pipe\ prefix (unchanged when there is none).
std::string_view strip_pipe_prefix(std::string_view pipe_name);

// The socket path of `pipe_name` inside `dir` by the rule above.
std::filesystem::path socket_path_in(const std::filesystem::path& dir, std::string_view pipe_name);

// The socket path of `pipe_name` inside pipe_dir().
std::filesystem::path socket_path_for_pipe(std::string_view pipe_name);

}  // namespace vorlane::platform
