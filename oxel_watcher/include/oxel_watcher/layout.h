// The watcher's folders (nothing is created by resolve_watcher_paths):
//   data_root      <roaming application data>/Vorlane   (APPDATA when set, else the platform's roaming
//                                                         data folder, $XDG_DATA_HOME or ~/.local/share)
//   protocols_dir  data_root/protocols
//   database_dir   protocols_dir/oxel/database          holds oxel-watcher.db
//   runtime_dir    protocols_dir/oxel/runtime           holds the lock files
//   sockets_dir    <home>/.vorlane/runtime/sockets/oxel  (the control socket path's folder; nothing is made
//   there)
// The log file is <home>/Library/Logs/Vorlane/vorlane-oxel-watcher.log.
// The control socket path sockets_dir/oxel-watcher-control.sock names the control pipe
// "vorlane-oxel-watcher-control" (control_pipe_name), whose socket lives in the platform's pipe folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "oxel_watcher/error.h"

namespace vorlane::watcher {

struct WatcherPaths {
  std::filesystem::path data_root;
  std::filesystem::path protocols_dir;
  std::filesystem::path database_dir;
  std::filesystem::path runtime_dir;
  std::filesystem::path sockets_dir;
};

inline constexpr std::string_view kControlSocketFile = "oxel-watcher-control.sock";
inline constexpr std::string_view kHomeUnknown = "Cannot determine home directory";

// The home folder, known only when home, roaming and local application-data folders all resolve.
std::optional<std::filesystem::path> watcher_home_dir();
Result<WatcherPaths> resolve_watcher_paths();
std::filesystem::path log_file_path(const std::filesystem::path& home);
// Creates database_dir, runtime_dir and sockets_dir (with ancestors), in that order.
Result<void> create_watcher_folders(const WatcherPaths& paths);

// Last component of `socket_path` (or "oxel-watcher-control"), every ".sock" removed, "vorlane-" in front.
std::string control_pipe_name(const std::filesystem::path& socket_path);
// Where the control pipe's socket lives (platform pipe folder).
std::filesystem::path control_socket_for(const WatcherPaths& paths);

}  // namespace vorlane::watcher
