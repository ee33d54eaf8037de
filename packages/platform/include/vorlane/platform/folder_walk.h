// A path walked to its folder as the kernel resolves it, one name at a time on opened folders: symbolic
// links followed (an absolute target starts again at the root, at most kMaxLinks of them), ".." taken on
// the folder opened so far, never on the name. Before each step that asks a file system anything, the
// walker is told on which mount that step is made, so that a step that never returns can be charged to
// the mount where it waits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "vorlane/platform/unique_fd.h"

namespace vorlane::platform {

// The id of the mount `fd` is on, as the first field of /proc/self/mountinfo names it. Read from
// /proc/self/fdinfo, so that the file system itself is never asked (an unanswering one cannot hold it up);
// nullopt when that cannot be read.
std::optional<std::uint64_t> mount_id_of(int fd);

class FolderWalkSteps {
 public:
  // A step in the mount `mount` is about to be made; false stops the walk before it.
  virtual bool enter(std::uint64_t mount) = 0;
  // That step returned.
  virtual void leave(std::uint64_t mount) = 0;

 protected:
  ~FolderWalkSteps() = default;
};

struct FolderWalkEnd {
  // 0 when the walk reached a folder; else why it did not (ENOENT, ENOTDIR, EACCES, ELOOP, ...).
  int error = 0;
  // The walk was stopped by FolderWalkSteps::enter (error is 0 then).
  bool stopped = false;
  // The mount the walk is in at its end: that of the folder reached, or of the folder where it failed or
  // stopped; 0 when not known.
  std::uint64_t mount = 0;
  // The folder reached (opened with O_PATH); not valid when the walk failed or stopped.
  UniqueFd folder;
};

// The kernel's bound on the links followed in one look-up.
inline constexpr int kMaxLinks = 40;

// Walks `path` (a relative one from this process's folder). Blocks as long as each file system on the
// way takes to answer.
FolderWalkEnd walk_folder(const std::filesystem::path& path, FolderWalkSteps& steps);

}  // namespace vorlane::platform
