// File metadata the standard library does not give for every kind of file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace vorlane::platform {

// The length the file system records for `path`, following symbolic links: the byte count of a file,
// the folder's own entry size for a folder. nullopt when the metadata cannot be read.
std::optional<std::int64_t> metadata_length(const std::filesystem::path& path);

}  // namespace vorlane::platform
