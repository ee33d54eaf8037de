// Whether a path lies under a root, and its path relative to that root.
//
// Paths are compared as lists of components, never as raw text: the path's bytes are read as UTF-8
// (ill-formed parts become U+FFFD), split at "/", and empty pieces are dropped. "." and ".." are
// ordinary components; nothing is resolved and the file system is never touched. Components compare
// byte for byte (paths on this platform are case-sensitive).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlane::watcher {

struct WatchEvent;

std::vector<std::string> normalized_path_components(const std::filesystem::path& path);

// A path's text and its components, worked out once for a path that is tested against many roots.
class PathComponents {
 public:
  explicit PathComponents(const std::filesystem::path& path);

  // The path as text (ill-formed UTF-8 replaced).
  const std::string& text() const { return text_; }
  std::string take_text() && { return std::move(text_); }
  std::size_t size() const { return spans_.size(); }
  std::string_view part(std::size_t i) const {
    return std::string_view(text_).substr(spans_[i].first, spans_[i].second);
  }

  // `root`'s components are a prefix of these; a root without components is a prefix of nothing.
  bool under(const PathComponents& root) const;
  // The components after those of `root` (which the path lies under), joined with "/".
  std::string relative_text(const PathComponents& root) const;

 private:
  std::string text_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> spans_;  // offset and length in text_
};

// The covering root with the most components (the later one on a tie), or null.
const PathComponents* deepest_covering_root(const PathComponents& path,
                                            std::span<const PathComponents> roots);

// True when root's component list is a prefix of path's. A root without components is a prefix of
// nothing.
bool path_has_root_prefix(const std::filesystem::path& path, const std::filesystem::path& root);

// The components of `path` after those of `root`, joined with "/"; empty for the root itself; none when
// the path does not lie under the root.
std::optional<std::filesystem::path> relative_path_under_root(const std::filesystem::path& path,
                                                              const std::filesystem::path& root);

// The covering root with the most components (the later one on a tie), or null.
const std::filesystem::path* deepest_covering_root(const std::filesystem::path& path,
                                                   std::span<const std::filesystem::path> roots);

// The deepest covering root of the first event path (events in order, paths in order) that has one.
std::optional<std::filesystem::path> find_covering_root(std::span<const WatchEvent> events,
                                                        std::span<const std::filesystem::path> roots);

}  // namespace vorlane::watcher
