#include "pty_host/shell_setup.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>

namespace vorlane::pty {
namespace {

TEST(ShellSetup, ArgumentsByShellName) {
  const std::optional<std::string> res = "/res";
  EXPECT_EQ(shell_arguments("bash", res), (std::vector<std::string>{"--rcfile", "/res/.bashrc", "-l"}));
  EXPECT_EQ(shell_arguments("bash", std::nullopt), (std::vector<std::string>{"-l"}));
  EXPECT_EQ(shell_arguments("sh", res), (std::vector<std::string>{"-l"}));
  EXPECT_EQ(shell_arguments("zsh", res), (std::vector<std::string>{"-l"}));
  EXPECT_EQ(shell_arguments("fish", res), (std::vector<std::string>{"-l", "-C", "source /res/config.fish"}));
  EXPECT_TRUE(shell_arguments("Bash", res).empty());
  EXPECT_TRUE(shell_arguments("zsh.exe", res).empty());
  EXPECT_EQ(shell_name("/usr/bin/bash"), "bash");
  EXPECT_EQ(shell_name("/"), "unknown");
}

TEST(ShellSetup, FallbackChain) {
  ShellEnvironment env;
  env.shell = "/usr/bin/zsh";
  std::set<std::string> present = {"/bin/sh", "/bin/bash", "/usr/bin/zsh", "dash"};
  auto found = [&](std::string_view p) { return present.contains(std::string(p)); };
  EXPECT_EQ(choose_shell(std::string("dash"), env, found), "dash");
  EXPECT_EQ(choose_shell(std::string("/no/such/shell"), env, found), "/usr/bin/zsh");
  present.erase("/usr/bin/zsh");
  EXPECT_EQ(choose_shell(std::nullopt, env, found), "/bin/bash");
  present.erase("/bin/bash");
  env.shell = "   ";
  EXPECT_EQ(choose_shell(std::nullopt, env, found), "/bin/sh");
}

TEST(ShellSetup, SearchPath) {
  ShellEnvironment env;
  env.home = "/h";
  env.path = "/usr/bin";
  auto none = [](std::string_view) { return false; };
  auto tollery = [](std::string_view p) { return p == "/h/.tollery/bin"; };
  EXPECT_EQ(build_search_path(env, none).path, "/usr/bin");
  EXPECT_EQ(build_search_path(env, tollery).path, "/h/.tollery/bin:/usr/bin");
  env.path.reset();
  EXPECT_EQ(build_search_path(env, tollery).path, "/h/.tollery/bin:");
  EXPECT_EQ(build_search_path(env, none).path, "");
}

TEST(ShellSetup, BundledNodeComesFirst) {
  const std::string local = testing::TempDir() + "/local-data";
  ShellEnvironment env;
  env.home = "/h";
  env.path = "/usr/bin";
  env.bundled_node = "/node";
  env.local_app_data = local;
  const SearchPath p = build_search_path(env, [](std::string_view) { return false; });
  EXPECT_EQ(p.path, "/node:" + local + "/Vorlane/node-global:/usr/bin");
  EXPECT_EQ(p.npm_prefix, local + "/Vorlane/node-global");
}

TEST(ShellSetup, NodeMajorVersion) {
  EXPECT_EQ(parse_node_major_version("v20.11.1\n"), 20u);
  EXPECT_EQ(parse_node_major_version("20"), 20u);
  EXPECT_EQ(parse_node_major_version("vx"), std::nullopt);
  EXPECT_EQ(parse_node_major_version(""), std::nullopt);
}

}  // namespace
}  // namespace vorlane::pty

namespace vorlane::pty {
namespace {

// A folder of the test's own, removed with what it holds: another run of the tests (or another user's)
// has its own.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "shell-setup-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a folder " + pattern);
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // Writes a shell script `name` with `body`; its path.
  std::string script(const std::string& name, const std::string& body) const {
    const std::string path = (path_ / name).string();
    {
      std::ofstream out(path);
      out << "#!/bin/sh\n" << body << "\n";
    }
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }

 private:
  std::filesystem::path path_;
};

TEST(ShellSetup, NodeProbeReadsTheVersionAndKillsAHangingProgram) {
  ScratchDir dir;
  EXPECT_EQ(probe_node_major_version(dir.script("fake-node", "echo v18.19.0")), 18u);
  EXPECT_EQ(probe_node_major_version("/no/such/node"), std::nullopt);
  // Killed at the probe's limit (a few seconds), not waited for.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(probe_node_major_version(dir.script("hanging-node", "exec sleep 300")), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

// The program's output must be read before the terminal is closed, however late the reader runs.
TEST(ShellSetup, NodeProbeNeverLosesTheOutputOfAProgramThatEndsAtOnce) {
  ScratchDir dir;
  const std::string node = dir.script("quick-node", "echo v20.1.0");
  for (int i = 0; i < 20; ++i) EXPECT_EQ(probe_node_major_version(node), 20u) << "probe " << i;
}

}  // namespace
}  // namespace vorlane::pty
