#include "hung_mount.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <string_view>
#include <vector>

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

namespace vorlane::pty::e2e {
namespace {

constexpr std::uint64_t kFolderNode = 2;
constexpr std::uint64_t kProgramNode = 3;
// Look-ups and attributes stay valid for the whole test: the kernel asks for them once.
constexpr std::uint64_t kValidSeconds = 3600;
// Large enough for any request the kernel sends (it insists on at least FUSE_MIN_READ_BUFFER).
constexpr std::size_t kRequestBuffer = 1 << 18;
constexpr int kPollSliceMs = 100;

fuse_attr attributes_of(std::uint64_t node) {
  fuse_attr attr{};
  attr.ino = node;
  attr.mode = node == kProgramNode ? (S_IFREG | 0755) : (S_IFDIR | 0755);
  attr.nlink = node == kProgramNode ? 1 : 2;
  attr.uid = ::getuid();
  attr.gid = ::getgid();
  attr.blksize = 4096;
  return attr;
}

}  // namespace

std::unique_ptr<SilentMount> SilentMount::make(Held held, std::string& why_not) {
  std::unique_ptr<SilentMount> mount(new SilentMount());
  mount->held_ops_ = held == Held::kEnterFolder ? std::set<std::uint32_t>{FUSE_ACCESS, FUSE_OPENDIR}
                                                : std::set<std::uint32_t>{FUSE_OPEN};
  if (!mount->start(why_not)) return nullptr;
  return mount;
}

std::unique_ptr<SilentMount> SilentMount::make_slow(std::chrono::milliseconds lookup_delay,
                                                    std::string& why_not) {
  std::unique_ptr<SilentMount> mount(new SilentMount());
  mount->lookup_delay_ = lookup_delay;
  if (!mount->start(why_not)) return nullptr;
  return mount;
}

bool SilentMount::start(std::string& why_not) {
  point_ = dir_.path() / "mnt";
  std::filesystem::create_directories(point_);
  device_.reset(::open("/dev/fuse", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (!device_.valid()) {
    why_not = fmt::format("/dev/fuse cannot be opened: {}", std::strerror(errno));
    return false;
  }
  stop_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop_.valid()) {
    why_not = fmt::format("eventfd: {}", std::strerror(errno));
    return false;
  }
  const std::string options =
      fmt::format("fd={},rootmode=40000,user_id={},group_id={}", device_.get(), ::getuid(), ::getgid());
  if (::mount("vorlane-silent", point_.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    why_not = fmt::format("a FUSE file system cannot be mounted here: {}", std::strerror(errno));
    return false;
  }
  mounted_ = true;
  server_ = std::thread([this] { serve(); });
  return true;
}

SilentMount::~SilentMount() {
  if (server_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(stop_.get(), &one, sizeof one);
    server_.join();
  }
  // Releasing the only handle of the device aborts the connection: every request still waiting for an
  // answer, read or not, fails at once and its process goes on.
  device_.reset();
  if (mounted_) ::umount2(point_.c_str(), MNT_DETACH);
}

void SilentMount::answer(std::uint64_t unique, int error, const void* body, std::size_t size) {
  std::vector<char> reply(sizeof(fuse_out_header) + size);
  fuse_out_header header{};
  header.len = static_cast<std::uint32_t>(reply.size());
  header.error = error;
  header.unique = unique;
  std::memcpy(reply.data(), &header, sizeof header);
  if (size > 0) std::memcpy(reply.data() + sizeof header, body, size);
  [[maybe_unused]] const ssize_t n = ::write(device_.get(), reply.data(), reply.size());
}

void SilentMount::serve() {
  using Clock = std::chrono::steady_clock;
  std::vector<char> buf(kRequestBuffer);
  // Look-ups read and not answered yet, in the order they are due; nodes by name (slow mode).
  struct Due {
    Clock::time_point at;
    std::uint64_t unique;
    std::uint64_t node;
  };
  std::deque<Due> due;
  std::map<std::string, std::uint64_t, std::less<>> nodes;
  const auto answer_entry = [this](std::uint64_t unique, std::uint64_t node) {
    fuse_entry_out out{};
    out.nodeid = node;
    out.generation = 1;
    out.entry_valid = kValidSeconds;
    out.attr_valid = kValidSeconds;
    out.attr = attributes_of(node);
    answer(unique, 0, &out, sizeof out);
  };
  for (;;) {
    int wait_ms = kPollSliceMs;
    if (!due.empty()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(due.front().at - Clock::now()).count();
      wait_ms = static_cast<int>(std::clamp<std::int64_t>(left, 0, kPollSliceMs));
    }
    pollfd fds[2] = {{device_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(fds, 2, wait_ms) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    while (!due.empty() && due.front().at <= Clock::now()) {
      answer_entry(due.front().unique, due.front().node);
      due.pop_front();
    }
    const ssize_t n = ::read(device_.get(), buf.data(), buf.size());
    if (n < 0 && (errno == EAGAIN || errno == EINTR || errno == ENOENT)) continue;
    if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) return;  // unmounted
    fuse_in_header in{};
    std::memcpy(&in, buf.data(), sizeof in);
    const char* body = buf.data() + sizeof in;
    if (held_ops_.contains(in.opcode)) {
      held_count_.fetch_add(1);
      continue;  // read, never answered
    }
    switch (in.opcode) {
      case FUSE_INIT: {
        fuse_init_in init{};
        std::memcpy(&init, body, std::min<std::size_t>(sizeof init, n - sizeof in));
        fuse_init_out out{};
        out.major = FUSE_KERNEL_VERSION;
        out.minor = std::min<std::uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
        out.max_readahead = init.max_readahead;
        out.max_write = 65536;
        out.time_gran = 1;
        out.flags = init.flags & FUSE_PARALLEL_DIROPS;  // look-ups in one folder side by side
        answer(in.unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_LOOKUP: {
        const std::string_view name(body);
        if (lookup_delay_.count() > 0) {
          std::uint64_t node = 0;
          if (in.nodeid == FUSE_ROOT_ID) {
            auto it = nodes.find(name);
            if (it == nodes.end())
              it = nodes.emplace(std::string(name), kProgramNode + 1 + nodes.size()).first;
            node = it->second;
          }
          if (node == 0) {
            answer(in.unique, -ENOENT, nullptr, 0);
          } else {
            due.push_back(Due{Clock::now() + lookup_delay_, in.unique, node});
          }
          break;
        }
        const std::uint64_t node = in.nodeid != FUSE_ROOT_ID ? 0
                                   : name == "sub"           ? kFolderNode
                                   : name == "sh"            ? kProgramNode
                                                             : 0;
        if (node == 0) {
          answer(in.unique, -ENOENT, nullptr, 0);
          break;
        }
        answer_entry(in.unique, node);
        break;
      }
      case FUSE_GETATTR: {
        fuse_attr_out out{};
        out.attr_valid = kValidSeconds;
        out.attr = attributes_of(in.nodeid);
        answer(in.unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_ACCESS:
        answer(in.unique, 0, nullptr, 0);
        break;
      case FUSE_FORGET:
      case FUSE_BATCH_FORGET:
      case FUSE_INTERRUPT:
        break;  // never answered by any server
      default:
        answer(in.unique, -ENOSYS, nullptr, 0);
        break;
    }
  }
}

}  // namespace vorlane::pty::e2e
