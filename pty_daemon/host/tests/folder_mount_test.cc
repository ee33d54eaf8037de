#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "pty_host/session_create.h"

namespace vorlane::pty {
namespace {

// A mount table as the kernel writes it: the root, a home folder, a network share under it, a share whose
// name holds a space (written \040), a mount point that is a prefix of another folder's name, and a
// mount stacked on the share.
constexpr std::string_view kMountInfo =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "30 22 8:2 / /home rw,relatime shared:2 - ext4 /dev/sda2 rw\n"
    "41 30 0:50 / /home/u/net rw,relatime shared:9 - nfs4 srv:/export rw\n"
    "42 22 0:51 / /mnt/my\\040share rw - cifs //srv/share rw\n"
    "43 22 0:52 / /mnt/p rw - fuse vorlane-hung rw\n"
    "44 41 0:53 /sub /home/u/net rw - nfs4 srv:/other rw\n";

TEST(FolderMount, TheLongestMountPointThatHoldsTheFolderByItsName) {
  struct Case {
    std::string_view folder;
    std::string_view mount;
  };
  for (const Case c : {
           Case{"/", "/"},
           Case{"/etc", "/"},
           Case{"/home", "/home"},
           Case{"/home/u", "/home"},
           Case{"/home/u/net", "/home/u/net"},
           Case{"/home/u/net/a/b", "/home/u/net"},
           Case{"/home/u/network", "/home"},  // a name that only begins with the mount point's
           Case{"/mnt/my share/x", "/mnt/my share"},
           Case{"/mnt/p", "/mnt/p"},
           Case{"/mnt/p/", "/mnt/p"},
           Case{"/mnt/p/.", "/mnt/p"},
           Case{"/mnt/p//q/./r/", "/mnt/p"},
           Case{"/mnt/p/..", "/"},
           Case{"/mnt/q/../p/x", "/mnt/p"},
           Case{"/mnt/pp", "/"},
       }) {
    EXPECT_EQ(mount_point_of(kMountInfo, std::string(c.folder)), c.mount) << c.folder;
  }
}

TEST(FolderMount, AnUnreadableTableHoldsEverythingUnderTheRoot) {
  EXPECT_EQ(mount_point_of("", "/mnt/p/x"), "/");
  EXPECT_EQ(mount_point_of("garbage\n\n1 2\n", "/mnt/p/x"), "/");
}

}  // namespace
}  // namespace vorlane::pty
