#include "glyphgraft/webgl_patch.h"

#include <sys/wait.h>

#include <gtest/gtest.h>
#include <cstdio>
#include <fstream>
#include <sstream>

// Written by the build: the program with its folder fixed to a scratch folder, and that folder.
namespace vorlane::build_paths {
extern const char kFixtureBin[];
extern const char kFixtureNativeDir[];
}  // namespace vorlane::build_paths

namespace glyphgraft {
namespace {

namespace fs = std::filesystem;

std::string pattern(size_t i) {
  return std::string(WEBGL_PATCHES[i].pattern);
}
std::string replacement(size_t i) {
  return std::string(WEBGL_PATCHES[i].replacement);
}

// A one-line stand-in for the minified add-on holding each pattern once, in the order they appear in the
// real script, followed by the source-map comment.
std::string fixture_script() {
  return pattern(6) + "(self,(()=>{class R{constructor(){" + pattern(0) + ";" + pattern(1) +
         ",{antialias:!1});" + pattern(2) + "}" + pattern(3) + ";" + pattern(4) + ";" + pattern(5) +
         "return}}}))();\n//# sourceMappingURL=addon-webgl.js.map\n";
}

std::string expected_output() {
  return replacement(6) + "(self,(()=>{class R{constructor(){" + replacement(0) + ";" + replacement(1) +
         ",{antialias:!1});" + replacement(2) + "}" + replacement(3) + ";" + replacement(4) + ";" +
         replacement(5) + "return}}}))();" + std::string(kExportWrapper);
}

TEST(WebglPatches, TableTextsHaveTheirByteLengths) {
  const size_t label[] = {39, 21, 13, 36, 58, 28, 33};
  const size_t pat[] = {95, 41, 50, 231, 243, 37, 200};
  const size_t rep[] = {65, 50, 78, 122, 70, 107, 32};
  int64_t shrink = 0;
  for (size_t i = 0; i < WEBGL_PATCHES.size(); ++i) {
    EXPECT_EQ(WEBGL_PATCHES[i].label.size(), label[i]) << i;
    EXPECT_EQ(WEBGL_PATCHES[i].pattern.size(), pat[i]) << i;
    EXPECT_EQ(WEBGL_PATCHES[i].replacement.size(), rep[i]) << i;
    EXPECT_EQ(WEBGL_PATCHES[i].expected, 1u);
    shrink += static_cast<int64_t>(pat[i]) - static_cast<int64_t>(rep[i]);
  }
  EXPECT_EQ(shrink, 373);
  EXPECT_EQ(kSourceMapComment.size(), 39u);
  EXPECT_EQ(kExportWrapper.size(), 155u);
}

TEST(PatchText, SoundInputGivesSevenReplacementsAndTheWrapper) {
  const std::string input = fixture_script();
  auto out = patch_text(input);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(out->replacements, 7u);
  EXPECT_EQ(out->text, expected_output());
  // 373 bytes shorter by the patches, the comment and its two trailing line feeds gone, the wrapper added.
  EXPECT_EQ(out->text.size(), input.size() - 373 - 39 - 2 + 155);
}

TEST(PatchText, CountMismatchNamesTheFirstFailingEntry) {
  struct Case {
    std::string input;
    std::string message;
  };
  auto without = [](size_t i) {
    std::string s = fixture_script();
    return s.erase(s.find(pattern(i)), pattern(i).size());
  };
  std::string doubled = fixture_script() + pattern(2);
  std::string second_and_fifth = without(1);
  second_and_fifth.erase(second_and_fifth.find(pattern(4)), pattern(4).size());
  const Case cases[] = {
      {without(0),
       "glyphgraft: pattern \"P1 canvas creation (WebglRenderer only)\" matched 0 times, expected 1.\n"
       "Upstream xterm.js likely changed; re-grep minified file.\n"},
      {without(4),
       "glyphgraft: pattern \"P5 canvas resize (4-prop chain \u2192 SharedGL.updateRectFor)\" matched 0 "
       "times, "
       "expected 1.\nUpstream xterm.js likely changed; re-grep minified file.\n"},
      {doubled,
       "glyphgraft: pattern \"P3 DOM attach\" matched 2 times, expected 1.\n"
       "Upstream xterm.js likely changed; re-grep minified file.\n"},
      {fixture_script() + pattern(6) + pattern(6),
       "glyphgraft: pattern \"P7 UMD wrapper -> globalThis only\" matched 3 times, expected 1.\n"
       "Upstream xterm.js likely changed; re-grep minified file.\n"},
      {second_and_fifth,
       "glyphgraft: pattern \"P2 GL context acquire\" matched 0 times, expected 1.\n"
       "Upstream xterm.js likely changed; re-grep minified file.\n"},
  };
  for (const Case& c : cases) {
    auto out = patch_text(c.input);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().status, 2);
    EXPECT_EQ(out.error().message, c.message);
  }
}

TEST(PatchText, CountsInTheTextTheEarlierEntriesLeft) {
  // The first entry creates the second's only occurrence and removes the third's.
  const WebglPatch table[] = {{"make", "ab", "XY", 1}, {"made", "XYZ", "q", 1}, {"gone", "bZ", "r", 1}};
  auto made = patch_text("abZ", std::span(table, 2));
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->text, "q" + std::string(kExportWrapper));

