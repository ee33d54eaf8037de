// Text forms of paths shared by the watcher and the store helpers.
//
// Paths on this platform are byte strings. Wherever a path is stored, logged or compared as text it is
// first turned into UTF-8 "lossily": every ill-formed byte sequence becomes U+FFFD, one replacement per
// maximal ill-formed subpart (the form the index products use as well).
//
// Path order and identity ("equal as paths"): both paths are split at "/", empty pieces and "." pieces
// are dropped, and the resulting component lists are compared bytewise, lexicographically, so a component
// prefix sorts before the longer path. A leading "/" makes a path absolute; an absolute path and a
// relative one with the same components are different (the root counts as a first component "/").
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vorlane::tesscache {

// `bytes` as valid UTF-8, ill-formed parts replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The path's native bytes as lossy UTF-8.
std::string path_text(const std::filesystem::path& path);

// Components used for path order and identity (see above).
std::vector<std::string> path_identity_components(const std::filesystem::path& path);

// Three-way comparison in path order: negative, zero or positive.
int compare_paths(const std::filesystem::path& a, const std::filesystem::path& b);

inline bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b) {
  return compare_paths(a, b) == 0;
}

// Sorts in path order and removes entries equal as paths (the first of each run stays).
void sort_unique_paths(std::vector<std::filesystem::path>& paths);

}  // namespace vorlane::tesscache
