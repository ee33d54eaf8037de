#include "oxel_watcher/ignore_filter.h"

#include <array>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "oxel_watcher/path_utils.h"
#include "tesscache/path_text.h"

namespace vorlane::watcher {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 7> kSqliteSideSuffixes = {".db-shm", ".db-wal",  ".db-journal", ".db",
                                                                 ".sqlite", ".sqlite3", ".nal"};
constexpr std::array<std::string_view, 74> kArtifactSuffixes = {".jsc",
                                                                ".log",
                                                                ".tmp",
                                                                ".swp",
                                                                ".swo",
                                                                ".swn",
                                                                ".stat",
                                                                ".jsonl",
                                                                ".ndjson",
                                                                ".lz4",
                                                                ".zst",
                                                                ".exe",
                                                                ".dll",
                                                                ".so",
                                                                ".dylib",
                                                                ".o",
                                                                ".obj",
                                                                ".a",
                                                                ".lib",
                                                                ".pdb",
                                                                ".pyc",
                                                                ".pyo",
                                                                ".pyd",
                                                                ".class",
                                                                ".jar",
                                                                ".rmeta",
                                                                ".rlib",
                                                                ".d",
                                                                ".tsbuildinfo",
                                                                ".eslintcache",
                                                                ".stylelintcache",
                                                                ".lcov",
                                                                ".coverprofile",
                                                                ".egg",
                                                                ".whl",
                                                                ".gem",
                                                                ".tar.gz",
                                                                ".tgz",
                                                                ".bak",
                                                                ".backup",
                                                                ".orig",
                                                                "~",
                                                                ".map",
                                                                ".js.map",
                                                                ".css.map",
                                                                ".xcuserstate",
                                                                ".xccheckout",
                                                                ".xcscmblueprint",
                                                                ".ipa",
                                                                ".dSYM",
                                                                ".dSYM.zip",
                                                                ".hmap",
                                                                ".modulemap",
                                                                ".apk",
                                                                ".aar",
                                                                ".aab",
                                                                ".dex",
                                                                ".nupkg",
                                                                ".snupkg",
                                                                ".beam",
                                                                ".ez",
                                                                ".hi",
                                                                ".chi",
                                                                ".chs.h",
                                                                ".tfstate",
                                                                ".tfstate.backup",
                                                                ".tfplan",
                                                                ".pidb",
                                                                ".booproj",
                                                                ".unityproj",
                                                                ".sln",
                                                                ".suo",
                                                                ".opensdf",
                                                                ".sdf"};
constexpr std::array<std::string_view, 3> kOsNoiseNames = {".DS_Store", "Thumbs.db", "desktop.ini"};
constexpr std::array<std::string_view, 7> kLockFileNames = {
    "go.work",        "go.work.sum",    "yarn.lock",        "pnpm-lock.yaml",
    "erl_crash.dump", "CMakeCache.txt", "package-lock.json"};
constexpr std::array<std::string_view, 23> kSystemPathFragments = {"/AppData/Local/Temp/",
                                                                   "/Windows/Temp/",
                                                                   "/$Recycle.Bin/",
                                                                   "/System Volume Information/",
                                                                   "/AppData/Local/Google/Chrome/User Data/",
                                                                   "/AppData/Local/Mozilla/Firefox/",
                                                                   "/AppData/Local/BraveSoftware/",
                                                                   "/AppData/Local/Microsoft/Edge/",
                                                                   "/AppData/Local/Arc/",
                                                                   "/AppData/Local/Microsoft/Windows/",
                                                                   "/AppData/Local/Packages/",
                                                                   "/AppData/Local/CrashDumps/",
                                                                   "/AppData/Local/D3DSCache/",
                                                                   "/AppData/Local/IconCache",
                                                                   "/AppData/Local/Microsoft/WindowsApps/",
                                                                   "/AppData/Local/Google/DriveFS/",
                                                                   "/AppData/Local/Dropbox/",
                                                                   "/AppData/Local/OneDrive/",
                                                                   "/Program Files/",
                                                                   "/Program Files (x86)/",
                                                                   "/.claude/statsig/",
                                                                   "/.claude/debug/",
                                                                   "/.claude/telemetry/"};
constexpr std::array<std::string_view, 122> kBuildDirPatterns = {"/node_modules/",
                                                                 "/dist/",
                                                                 "/build/",
                                                                 "/out/",
                                                                 "/.cache/",
                                                                 "/.parcel-cache/",
                                                                 "/.vite/",
                                                                 "/.next/",
                                                                 "/.nuxt/",
                                                                 "/.output/",
                                                                 "/.svelte-kit/",
                                                                 "/.docusaurus/",
                                                                 "/.webpack/",
                                                                 "/coverage/",
                                                                 "/.nyc_output/",
                                                                 "/.eslintcache/",
                                                                 "/.astro/",
                                                                 "/.remix/",
                                                                 "/.solid/",
                                                                 "/.vercel/",
                                                                 "/.netlify/",
                                                                 "/storybook-static/",
                                                                 "/.turbo/",
                                                                 "/.nx/",
                                                                 "/.pnpm-store/",
                                                                 "/lerna-debug.log/",
                                                                 "/release/",
                                                                 "/dist_electron/",
                                                                 "/build-electron/",
                                                                 "/target/",
                                                                 "/debug/",
                                                                 "/__pycache__/",
                                                                 "/.venv/",
                                                                 "/venv/",
                                                                 "/env/",
                                                                 "/.pytest_cache/",
                                                                 "/.mypy_cache/",
                                                                 "/.ruff_cache/",
                                                                 "/.tox/",
                                                                 "/.nox/",
                                                                 "/htmlcov/",
                                                                 "/.ipynb_checkpoints/",
                                                                 "/site-packages/",
                                                                 "/*.egg-info/",
                                                                 "/vendor/",
                                                                 "/.bundle/",
                                                                 "/vendor/bundle/",
                                                                 "/.gradle/",
                                                                 "/.m2/",
                                                                 "/target/classes/",
                                                                 "/.bloop/",
                                                                 "/.metals/",
                                                                 "/.bsp/",
                                                                 "/.ammonite/",
                                                                 "/.scala-build/",
                                                                 "/project/target/",
                                                                 "/project/project/",
                                                                 "/.cpcache/",
                                                                 "/.clj-kondo/.cache/",
                                                                 "/.lsp/",
                                                                 "/.calva/",
                                                                 "/_build/",
                                                                 "/deps/",
                                                                 "/.fetch/",
                                                                 "/priv/static/assets/",
                                                                 "/.stack-work/",
                                                                 "/dist-newstyle/",
                                                                 "/.hie/",
                                                                 "/obj/",
                                                                 "/packages/",
                                                                 "/.vs/",
                                                                 "/TestResults/",
                                                                 "/storage/",
                                                                 "/bootstrap/cache/",
                                                                 "/DerivedData/",
                                                                 "/xcuserdata/",
                                                                 "/Pods/",
                                                                 "/Carthage/",
                                                                 "/.swiftpm/",
                                                                 "/.kotlin/",
                                                                 "/captures/",
                                                                 "/.externalNativeBuild/",
                                                                 "/.cxx/",
                                                                 "/.dart_tool/",
                                                                 "/.pub-cache/",
                                                                 "/build/ios/",
                                                                 "/build/android/",
                                                                 "/.expo/",
                                                                 "/.expo-shared/",
                                                                 "/.zig-cache/",
                                                                 "/zig-out/",
                                                                 "/docgen_tmp/",
                                                                 "/_build/",
                                                                 "/_opam/",
                                                                 "/.terraform/",
                                                                 "/.terragrunt-cache/",
                                                                 "/.vagrant/",
                                                                 "/.ansible/",
                                                                 "/Library/",
                                                                 "/Temp/",
                                                                 "/Logs/",
                                                                 "/UserSettings/",
                                                                 "/Intermediate/",
                                                                 "/Saved/",
                                                                 "/Binaries/",
                                                                 "/DerivedDataCache/",
                                                                 "/.godot/",
                                                                 "/.import/",
                                                                 "/cmake-build-debug/",
                                                                 "/cmake-build-release/",
                                                                 "/CMakeFiles/",
                                                                 "/.idea/",
                                                                 "/.vscode/",
                                                                 "/.vs/",
                                                                 "/.fleet/",
                                                                 "/src/lib/monaco-editor/",
                                                                 "/src/lib/codemirror/",
                                                                 "/src/lib/ace/",
                                                                 "/.git/",
                                                                 "/protocols/oxel/sockets/",
                                                                 "/pgdata/",
                                                                 "/pg_stat_tmp/"};
constexpr std::array<std::string_view, 104> kBuildDirNames = {"/node_modules",
                                                              "/dist",
                                                              "/build",
                                                              "/out",
                                                              "/.cache",
                                                              "/.parcel-cache",
                                                              "/.vite",
                                                              "/.next",
                                                              "/.nuxt",
                                                              "/.output",
                                                              "/.svelte-kit",
                                                              "/.docusaurus",
                                                              "/.webpack",
                                                              "/coverage",
                                                              "/.nyc_output",
                                                              "/.astro",
                                                              "/.remix",
                                                              "/.solid",
                                                              "/.vercel",
                                                              "/.netlify",
                                                              "/storybook-static",
                                                              "/.turbo",
                                                              "/.nx",
                                                              "/.pnpm-store",
                                                              "/release",
                                                              "/dist_electron",
                                                              "/build-electron",
                                                              "/target",
                                                              "/debug",
                                                              "/__pycache__",
                                                              "/.venv",
                                                              "/venv",
                                                              "/env",
                                                              "/.pytest_cache",
                                                              "/.mypy_cache",
                                                              "/.ruff_cache",
                                                              "/.tox",
                                                              "/.nox",
                                                              "/htmlcov",
                                                              "/.ipynb_checkpoints",
                                                              "/site-packages",
                                                              "/vendor",
                                                              "/.bundle",
                                                              "/.gradle",
                                                              "/.m2",
                                                              "/.bloop",
                                                              "/.metals",
                                                              "/.bsp",
                                                              "/.ammonite",
                                                              "/.scala-build",
                                                              "/.cpcache",
                                                              "/.lsp",
                                                              "/.calva",
                                                              "/_build",
                                                              "/deps",
                                                              "/.fetch",
                                                              "/.stack-work",
                                                              "/dist-newstyle",
                                                              "/.hie",
                                                              "/obj",
                                                              "/packages",
                                                              "/.vs",
                                                              "/TestResults",
                                                              "/storage",
                                                              "/DerivedData",
                                                              "/xcuserdata",
                                                              "/Pods",
                                                              "/Carthage",
                                                              "/.swiftpm",
                                                              "/.kotlin",
                                                              "/captures",
                                                              "/.externalNativeBuild",
                                                              "/.cxx",
                                                              "/.dart_tool",
                                                              "/.pub-cache",
                                                              "/.expo",
                                                              "/.expo-shared",
                                                              "/.zig-cache",
                                                              "/zig-out",
                                                              "/docgen_tmp",
                                                              "/_opam",
                                                              "/.terraform",
                                                              "/.terragrunt-cache",
                                                              "/.vagrant",
                                                              "/.ansible",
                                                              "/Library",
                                                              "/Temp",
                                                              "/Logs",
                                                              "/UserSettings",
                                                              "/Intermediate",
                                                              "/Saved",
                                                              "/Binaries",
                                                              "/DerivedDataCache",
                                                              "/.godot",
                                                              "/.import",
                                                              "/cmake-build-debug",
                                                              "/cmake-build-release",
                                                              "/CMakeFiles",
                                                              "/.idea",
                                                              "/.vscode",
                                                              "/.fleet",
                                                              "/.git",
                                                              "/pgdata",
                                                              "/pg_stat_tmp"};
// Looked up by name (SlashNameSet): each entry is "/" and one name.
constexpr bool all_slash_and_one_name(std::span<const std::string_view> entries) {
  for (auto e : entries) {
    if (e.size() < 2 || e.front() != '/' || e.find('/', 1) != std::string_view::npos) return false;
  }
  return true;
}
static_assert(all_slash_and_one_name(kBuildDirNames));
constexpr std::array<std::string_view, 10> kAllowedHiddenFolders = {
    "/.oxel/", "/.oxel",    "/.claude/", "/.claude",   "/.agent/",
    "/.agent", "/.gemini/", "/.gemini",  "/.vorlane/", "/.vorlane"};
constexpr std::array<std::string_view, 5> kDataRootIgnoredPrefixes = {
    "/Cache", "/GPUCache", "/Code Cache", "/protocols/oxel/database/", "/protocols/oxel/runtime/"};
// The daemon's own folders: its database, and its lock files and index-pass record.
constexpr std::array<std::string_view, 2> kOwnFolders = {"/protocols/oxel/database",
                                                         "/protocols/oxel/runtime"};
constexpr std::array<std::string_view, 16> kNoisyComponents = {
    "out",         "tmp",          "dist",           "temp",
    "build",       "target",       "assets",         "vendor",
    "zig-out",     "coverage",     "zig-cache",      "yarn.lock",
    "__pycache__", "node_modules", "pnpm-lock.yaml", "package-lock.json"};
constexpr std::array<std::string_view, 5> kProjectSkipComponents = {"dist", "build", "target", "__pycache__",
                                                                    "node_modules"};

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

template <size_t N>
bool any_of_list(const std::array<std::string_view, N>& list, auto pred) {
  for (auto entry : list) {
    if (pred(entry)) return true;
  }
  return false;
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool contains_exact(std::span<const std::string> list, std::string_view text) {
  for (const auto& e : list) {
    if (e == text) return true;
  }
  return false;
}

bool contains_ignore_ascii_case(std::span<const std::string> list, std::string_view text) {
  for (const auto& e : list) {
    if (equals_ignore_ascii_case(e, text)) return true;
  }
  return false;
}

// Entry contained in either text.
template <size_t N>
bool any_pattern_in_either(const std::array<std::string_view, N>& patterns, std::string_view a,
                           std::string_view b) {
  return any_of_list(patterns, [&](std::string_view p) { return contains(a, p) || contains(b, p); });
}

// Finds whether any of a fixed list of "/"-led patterns occurs in a text, looking only where the text has
// a "/". A pattern "/c/..." can only occur where the text's component after that "/" is exactly "c", so
// patterns are looked up by their first component; patterns without a second "/" are searched plainly.
class SlashPatternIndex {
 public:
  template <size_t N>
  explicit SlashPatternIndex(const std::array<std::string_view, N>& patterns) {
    for (auto p : patterns) {
      const auto second = p.size() > 1 && p.front() == '/' ? p.find('/', 1) : std::string_view::npos;
      if (second == std::string_view::npos) {
        loose_.push_back(p);
      } else {
        by_first_component_[p.substr(1, second - 1)].push_back(p);
      }
    }
  }
  bool found_in(std::string_view text) const {
    for (auto p : loose_) {
      if (contains(text, p)) return true;
    }
    for (size_t i = text.find('/'); i != std::string_view::npos;) {
      const size_t next = text.find('/', i + 1);
      if (next == std::string_view::npos) break;
      const auto it = by_first_component_.find(text.substr(i + 1, next - i - 1));
      if (it != by_first_component_.end()) {
        for (auto p : it->second) {
          if (text.substr(i).starts_with(p)) return true;
        }
      }
      i = next;
    }
    return false;
  }

 private:
  std::vector<std::string_view> loose_;
  std::unordered_map<std::string_view, std::vector<std::string_view>> by_first_component_;
};

// Finds whether a fixed list of entries "/name" occurs in a text as `text.ends_with(entry)` or as
// "/name/" inside it would: whether some piece of the text that follows a "/" is one of the names.
class SlashNameSet {
 public:
  template <size_t N>
  explicit SlashNameSet(const std::array<std::string_view, N>& entries) {
    for (auto e : entries) names_.insert(e.substr(1));
  }
  bool found_in(std::string_view text) const {
    for (size_t i = text.find('/'); i != std::string_view::npos;) {
      const size_t next = text.find('/', i + 1);
      const size_t end = next == std::string_view::npos ? text.size() : next;
      if (names_.contains(text.substr(i + 1, end - i - 1))) return true;
      i = next;
    }
    return false;
  }

 private:
  std::unordered_set<std::string_view> names_;
};

bool is_symlink_nofollow(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  return !ec && fs::is_symlink(st);
}

// Slash-joined text of a relative path.
std::string slash_text(const fs::path& p) {
  return tesscache::path_text(p);
}

// Components of a relative path as texts; none at the first one that is not a normal name or not UTF-8.
std::optional<std::vector<std::string>> component_texts(const fs::path& rel) {
  std::vector<std::string> out;
  for (const auto& part : rel) {
    const std::string& s = part.native();
    if (s.empty() || s == "/" || s == "." || s == "..") return std::nullopt;
    if (!tesscache::is_valid_utf8(s)) return std::nullopt;
    out.push_back(s);
  }
  return out;
}

// The path with its deepest existing ancestor canonicalised and the rest appended as given.
std::optional<fs::path> resolve_through_canonical_ancestor(const fs::path& path) {
  std::vector<fs::path> tail;
  fs::path current = path;
  while (true) {
    std::error_code ec;
    fs::path canonical = fs::canonical(current, ec);
    if (!ec) {
      for (auto it = tail.rbegin(); it != tail.rend(); ++it) canonical /= *it;
      return canonical;
    }
    if (!current.has_filename() || !current.has_parent_path() || current.parent_path() == current) {
      return std::nullopt;
    }
    tail.push_back(current.filename());
    current = current.parent_path();
  }
}

// Every existing ancestor of `path` must be a real folder (not a link); a missing one ends the walk.
bool ancestors_are_plain_folders(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (parent.empty() || parent == path) return false;
  fs::path partial;
  for (const auto& part : parent) {
    partial /= part;
    const std::string& s = part.native();
    if (s == "/" || s == "." || s == "..") continue;
    std::error_code ec;
    const auto st = fs::symlink_status(partial, ec);
    if (ec) {
      if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return true;
      return false;
    }
    if (!fs::exists(st)) return true;
    if (fs::is_symlink(st) || !fs::is_directory(st)) return false;
  }
  return true;
}

// The extension of the last component: the text after its last "." when the name has a "." other
// than a leading one.
std::optional<std::string> extension_of(const fs::path& path) {
  const std::string name = path.filename().native();
  if (name.empty() || name == "..") return std::nullopt;
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!tesscache::is_valid_utf8(ext)) return std::nullopt;
  return ext;
}

}  // namespace

