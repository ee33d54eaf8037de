// Which event paths the watcher drops before anything is recorded.
//
// `should_ignore_path` applies, in this order, the first rule that decides:
//   1. policy coverage: the first covered-corpus policy that covers the path makes it "covered";
//   2. name rules: SQLite side files and OS noise names always; artifact suffixes and lock-file names
//      only when not covered;
//   3. the daemon's data folder: a path inside it (whole components) is ignored only below its cache
//      folders and its own database folder, and kept otherwise; nothing below applies to it;
//   4. app bundle markers and system folders;
//   5. when not covered: unscoped "bin" folders, build folders, hidden folders (some allowed);
//   6. the user's exclusions ("folder" and "extension" rows).
// Texts are compared literally and case-sensitively unless a rule says otherwise.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "oxel_watcher/corpus_policy.h"

namespace vorlane::watcher {

// (exclusion_type, pattern) as read from `user_exclusions`; types "folder" and "extension" are used.
using UserExclusion = std::pair<std::string, std::string>;

bool should_ignore_path(const std::filesystem::path& path, const std::filesystem::path& root,
                        std::span<const UserExclusion> exclusions,
                        std::span<const CoveredCorpusPolicy> policies, bool is_directory,
                        const std::filesystem::path& data_root);

// The same decision for a caller that has read the path's metadata already: `directory_like` is true for
// a folder (links followed), a symbolic link, a path that does not exist, or an event's folder flag.
bool should_ignore_known_path(const std::filesystem::path& path, const std::filesystem::path& root,
                              std::span<const UserExclusion> exclusions,
                              std::span<const CoveredCorpusPolicy> policies, bool directory_like,
                              const std::filesystem::path& data_root);

// The same decision from the texts the caller has made already: `full` is the path's text and `rel` its
// components below `root` joined with "/" (`full` again when the path does not lie under the root).
bool should_ignore_path_texts(const std::filesystem::path& path, std::string_view full, std::string_view rel,
                              std::span<const UserExclusion> exclusions,
                              std::span<const CoveredCorpusPolicy> policies, bool directory_like,
                              const std::filesystem::path& data_root);

// One policy's coverage test; `directory_like` is true for folders and for paths that no longer exist.
bool policy_covers_path(const std::filesystem::path& path, const CoveredCorpusPolicy& policy,
                        bool directory_like);

// A component that a Brantle root never indexes below ("bin" unless after "src", "runtime" only after
// "resources", and a fixed list of build and dependency folders).
bool is_noisy_component(std::string_view component, std::string_view previous);

// Some "/"-piece equals "bin" ignoring ASCII case, and the piece before it is missing or is not "src"
// ignoring ASCII case.
bool has_unscoped_bin_component(std::string_view text);

}  // namespace vorlane::watcher
