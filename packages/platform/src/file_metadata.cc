#include "vorlane/platform/file_metadata.h"

#include <sys/stat.h>

namespace vorlane::platform {

std::optional<std::int64_t> metadata_length(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_size);
}

}  // namespace vorlane::platform