bool is_noisy_component(std::string_view component, std::string_view previous) {
  if (component == "bin") return previous != "src";
  if (component == "runtime") return previous == "resources";
  return any_of_list(kNoisyComponents, [&](std::string_view e) { return e == component; });
}

bool has_unscoped_bin_component(std::string_view text) {
  std::optional<std::string_view> previous;
  size_t i = 0;
  while (i <= text.size()) {
    const size_t j = std::min(text.find('/', i), text.size());
    const std::string_view piece = text.substr(i, j - i);
    if (!piece.empty()) {
      if (equals_ignore_ascii_case(piece, "bin") &&
          (!previous || !equals_ignore_ascii_case(*previous, "src"))) {
        return true;
      }
      previous = piece;
    }
    if (j == text.size()) break;
    i = j + 1;
  }
  return false;
}

bool policy_covers_path(const fs::path& path, const CoveredCorpusPolicy& policy, bool directory_like) {
  // Folders between the anchor and an additional root lead to it and are covered on the way.
  if (policy.kind == CoveredRootKind::kBrantleAdditionalRoot && directory_like && policy.anchor_root &&
      path_has_root_prefix(path, *policy.anchor_root) && path_has_root_prefix(policy.root, path)) {
    return true;
  }
  fs::path resolved;
  if (path_has_root_prefix(path, policy.root)) {
    if (!ancestors_are_plain_folders(path)) return false;
    resolved = path;
  } else {
    auto r = resolve_through_canonical_ancestor(path);
    if (!r || !path_has_root_prefix(*r, policy.root)) return false;
    resolved = std::move(*r);
  }
  const auto rel = relative_path_under_root(resolved, policy.root);
  if (!rel) return false;
  if (rel->empty()) return directory_like;
  const auto components = component_texts(*rel);
  if (!components) return false;
  for (const auto& c : *components) {
    if (c.starts_with('.')) return false;
  }
  switch (policy.kind) {
    case CoveredRootKind::kBrantleRoot: {
      for (const auto& ignore : policy.ignore_paths) {
        if (path_has_root_prefix(resolved, ignore)) return false;
      }
      std::string_view previous;
      for (const auto& c : *components) {
        if (is_noisy_component(c, previous)) return false;
        previous = c;
      }
      break;
    }
    case CoveredRootKind::kQuiskProjectRoot:
      for (const auto& c : *components) {
        if (any_of_list(kProjectSkipComponents, [&](std::string_view e) { return e == c; })) return false;
      }
      break;
    case CoveredRootKind::kBrantleAdditionalRoot:
      break;
  }
  if (directory_like) return true;
  const auto ext = extension_of(resolved);
  if (!ext) return false;
  return policy.kind == CoveredRootKind::kQuiskProjectRoot
             ? contains_ignore_ascii_case(policy.extensions, *ext)
             : contains_exact(policy.extensions, *ext);
}

