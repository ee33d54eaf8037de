// A folder on a file system that never answers, as a network mount whose server went away: a FUSE mount
// whose server never reads a request. Every look-up under it waits until the mount is torn down (a
// process waiting there can still be killed). Needs /dev/fuse and the right to mount.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>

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

// A file system whose server went away after it took a request: a FUSE server that reads every request,
// answers the connection's set-up, look-ups and attributes (of a folder "sub" and an executable file "sh",
// both empty), and never answers a request whose operation is held. A process waiting on a request that
// was read cannot be killed (it sleeps uninterruptibly) until the connection is aborted, which the
// destructor does before it detaches the mount.
class SilentMount {
 public:
  enum class Held {
    kEnterFolder,  // entering "sub" (its access check) never answers
    kOpenFile,     // opening "sh" (its exec, say) never answers; its look-up and access check do
  };
  // nullptr with the reason in `why_not` where FUSE is not available here.
  static std::unique_ptr<SilentMount> make(Held held, std::string& why_not);
  // A slow file system instead, one that answers everything: every name in its root is a folder, and
  // each look-up of a name is answered `lookup_delay` after it was read, look-ups side by side (as a
  // network file system whose server is slow).
  static std::unique_ptr<SilentMount> make_slow(std::chrono::milliseconds lookup_delay, std::string& why_not);
  ~SilentMount();
  SilentMount(const SilentMount&) = delete;
  SilentMount& operator=(const SilentMount&) = delete;

  std::filesystem::path folder() const { return point_ / "sub"; }
  std::filesystem::path program() const { return point_ / "sh"; }
  // How many requests were read and left unanswered so far.
  int held_requests() const { return held_count_.load(); }

 private:
  SilentMount() = default;
  bool start(std::string& why_not);
  void serve();
  void answer(std::uint64_t unique, int error, const void* body, std::size_t size);
  TempDir dir_;
  std::filesystem::path point_;
  platform::UniqueFd device_;
  platform::UniqueFd stop_;  // an eventfd: the server stops once it is readable
  std::set<std::uint32_t> held_ops_;
  std::chrono::milliseconds lookup_delay_{0};
  std::atomic<int> held_count_{0};
  std::thread server_;
  bool mounted_ = false;
};

}  // namespace vorlane::pty::e2e
