#include "hung_mount.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace vorlane::pty::e2e {

std::unique_ptr<HungMount> HungMount::make(std::string& why_not) {
  std::unique_ptr<HungMount> mount(new HungMount());
  const std::filesystem::path point = mount->dir_.path() / "mnt";
  std::filesystem::create_directories(point);
  if (!mount->mount_over(point, why_not)) return nullptr;
  return mount;
}

std::unique_ptr<HungMount> HungMount::make_over(const std::filesystem::path& point, std::string& why_not) {
  std::unique_ptr<HungMount> mount(new HungMount());
  if (!mount->mount_over(point, why_not)) return nullptr;
  return mount;
}

bool HungMount::mount_over(const std::filesystem::path& point, std::string& why_not) {
  point_ = point;
  device_.reset(::open("/dev/fuse", O_RDWR | O_CLOEXEC));
  if (!device_.valid()) {
    why_not = fmt::format("/dev/fuse cannot be opened: {}", std::strerror(errno));
    return false;
  }
  // The server's half is the open device; nothing ever reads it, so not even the first request (the
  // connection's set-up) is answered.
  const std::string options =
      fmt::format("fd={},rootmode=40000,user_id={},group_id={}", device_.get(), ::getuid(), ::getgid());
  if (::mount("vorlane-hung", point.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    why_not = fmt::format("a FUSE file system cannot be mounted here: {}", std::strerror(errno));
    return false;
  }
  mounted_ = true;
  return true;
}

HungMount::~HungMount() {
  // Closing the server's device aborts the connection: whoever waits in the mount gets an error.
  device_.reset();
  if (mounted_) ::umount2(point_.c_str(), MNT_DETACH);
}

}  // namespace vorlane::pty::e2e
