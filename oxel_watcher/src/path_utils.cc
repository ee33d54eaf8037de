#include "oxel_watcher/path_utils.h"

#include <algorithm>

#include "oxel_watcher/notifier.h"
#include "tesscache/path_text.h"

namespace vorlane::watcher {

PathComponents::PathComponents(const std::filesystem::path& path) : text_(tesscache::path_text(path)) {
  size_t i = 0;
  while (i < text_.size()) {
    const size_t j = std::min(text_.find('/', i), text_.size());
    if (j > i) spans_.emplace_back(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j - i));
    i = j + 1;
  }
}

bool PathComponents::under(const PathComponents& root) const {
  if (root.size() == 0 || size() < root.size()) return false;
  for (size_t i = 0; i < root.size(); ++i) {
    if (part(i) != root.part(i)) return false;
  }
  return true;
}

std::string PathComponents::relative_text(const PathComponents& root) const {
  std::string out;
  for (size_t i = root.size(); i < size(); ++i) {
    if (i > root.size()) out += '/';
    out += part(i);
  }
  return out;
}

std::vector<std::string> normalized_path_components(const std::filesystem::path& path) {
  const PathComponents components(path);
  std::vector<std::string> out;
  out.reserve(components.size());
  for (size_t i = 0; i < components.size(); ++i) out.emplace_back(components.part(i));
  return out;
}

bool path_has_root_prefix(const std::filesystem::path& path, const std::filesystem::path& root) {
  return PathComponents(path).under(PathComponents(root));
}

std::optional<std::filesystem::path> relative_path_under_root(const std::filesystem::path& path,
                                                              const std::filesystem::path& root) {
  const PathComponents p(path);
  const PathComponents r(root);
  if (!p.under(r)) return std::nullopt;
  return std::filesystem::path(p.relative_text(r));
}

const PathComponents* deepest_covering_root(const PathComponents& path,
                                            std::span<const PathComponents> roots) {
  const PathComponents* best = nullptr;
  for (const auto& root : roots) {
    if (path.under(root) && (best == nullptr || root.size() >= best->size())) best = &root;
  }
  return best;
}

const std::filesystem::path* deepest_covering_root(const std::filesystem::path& path,
                                                   std::span<const std::filesystem::path> roots) {
  const PathComponents p(path);
  const std::filesystem::path* best = nullptr;
  size_t best_depth = 0;
  for (const auto& root : roots) {
    const PathComponents r(root);
    if (!p.under(r)) continue;
    if (best == nullptr || r.size() >= best_depth) {
      best = &root;
      best_depth = r.size();
    }
  }
  return best;
}

std::optional<std::filesystem::path> find_covering_root(std::span<const WatchEvent> events,
                                                        std::span<const std::filesystem::path> roots) {
  for (const auto& event : events) {
    for (const auto& path : event.paths) {
      if (const auto* root = deepest_covering_root(path, roots)) return *root;
    }
  }
  return std::nullopt;
}

}  // namespace vorlane::watcher
