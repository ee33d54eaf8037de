#include "oxel_watcher/layout.h"

#include <cstdlib>

#include <vorlane/platform/known_folders.h>
#include <vorlane/platform/pipe_name.h>
#include <vorlane/platform/secure_paths.h>

#include "oxel_watcher/db.h"

namespace vorlane::watcher {
namespace {

constexpr std::string_view kFallbackPipeStem = "oxel-watcher-control";

}  // namespace

std::optional<std::filesystem::path> watcher_home_dir() {
  auto home = platform::home_dir();
  if (!home || !platform::roaming_app_data_dir() || !platform::folder_from_env("LOCALAPPDATA"))
    return std::nullopt;
  return home;
}

Result<WatcherPaths> resolve_watcher_paths() {
  auto home = watcher_home_dir();
  if (!home) return fail(std::string(kHomeUnknown));
  std::filesystem::path roaming;
  const char* appdata = std::getenv("APPDATA");
  if (appdata != nullptr && *appdata != '\0' && tesscache::is_valid_utf8(appdata)) {
    roaming = appdata;
  } else {
    roaming = *platform::roaming_app_data_dir();
  }
  WatcherPaths p;
  p.data_root = roaming / "Vorlane";
  p.protocols_dir = p.data_root / "protocols";
  p.database_dir = p.protocols_dir / "oxel/database";
  p.runtime_dir = p.protocols_dir / "oxel/runtime";
  p.sockets_dir = *home / ".vorlane/runtime/sockets/oxel";
  return p;
}

std::filesystem::path log_file_path(const std::filesystem::path& home) {
  return home / "Library/Logs/Vorlane/vorlane-oxel-watcher.log";
}

Result<void> create_watcher_folders(const WatcherPaths& paths) {
  for (const auto* dir : {&paths.database_dir, &paths.runtime_dir, &paths.sockets_dir}) {
    if (auto r = platform::ensure_private_dir(*dir); !r) return fail(r.error().message());
  }
  return {};
}

std::string control_pipe_name(const std::filesystem::path& socket_path) {
  std::string stem;
  auto name = socket_path.filename().native();
  if (name.empty() || !tesscache::is_valid_utf8(name)) {
    stem = kFallbackPipeStem;
  } else {
    stem = name;
  }
  // One pass over the text, as a plain replace-all does (pieces that meet after a removal stay).
  constexpr std::string_view kSock = ".sock";
  std::string out = "vorlane-";
  std::size_t from = 0;
  for (std::size_t at = stem.find(kSock); at != std::string::npos; at = stem.find(kSock, from)) {
    out.append(stem, from, at - from);
    from = at + kSock.size();
  }
  out.append(stem, from);
  return out;
}

std::filesystem::path control_socket_for(const WatcherPaths& paths) {
  return platform::socket_path_for_pipe(control_pipe_name(paths.sockets_dir / kControlSocketFile));
}

}  // namespace vorlane::watcher
