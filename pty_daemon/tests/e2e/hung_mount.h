// A folder on a file system that never answers, as a network mount whose server went away: a FUSE mount
// whose server never reads a request. Every look-up under it waits until the mount is torn down (a
// process waiting there can still be killed). Needs /dev/fuse and the right to mount.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "daemon_harness.h"
#include "vorlane/platform/unique_fd.h"

namespace vorlane::pty::e2e {

class HungMount {
 public:
  // The mount on a folder of its own, or nullptr with the reason in `why_not` where FUSE is not available
  // here.
  static std::unique_ptr<HungMount> make(std::string& why_not);
  // The same, mounted over the existing folder `point` (hiding what it holds).
  static std::unique_ptr<HungMount> make_over(const std::filesystem::path& point, std::string& why_not);
  // Ends the connection (every waiting look-up fails at once), then detaches the mount.
  ~HungMount();
  HungMount(const HungMount&) = delete;
  HungMount& operator=(const HungMount&) = delete;

  // A folder under the mount: looking it up never returns while the mount stands.
  std::filesystem::path folder() const { return point_ / "sub"; }

 private:
  HungMount() = default;
  bool mount_over(const std::filesystem::path& point, std::string& why_not);
  TempDir dir_;
  std::filesystem::path point_;
  platform::UniqueFd device_;
  bool mounted_ = false;
};

}  // namespace vorlane::pty::e2e
