#include "vorlane/platform/folder_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "test_util.h"

namespace vorlane::platform {
namespace {

namespace fs = std::filesystem;

struct Recorded : FolderWalkSteps {
  bool enter(std::uint64_t mount) override {
    entered.push_back(mount);
    return stop_at < 0 || static_cast<int>(entered.size()) <= stop_at;
  }
  void leave(std::uint64_t mount) override { left.push_back(mount); }
  int stop_at = -1;  // the step (counted from 1) after which enter refuses
  std::vector<std::uint64_t> entered;
  std::vector<std::uint64_t> left;
};

// What the kernel itself makes of `path` as a folder: 0 and its identity, or the error.
struct KernelAnswer {
  int error = 0;
  dev_t dev = 0;
  ino_t ino = 0;
};
KernelAnswer kernel_open(const fs::path& path) {
  KernelAnswer answer;
  const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    answer.error = errno;
    return answer;
  }
  struct stat st {};
  ::fstat(fd, &st);
  ::close(fd);
  answer.dev = st.st_dev;
  answer.ino = st.st_ino;
  return answer;
}

// Links relative and absolute, ".." after a link, loops, dangling links, files on the way, and the
// kernel's bound of 40 links in one look-up: the walk ends where the kernel's own look-up does.
TEST(FolderWalk, EndsWhereTheKernelsLookUpEnds) {
  testing::TempDir dir;
  const fs::path t = dir.path();
  fs::create_directories(t / "d/e/f");
  std::ofstream(t / "file") << "x";
  fs::create_directory_symlink("d/e", t / "rel");
  fs::create_directory_symlink(t / "d", t / "abs");
  fs::create_directory_symlink("../..", t / "d/e/up");
  fs::create_symlink("loop2", t / "loop1");
  fs::create_symlink("loop1", t / "loop2");
  fs::create_symlink("nowhere", t / "dangling");
  fs::create_symlink("file", t / "to_file");
  // chain0 -> chain1 -> ... -> chain40 -> d: 41 links from chain0, 40 from chain1.
  fs::create_directory_symlink("d", t / "chain40");
  for (int i = 39; i >= 0; --i)
    fs::create_symlink("chain" + std::to_string(i + 1), t / ("chain" + std::to_string(i)));
  struct Case {
    std::string_view path;
    int error;
  };
  for (const Case c : {
           Case{"d/e", 0},
           Case{"d//e/./f/", 0},
           Case{"rel", 0},
           Case{"rel/..", 0},  // d, not t: ".." is taken on the folder the link led to
           Case{"rel/f/../../e", 0},
           Case{"abs/e/f", 0},
           Case{"d/e/up/d/e/up", 0},
           Case{"file", ENOTDIR},
           Case{"file/x", ENOTDIR},
           Case{"to_file", ENOTDIR},
           Case{"missing", ENOENT},
           Case{"missing/..", ENOENT},
           Case{"dangling", ENOENT},
           Case{"loop1", ELOOP},
           Case{"chain1", 0},
           Case{"chain0", ELOOP},
       }) {
    const fs::path path = t / std::string(c.path);
    Recorded steps;
    const FolderWalkEnd end = walk_folder(path, steps);
    const KernelAnswer kernel = kernel_open(path);
    EXPECT_EQ(kernel.error, c.error) << c.path << ": " << std::strerror(kernel.error);
    EXPECT_EQ(end.error, kernel.error) << c.path << ": " << std::strerror(end.error);
    EXPECT_FALSE(end.stopped) << c.path;
    EXPECT_EQ(steps.entered, steps.left) << c.path;
    if (end.error == 0) {
      ASSERT_TRUE(end.folder.valid()) << c.path;
      struct stat st {};
      ASSERT_EQ(::fstat(end.folder.get(), &st), 0);
      EXPECT_EQ(st.st_dev, kernel.dev) << c.path;
      EXPECT_EQ(st.st_ino, kernel.ino) << c.path;
    }
  }
  EXPECT_EQ(kernel_open(t / "rel/..").ino, kernel_open(t / "d").ino);
}

// The mount id read from a descriptor is the one /proc/self/mountinfo lists for that mount, and each step
// is told the mount of the folder it looks in: crossing into /proc, the step after the crossing is made
// in /proc's mount.
TEST(FolderWalk, TellsEachStepTheMountItIsMadeIn) {
  std::ifstream in("/proc/self/mountinfo");
  const std::string table((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::optional<std::uint64_t> listed;
  std::istringstream lines(table);
  for (std::string line; std::getline(lines, line);) {
    // "<id> <parent> <major:minor> <root> <mount point> ..."
    std::istringstream fields(line);
    std::uint64_t id = 0;
    std::string parent, numbers, root, point;
    if (fields >> id >> parent >> numbers >> root >> point && point == "/proc") listed = id;
  }
  if (!listed) GTEST_SKIP() << "no mount at /proc here";
  const int proc = ::open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(proc, 0);
  EXPECT_EQ(mount_id_of(proc), listed);
  const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root, 0);
  const std::optional<std::uint64_t> root_mount = mount_id_of(root);
  ASSERT_TRUE(root_mount);
  EXPECT_NE(root_mount, listed);

  Recorded steps;
  const FolderWalkEnd end = walk_folder("/proc/self/..", steps);
  EXPECT_EQ(end.error, 0);
  EXPECT_EQ(end.mount, *listed);
  // "proc" looked up in the root's mount; "self" (a link), the process's folder and ".." in /proc's.
  EXPECT_EQ(steps.entered, (std::vector<std::uint64_t>{*root_mount, *listed, *listed, *listed}));

  // A refused step is not made: the walk stops in the mount it would have entered.
  Recorded refusing;
  refusing.stop_at = 1;
  const FolderWalkEnd stopped = walk_folder("/proc/self", refusing);
  EXPECT_TRUE(stopped.stopped);
  EXPECT_EQ(stopped.mount, *listed);
  EXPECT_FALSE(stopped.folder.valid());
  EXPECT_EQ(refusing.left, (std::vector<std::uint64_t>{*root_mount}));
  ::close(proc);
  ::close(root);
}

}  // namespace
}  // namespace vorlane::platform
