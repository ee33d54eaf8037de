#include "oxel_watcher/ignore_filter.h"

#include <gtest/gtest.h>

#include "../core/test_support.h"

namespace vorlane::watcher {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

CoveredCorpusPolicy policy(fs::path root, std::vector<std::string> ext, CoveredRootKind kind,
                           std::vector<fs::path> ignores = {},
                           std::optional<fs::path> anchor = std::nullopt) {
  return CoveredCorpusPolicy{std::move(root), std::move(ext), std::move(ignores), std::move(anchor), kind};
}

class IgnoreFilter : public ::testing::Test {
 protected:
  bool ignored(const fs::path& rel, const std::vector<CoveredCorpusPolicy>& policies = {},
               const std::vector<UserExclusion>& exclusions = {}, bool is_dir = false) {
    return should_ignore_path(root() / rel, root(), exclusions, policies, is_dir, data_root());
  }
  fs::path root() const { return dir_.path() / "w"; }
  fs::path data_root() const { return root() / "Vorlane"; }
  TempDir dir_;
};

TEST_F(IgnoreFilter, BuiltInListsOutsideCoveredFolders) {
  struct Case {
    const char* rel;
    bool expected;
  };
  const Case cases[] = {
      {"proj/readme.md", false},
      {"proj/app.log", true},
      {"proj/cache.db-wal", true},
      {"proj/state.nal", true},
      {"proj/.DS_Store", true},
      {"proj/yarn.lock", true},
      {"proj/node_modules/x/index.js", true},
      {"proj/Node_Modules/x/index.js", false},  // letter case counts
      {"proj/*.egg-info/PKG-INFO", true},
      {"proj/pkg.egg-info/PKG-INFO", false},  // the entry is literal text
      {"proj/BIN/tool.txt", true},            // unscoped bin, any case
      {"proj/src/bin/tool.txt", false},
      {"proj/.vscode/settings.txt", true},
      {"proj/.config/x.txt", true},            // hidden folder
      {"proj/.claude/notes.md", false},        // allowed hidden folder
      {"proj/.claude/debug/trace.txt", true},  // system fragment
      {"proj/app.asar", true},
      {"proj/target", true},  // a build folder's own entry
      {"proj/target.txt", false},
      {"proj/retarget/x.txt", false},
      {"proj/AppData/Local/IconCacheOld/x.txt", true},  // system fragments are text prefixes
      {"proj/AppData/Local/Tempest/x.txt", false},
  };
  for (const auto& c : cases) {
    dir_.write(fs::path("w") / c.rel);
    EXPECT_EQ(ignored(c.rel), c.expected) << c.rel;
  }
}

TEST_F(IgnoreFilter, CoveredFoldersKeepTheirExtensionsButNotSqliteSideFiles) {
  // A Quisk project root: (a Brantle root never indexes lock files, which are noisy components there).
  const std::vector<CoveredCorpusPolicy> policies = {
      policy(root() / "proj", {"json", "lock", "log"}, CoveredRootKind::kQuiskProjectRoot)};
  for (const char* rel : {"proj/app.log", "proj/yarn.lock", "proj/package-lock.json"}) {
    dir_.write(fs::path("w") / rel);
    EXPECT_FALSE(ignored(rel, policies)) << rel;
    EXPECT_TRUE(ignored(rel)) << rel;
  }
  for (const char* rel : {"proj/x.db-wal", "proj/x.db-shm", "proj/x.db", "proj/Thumbs.db"}) {
    dir_.write(fs::path("w") / rel);
    EXPECT_TRUE(ignored(rel, policies)) << rel;
  }
  // A deleted file under a policy root is directory-like, so covered without the extension test.
  EXPECT_FALSE(ignored("proj/gone.tmp", policies));
  EXPECT_TRUE(ignored("proj/gone.tmp"));
}

TEST_F(IgnoreFilter, DataFolderDecidesByWholeComponents) {
  struct Case {
    const char* rel;
    bool expected;
  };
  const Case cases[] = {
      {"Vorlane/Cache/blob", true},
      {"Vorlane/Code Cache/js/x", true},
      {"Vorlane/protocols/oxel/database/oxel-watcher.db-journal", true},
      {"Vorlane/protocols/oxel/database", true},
      {"Vorlane/protocols/oxel/databases/notes.txt", false},
      {"Vorlane/protocols/oxel/runtime/oxel-watcher-dirty-pass", true},
      {"Vorlane/protocols/oxel/runtime", true},
      {"Vorlane/protocols/oxel/runtimes/notes.txt", false},
      {"Vorlane/node_modules/x.txt", false},  // kept: later rules do not apply inside the data folder
      {"VorlaneOld/app.log", true},           // a sibling is not inside the data folder
  };
  for (const auto& c : cases) {
    if (!fs::exists(root() / c.rel)) dir_.write(fs::path("w") / c.rel);
    EXPECT_EQ(ignored(c.rel, {}, {{"folder", "node_modules"}}), c.expected) << c.rel;
  }
}

TEST_F(IgnoreFilter, UserExclusions) {
  // (The test folder lies below /tmp, so "tmp" itself would match every path here.)
  const std::vector<UserExclusion> ex = {{"folder", "scratch"}, {"extension", "md"}, {"other", "txt"}};
  dir_.write("w/a/scratch/x.txt");
  dir_.write("w/a/notes.md");
  dir_.write("w/a/notes.txt");
  EXPECT_TRUE(ignored("a/scratch/x.txt", {}, ex));
  EXPECT_TRUE(ignored("a/scratch", {}, ex, true));
  EXPECT_TRUE(ignored("a/notes.md", {}, ex));
  EXPECT_TRUE(ignored("a/notes.md", {}, {{"extension", ".md"}}));
  EXPECT_FALSE(ignored("a/notes.txt", {}, ex));
  EXPECT_TRUE(ignored("a/x.txt/", {}, {{"folder", ""}}));  // an empty folder pattern matches a trailing slash
}

TEST_F(IgnoreFilter, PolicyCoverageByKind) {
  const auto proj = root() / "proj";
  const auto brantle = policy(proj, {"rs"}, CoveredRootKind::kBrantleRoot, {proj / "gen"});
  for (const char* rel :
       {"src/main.rs", "src/bin/tool.rs", "target/x.rs", ".git/x.rs", "bin/x.rs", "gen/x.rs", "src/x.RS"}) {
    dir_.write(fs::path("w/proj") / rel);
  }
  EXPECT_TRUE(policy_covers_path(proj / "src/main.rs", brantle, false));
  EXPECT_TRUE(policy_covers_path(proj / "src/bin/tool.rs", brantle, false));
  EXPECT_FALSE(policy_covers_path(proj / "target/x.rs", brantle, false));
  EXPECT_FALSE(policy_covers_path(proj / ".git/x.rs", brantle, false));
  EXPECT_FALSE(policy_covers_path(proj / "bin/x.rs", brantle, false));
  EXPECT_FALSE(policy_covers_path(proj / "gen/x.rs", brantle, false));  // policy ignore path
  EXPECT_FALSE(policy_covers_path(proj / "src/x.RS", brantle, false));  // Brantle extensions are exact
  EXPECT_TRUE(policy_covers_path(proj, brantle, true));
  EXPECT_FALSE(policy_covers_path(proj, brantle, false));

  const auto quisk = policy(proj, {"TS"}, CoveredRootKind::kQuiskProjectRoot);
  const auto brantle_ts = policy(proj, {"TS"}, CoveredRootKind::kBrantleRoot);
  dir_.write("w/proj/web/app.ts");
  EXPECT_TRUE(policy_covers_path(proj / "web/app.ts", quisk, false));
  EXPECT_FALSE(policy_covers_path(proj / "web/app.ts", brantle_ts, false));
  dir_.write("w/proj/dist/app.ts");
  EXPECT_FALSE(policy_covers_path(proj / "dist/app.ts", quisk, false));
}

TEST_F(IgnoreFilter, AdditionalRootBridgeAndLinkedFolders) {
  const auto w = root();
  const auto extra = policy(w / "pkg/out", {"js"}, CoveredRootKind::kBrantleAdditionalRoot, {}, w);
  dir_.mkdir("w/pkg/out");
  dir_.write("w/pkg/file.js");
  EXPECT_TRUE(policy_covers_path(w / "pkg", extra, true));  // on the way to the additional root
  EXPECT_FALSE(policy_covers_path(w / "pkg/file.js", extra, false));
  dir_.write("w/pkg/out/bundle.js");
  EXPECT_TRUE(policy_covers_path(w / "pkg/out/bundle.js", extra, false));

  // A path below a linked folder inside a policy root is not covered.
  const auto proj = policy(w / "proj", {"rs"}, CoveredRootKind::kBrantleRoot);
  dir_.write("elsewhere/lib.rs");
  dir_.mkdir("w/proj");
  fs::create_directory_symlink(dir_ / "elsewhere", w / "proj/linked");
  EXPECT_FALSE(policy_covers_path(w / "proj/linked/lib.rs", proj, false));
}

TEST(IgnoreFilterHelpers, NoisyAndBinComponents) {
  EXPECT_TRUE(is_noisy_component("bin", ""));
  EXPECT_FALSE(is_noisy_component("bin", "src"));
  EXPECT_TRUE(is_noisy_component("runtime", "resources"));
  EXPECT_FALSE(is_noisy_component("runtime", "src"));
  EXPECT_TRUE(is_noisy_component("node_modules", "x"));
  EXPECT_FALSE(is_noisy_component("Build", "x"));
  EXPECT_TRUE(has_unscoped_bin_component("Bin/x"));
  EXPECT_TRUE(has_unscoped_bin_component("a/bin/x"));
  EXPECT_FALSE(has_unscoped_bin_component("SRC/BIN/x"));
  EXPECT_FALSE(has_unscoped_bin_component("binary/x"));
}

}  // namespace
}  // namespace vorlane::watcher
