#include "vorlane/platform/path_metadata.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "vorlane/platform/unique_fd.h"

namespace vorlane::platform {
namespace {

// The folder part of a path longer than the system accepts, opened a few components at a time (links
// in it followed, as a path lookup does). Invalid when a component cannot be opened.
UniqueFd open_long_parent(const std::filesystem::path& parent) {
  // Each openat() gets at most this much of the path, well below PATH_MAX.
  constexpr std::size_t kChunkBytes = PATH_MAX / 2;
  UniqueFd dir(::open(parent.is_absolute() ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::string chunk;
  const auto descend = [&] {
    if (chunk.empty() || !dir.valid()) return;
    dir.reset(::openat(dir.get(), chunk.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    chunk.clear();
  };
  for (const auto& component : parent.relative_path()) {
    const std::string& name = component.native();
    if (name.empty()) continue;
    if (!chunk.empty() && chunk.size() + 1 + name.size() > kChunkBytes) descend();
    if (!chunk.empty()) chunk.push_back('/');
    chunk.append(name);
  }
  descend();
  return dir;
}

PathMetadata from_stat(PathMetadata m, const struct stat& st) {
  m.exists = true;
  m.is_folder = S_ISDIR(st.st_mode);
  m.length = static_cast<std::int64_t>(st.st_size);
  m.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  m.device = static_cast<std::int64_t>(st.st_dev);
  m.inode = static_cast<std::int64_t>(st.st_ino);
  return m;
}

bool refused(int err) {
  return err == EACCES || err == EPERM;
}

}  // namespace

PathMetadata read_path_metadata(const std::filesystem::path& path) {
  PathMetadata m;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    m.unreadable = refused(errno);
    if (errno != ENAMETOOLONG || path.filename().empty()) return m;
    // Longer than one lookup takes: read through the folder that holds it.
    const UniqueFd dir = open_long_parent(path.parent_path());
    const auto name = path.filename();
    if (!dir.valid() || ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      m.unreadable = refused(errno);
      return m;
    }
    m.is_symlink = S_ISLNK(st.st_mode);
    m.is_real_folder = S_ISDIR(st.st_mode);
    if (m.is_symlink && ::fstatat(dir.get(), name.c_str(), &st, 0) != 0) {
      m.unreadable = refused(errno);
      return m;
    }
    return from_stat(m, st);
  }
  m.is_symlink = S_ISLNK(st.st_mode);
  m.is_real_folder = S_ISDIR(st.st_mode);
  if (m.is_symlink && ::stat(path.c_str(), &st) != 0) {
    m.unreadable = refused(errno);
    return m;
  }
  return from_stat(m, st);
}

}  // namespace vorlane::platform
