#include "vorlane/platform/path_metadata.h"

#include <sys/stat.h>

namespace vorlane::platform {

PathMetadata read_path_metadata(const std::filesystem::path& path) {
  PathMetadata m;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return m;
  m.is_symlink = S_ISLNK(st.st_mode);
  m.is_real_folder = S_ISDIR(st.st_mode);
  if (m.is_symlink && ::stat(path.c_str(), &st) != 0) return m;
  m.exists = true;
  m.is_folder = S_ISDIR(st.st_mode);
  m.length = static_cast<std::int64_t>(st.st_size);
  return m;
}

}  // namespace vorlane::platform
