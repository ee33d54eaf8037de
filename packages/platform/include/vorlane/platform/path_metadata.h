// Everything the file-change recorder asks of one path, read with one lstat() (and one stat() more
// only for a symbolic link). A path longer than the system's limit for one lookup is read through its
// folder, opened a few components at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace vorlane::platform {

struct PathMetadata {
  bool exists = false;          // the path resolves (links followed)
  bool is_symlink = false;      // the entry itself is a symbolic link
  bool is_folder = false;       // resolves to a folder (links followed)
  bool is_real_folder = false;  // a folder that is not a symbolic link
  // What metadata_length() gives: the byte count of a file, a folder's own entry size (links followed).
  std::optional<std::int64_t> length;
  // Last-write time in nanoseconds since the Unix epoch (links followed).
  std::optional<std::int64_t> modified_ns;
  // Which file it is (links followed): its device and inode numbers. A file put in another's place has
  // other numbers, whatever its name, size and time.
  std::optional<std::int64_t> device;
  std::optional<std::int64_t> inode;
  // The lookup was refused (EACCES, EPERM: a folder on the way may not be searched): whether the path
  // exists is not known.
  bool unreadable = false;
};

PathMetadata read_path_metadata(const std::filesystem::path& path);

}  // namespace vorlane::platform