bool should_ignore_path(const fs::path& path, const fs::path& root, std::span<const UserExclusion> exclusions,
                        std::span<const CoveredCorpusPolicy> policies, bool is_directory,
                        const fs::path& data_root) {
  bool directory_like = is_directory;
  if (!directory_like) {
    std::error_code ec;
    const auto st = fs::status(path, ec);
    directory_like = ec || !fs::exists(st) || fs::is_directory(st) || is_symlink_nofollow(path);
  }
  return should_ignore_known_path(path, root, exclusions, policies, directory_like, data_root);
}

bool should_ignore_known_path(const fs::path& path, const fs::path& root,
                              std::span<const UserExclusion> exclusions,
                              std::span<const CoveredCorpusPolicy> policies, bool directory_like,
                              const fs::path& data_root) {
  const std::string full = tesscache::path_text(path);
  const auto rel_path = relative_path_under_root(path, root);
  const std::string rel = rel_path ? slash_text(*rel_path) : full;
  return should_ignore_path_texts(path, full, rel, exclusions, policies, directory_like, data_root);
}

bool should_ignore_path_texts(const fs::path& path, std::string_view full, std::string_view rel,
                              std::span<const UserExclusion> exclusions,
                              std::span<const CoveredCorpusPolicy> policies, bool directory_like,
                              const fs::path& data_root) {
  std::optional<std::string_view> name;
  if (const std::string& native = path.native(); !native.empty() && native.back() != '/') {
    const std::string_view last = std::string_view(native).substr(native.rfind('/') + 1);
    if (last != ".." && tesscache::is_valid_utf8(last)) name = last;
  }

  bool covered = false;
  for (const auto& policy : policies) {
    if (policy_covers_path(path, policy, directory_like)) {
      covered = true;
      break;
    }
  }

  if (name) {
    const auto ends = [&](std::string_view s) { return name->ends_with(s); };
    const auto equals = [&](std::string_view s) { return *name == s; };
    if (any_of_list(kSqliteSideSuffixes, ends)) return true;
    if (!covered && any_of_list(kArtifactSuffixes, ends)) return true;
    if (any_of_list(kOsNoiseNames, equals)) return true;
    if (!covered && any_of_list(kLockFileNames, equals)) return true;
  }

  // The data folder: decided here, whole components only.
  std::string data = tesscache::path_text(data_root);
  while (data.size() > 1 && data.back() == '/') data.pop_back();
  if (!data.empty() && full.starts_with(data) && (full.size() == data.size() || full[data.size()] == '/')) {
    const std::string_view tail = std::string_view(full).substr(data.size());
    if (any_of_list(kOwnFolders, [&](std::string_view f) { return tail == f; })) return true;
    return any_of_list(kDataRootIgnoredPrefixes, [&](std::string_view p) { return tail.starts_with(p); });
  }

  if (contains(full, "electron.app") || full.ends_with(".asar") || contains(full, ".asar.unpacked"))
    return true;
  static const SlashPatternIndex kSystemPathIndex(kSystemPathFragments);
  if (kSystemPathIndex.found_in(full)) return true;

  if (!covered) {
    if (has_unscoped_bin_component(rel)) return true;
    static const SlashPatternIndex kBuildDirIndex(kBuildDirPatterns);
    if (kBuildDirIndex.found_in(full) || kBuildDirIndex.found_in(rel)) return true;
    static const SlashNameSet kBuildDirNameSet(kBuildDirNames);
    if (kBuildDirNameSet.found_in(full) || kBuildDirNameSet.found_in(rel)) return true;
    bool hidden = false;
    size_t i = 0;
    while (i < full.size()) {
      const size_t j = std::min(full.find('/', i), full.size());
      const std::string_view piece = std::string_view(full).substr(i, j - i);
      if (piece.size() >= 2 && piece.front() == '.') {
        hidden = true;
        break;
      }
      i = j + 1;
    }
    if (hidden && !any_pattern_in_either(kAllowedHiddenFolders, full, rel)) return true;
  }

  for (const auto& [type, pattern] : exclusions) {
    if (type == "folder") {
      const std::string inner = "/" + pattern + "/";
      const std::string tail = "/" + pattern;
      if (contains(full, inner) || full.ends_with(tail) || contains(rel, inner) || rel.ends_with(tail))
        return true;
    } else if (type == "extension") {
      const std::string suffix = pattern.starts_with('.') ? pattern : "." + pattern;
      if (name && name->ends_with(suffix)) return true;
    }
  }
  return false;
}

}  // namespace vorlane::watcher
