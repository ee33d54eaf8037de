#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "pty_host/session_create.h"

namespace vorlane::pty {
namespace {

// A mount table as the kernel writes it: the root, a home folder, a network share under it, a share whose
// name holds a space (written \040), and a mount stacked on the share.
constexpr std::string_view kMountInfo =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "30 22 8:2 / /home rw,relatime shared:2 - ext4 /dev/sda2 rw\n"
    "41 30 0:50 / /home/u/net rw,relatime shared:9 - nfs4 srv:/export rw\n"
    "42 22 0:51 / /mnt/my\\040share rw - cifs //srv/share rw\n"
    "43 22 0:52 / /mnt/p rw - fuse vorlane-hung rw\n"
    "44 41 0:53 /sub /home/u/net rw - nfs4 srv:/other rw\n";

TEST(FolderMount, TheMountPointListedForTheId) {
  struct Case {
    std::uint64_t id;
    std::optional<std::string_view> point;
  };
  for (const Case c : {
           Case{22, "/"},
           Case{30, "/home"},
           Case{41, "/home/u/net"},
           Case{42, "/mnt/my share"},
           Case{44, "/home/u/net"},  // stacked on 41
           Case{4, std::nullopt},    // a prefix of listed ids only
           Case{45, std::nullopt},
       }) {
    EXPECT_EQ(mount_point_of(kMountInfo, c.id), c.point) << c.id;
  }
}

TEST(FolderMount, AnUnreadableTableListsNothing) {
  EXPECT_EQ(mount_point_of("", 43), std::nullopt);
  EXPECT_EQ(mount_point_of("garbage\n\n43\n43 2\n", 43), std::nullopt);
}

}  // namespace
}  // namespace vorlane::pty
