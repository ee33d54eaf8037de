#include "oxel_watcher/path_utils.h"

#include <algorithm>

#include "oxel_watcher/notifier.h"
#include "tesscache/path_text.h"

namespace vorlane::watcher {

std::vector<std::string> normalized_path_components(const std::filesystem::path& path) {
  const std::string text = tesscache::path_text(path);
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t j = std::min(text.find('/', i), text.size());
    if (j > i) out.emplace_back(text, i, j - i);
    i = j + 1;
  }
  return out;
}

namespace {

bool has_prefix(const std::vector<std::string>& path, const std::vector<std::string>& root) {
  if (root.empty() || path.size() < root.size()) return false;
  return std::equal(root.begin(), root.end(), path.begin());
}

}  // namespace

bool path_has_root_prefix(const std::filesystem::path& path, const std::filesystem::path& root) {
  return has_prefix(normalized_path_components(path), normalized_path_components(root));
}

std::optional<std::filesystem::path> relative_path_under_root(const std::filesystem::path& path,
                                                              const std::filesystem::path& root) {
  const auto p = normalized_path_components(path);
  const auto r = normalized_path_components(root);
  if (!has_prefix(p, r)) return std::nullopt;
  std::filesystem::path rel;
  for (size_t i = r.size(); i < p.size(); ++i) rel /= p[i];
  return rel;
}

const std::filesystem::path* deepest_covering_root(const std::filesystem::path& path,
                                                   std::span<const std::filesystem::path> roots) {
  const auto p = normalized_path_components(path);
  const std::filesystem::path* best = nullptr;
  size_t best_depth = 0;
  for (const auto& root : roots) {
    const auto r = normalized_path_components(root);
    if (!has_prefix(p, r)) continue;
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