  auto gone = patch_text("abZ", table);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message,
            "glyphgraft: pattern \"gone\" matched 0 times, expected 1.\n"
            "Upstream xterm.js likely changed; re-grep minified file.\n");
}

TEST(PatchText, OverlappingCandidatesCountOnce) {
  const WebglPatch table[] = {{"overlap", "aba", "X", 1}};
  auto out = patch_text("ababa", table);  // "aba" at 0 and 2 overlap: one match, then "ba" stays
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->text, "Xba" + std::string(kExportWrapper));
}

TEST(PatchText, UnchangedTextIsStatusThree) {
  const WebglPatch table[] = {{"same", "abc", "abc", 1}};
  auto out = patch_text("xabcx", table);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().status, 3);
  EXPECT_EQ(out.error().message,
            "glyphgraft: no bytes changed despite matches \u2014 replace logic broken.\n");
}

TEST(PatchText, SourceMapCommentRemovedWhereverItStands) {
  const WebglPatch table[] = {{"p", "old", "new", 1}};
  auto middle = patch_text("a;\n//# sourceMappingURL=addon-webgl.js.map\nold;\n", table);
  ASSERT_TRUE(middle.has_value());
  EXPECT_EQ(middle->text, "a;\n\nnew;" + std::string(kExportWrapper));

  auto last = patch_text("old;\n//# sourceMappingURL=addon-webgl.js.map  \r\n", table);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->text, "new;" + std::string(kExportWrapper));
}

// The real program, built with its folder fixed to a scratch folder in the build tree.
class FixtureRun : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(front());
    fs::create_directories(native_dir());
    fs::create_directories(input_path().parent_path());
  }
  void TearDown() override { fs::remove_all(front()); }

  static fs::path native_dir() { return vorlane::build_paths::kFixtureNativeDir; }
  static fs::path front() { return native_dir().parent_path(); }
  static fs::path input_path() {
    return native_dir() / "../node_modules/@xterm/addon-webgl/lib/addon-webgl.js";
  }
  static fs::path output_folder() { return native_dir() / "../src/vendor"; }
  static fs::path output_path() { return native_dir() / "../src/vendor/xterm-addon-webgl-patched.js"; }

  static void write(const fs::path& p, const std::string& data) {
    std::ofstream(p, std::ios::binary) << data;
  }
  static std::string read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  struct Result {
    int status;
    std::string err;
    std::string out;
  };
  static Result run() {
    const std::string err_file = (front().parent_path() / "glyphgraft.err").string();
    const std::string out_file = (front().parent_path() / "glyphgraft.out").string();
    const std::string cmd =
        std::string(vorlane::build_paths::kFixtureBin) + " ignored-arg >" + out_file + " 2>" + err_file;
    const int rc = std::system(cmd.c_str());
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, read(err_file), read(out_file)};
  }
};

TEST_F(FixtureRun, WritesTheModuleAndReportsItsSize) {
  write(input_path(), fixture_script());
  fs::create_directories(output_folder());                    // an existing folder is reused
  write(output_path(), "older output, longer than nothing");  // an existing script is overwritten
  Result r = run();
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string written = read(output_path());
  EXPECT_EQ(written, expected_output());
  EXPECT_EQ(r.err, "glyphgraft: wrote " + output_path().string() + " (" + std::to_string(written.size()) +
                       " bytes, 7 replacements across 7 patches)\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(FixtureRun, FailuresLeaveTheOutputUntouched) {
  write(input_path(), "not the add-on");
  Result r = run();
  EXPECT_EQ(r.status, 2);
  EXPECT_FALSE(fs::exists(output_folder()));

  write(input_path(), fixture_script() + "\xFF");
  r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "glyphgraft: cannot read " + input_path().string() + ": stream did not contain valid UTF-8\n");
  EXPECT_FALSE(fs::exists(output_folder()));

  fs::remove(input_path());
  r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "glyphgraft: cannot read " + input_path().string() + ": No such file or directory\n");
}

TEST_F(FixtureRun, FolderThatCannotBeCreatedIsStatusFour) {
  write(input_path(), fixture_script());
  fs::create_directories(front() / "src");
  write(front() / "src/vendor", "a file where the folder should be");
  Result r = run();
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err.rfind("glyphgraft: mkdir " + output_folder().string() + ": ", 0), 0u) << r.err;
}

TEST_F(FixtureRun, ScriptThatCannotBeWrittenIsStatusFive) {
  write(input_path(), fixture_script());
  fs::create_directories(output_path());  // a folder where the script should be
  Result r = run();
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.err, "glyphgraft: write " + output_path().string() + ": Is a directory\n");
}

}  // namespace
}  // namespace glyphgraft
