#include "oxel_watcher/path_utils.h"

#include <gtest/gtest.h>

#include <optional>

#include "oxel_watcher/notifier.h"

namespace vorlane::watcher {
namespace {

namespace fs = std::filesystem;

TEST(PathUtils, RootPrefixComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* root;
    bool expected;
  };
  const Case cases[] = {
      {"/work/app/x.txt", "/work", true},
      {"/work//app/x.txt", "/work/", true},  // repeated and trailing separators do not count
      {"/workspace/x", "/work", false},      // a name that merely starts the same
      {"/Work/app", "/work", false},         // case-sensitive on this platform
      {"/work", "/work", true},
      {"/work", "/work/app", false},
      {"/work/x", "/", false},  // a root without components covers nothing
      {"/work/x", "", false},
      {"/work/../x", "/work", true},                            // nothing is resolved
      {"/w/\xC3\x89t\xC3\xA9", "/w/\xC3\xA9t\xC3\xA9", false},  // non-ASCII case differs
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_has_root_prefix(c.path, c.root), c.expected) << c.path << " under " << c.root;
  }
}

TEST(PathUtils, RelativePathUnderRoot) {
  EXPECT_EQ(relative_path_under_root("/work/a/b.txt", "/work"), std::optional<fs::path>("a/b.txt"));
  EXPECT_EQ(relative_path_under_root("/work", "/work"), std::optional<fs::path>(fs::path()));
  EXPECT_EQ(relative_path_under_root("/work/../x", "/work"), std::optional<fs::path>("../x"));
  EXPECT_EQ(relative_path_under_root("/other/x", "/work"), std::nullopt);
}

TEST(PathUtils, DeepestCoveringRootPrefersDepthThenTheLaterEntry) {
  const std::vector<fs::path> roots = {"/work", "/work/a", "/work/a/"};
  const fs::path* r = deepest_covering_root("/work/a/x", roots);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r, &roots[2]);  // equal depth: the later entry
  r = deepest_covering_root("/work/b", roots);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r, &roots[0]);
  EXPECT_EQ(deepest_covering_root("/elsewhere", roots), nullptr);
}

TEST(PathUtils, FindCoveringRootWalksEventsAndPathsInOrder) {
  const std::vector<fs::path> roots = {"/w1", "/w2"};
  std::vector<WatchEvent> events(2);
  events[0].paths = {"/outside/a", "/outside/b"};
  events[1].paths = {"/nowhere", "/w2/x", "/w1/y"};
  EXPECT_EQ(find_covering_root(events, roots), std::optional<fs::path>("/w2"));
  events.pop_back();
  EXPECT_EQ(find_covering_root(events, roots), std::nullopt);
}

}  // namespace
}  // namespace vorlane::watcher
