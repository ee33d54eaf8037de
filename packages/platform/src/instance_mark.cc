#include "vorlane/platform/instance_mark.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "proc_stat.h"
#include "vorlane/platform/processes.h"

namespace vorlane::platform {
namespace {

constexpr std::size_t kIdentityDigits = 16;
constexpr auto kRescanDelay = std::chrono::milliseconds(10);
constexpr std::string_view kLiveFilePrefix = "vorlane-instance-";
// Where a live file is made and locked before it is moved to its name.
constexpr std::string_view kLiveFileDraftSuffix = ".new";

struct OwnMark {
  std::mutex mu;
  std::optional<InstanceMark> mark;
};

OwnMark& own_mark() {
  static OwnMark* own = new OwnMark();  // never destroyed: detached threads may start trees late
  return *own;
}

std::string identity_digest(std::string_view identity) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(identity.data()), identity.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; out.size() < kIdentityDigits; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

template <typename T>
bool parse_number(std::string_view text, T& out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::optional<InstanceMark> mark_of_process(int pid) {
  const auto environment = read_process_environment(pid);
  if (!environment) return std::nullopt;
  const std::string prefix = std::string(InstanceMark::kVariable) + "=";
  for (const auto& entry : *environment) {
    if (entry.starts_with(prefix)) return InstanceMark::parse(std::string_view(entry).substr(prefix.size()));
  }
  return std::nullopt;
}

namespace {

// This process and every process above it.
std::set<int> self_and_ancestors() {
  std::set<int> out;
  for (int pid = ::getpid(); pid > 1 && out.insert(pid).second;) {
    const auto stat = internal::read_proc_stat(pid);
    if (!stat) break;
    pid = stat->ppid;
  }
  return out;
}

// The real user of process `pid` (the owner of its /proc folder); nullopt when it is gone.
std::optional<unsigned> owner_of(int pid) {
  struct stat st {};
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

}  // namespace

std::optional<InstanceMark> InstanceMark::of_this_process(std::string_view kind, std::string_view identity) {
  if (kind.empty() || kind.find(':') != std::string_view::npos) return std::nullopt;
  const auto stat = internal::read_proc_stat(::getpid());
  if (!stat) return std::nullopt;
  return InstanceMark{std::string(kind), ::getuid(), identity_digest(identity), ::getpid(), stat->start_time};
}

std::optional<InstanceMark> InstanceMark::parse(std::string_view value) {
  std::string_view fields[5];
  for (std::size_t i = 0; i < 5; ++i) {
    const auto colon = value.find(':');
    if ((colon == std::string_view::npos) != (i == 4)) return std::nullopt;
    fields[i] = value.substr(0, colon);
    if (colon != std::string_view::npos) value.remove_prefix(colon + 1);
  }
  InstanceMark mark;
  mark.kind = std::string(fields[0]);
  mark.identity = std::string(fields[2]);
  if (mark.kind.empty() || mark.identity.size() != kIdentityDigits || !parse_number(fields[1], mark.uid) ||
      !parse_number(fields[3], mark.pid) || !parse_number(fields[4], mark.start_time) || mark.pid <= 0)
    return std::nullopt;
  return mark;
}

std::string InstanceMark::value() const {
  return kind + ":" + std::to_string(uid) + ":" + identity + ":" + std::to_string(pid) + ":" +
         std::to_string(start_time);
}

std::string InstanceMark::entry() const {
  return std::string(kVariable) + "=" + value();
}

bool InstanceMark::same_daemon(const InstanceMark& other) const {
  return kind == other.kind && uid == other.uid && identity == other.identity;
}

bool InstanceMark::same_instance(const InstanceMark& other) const {
  return same_daemon(other) && pid == other.pid && start_time == other.start_time;
}

bool InstanceMark::instance_running() const {
  const auto stat = internal::read_proc_stat(pid);
  return stat && stat->start_time == start_time && stat->state != 'Z' && stat->state != 'X';
}

void set_own_instance_mark(const InstanceMark& mark) {
  std::lock_guard lock(own_mark().mu);
  own_mark().mark = mark;
}

std::optional<InstanceMark> own_instance_mark() {
  std::lock_guard lock(own_mark().mu);
  return own_mark().mark;
}

std::filesystem::path live_instance_file(const std::filesystem::path& folder, const InstanceMark& mark) {
  return folder / (std::string(kLiveFilePrefix) + mark.kind + "-" + mark.identity + "-" +
                   std::to_string(mark.pid) + "-" + std::to_string(mark.start_time));
}

std::expected<LiveInstance::Made, OsError> LiveInstance::make(const std::filesystem::path& path) {
  auto draft = path;
  draft += kLiveFileDraftSuffix;
  auto fd = open_lock_file(draft, true);
  if (!fd) return std::unexpected(fd.error());
  auto lock = try_lock_file(fd->get(), LockMode::kExclusive);
  if (!lock) {
    ::unlink(draft.c_str());
    return std::unexpected(lock.error());
  }
  // Sticky: the clean-up of the runtime folder leaves it alone however long it is untouched.
  if (::fchmod(fd->get(), S_ISVTX | S_IRUSR | S_IWUSR) != 0) {
    auto error = last_os_error("chmod " + draft.string());
    ::unlink(draft.c_str());
    return std::unexpected(error);
  }
  // Locked before it has its name: a sweep never finds it unlocked while its instance runs.
  if (::rename(draft.c_str(), path.c_str()) != 0) {
    auto error = last_os_error("rename " + draft.string());
    ::unlink(draft.c_str());
    return std::unexpected(error);
  }
  return Made{std::move(*fd), std::move(*lock)};
}

std::expected<LiveInstance, OsError> LiveInstance::hold(const std::filesystem::path& folder,
                                                        const InstanceMark& mark) {
  auto path = live_instance_file(folder, mark);
  auto made = make(path);
  if (!made) return std::unexpected(made.error());
  return LiveInstance(std::move(path), std::move(made->fd), std::move(made->lock));
}

std::expected<bool, OsError> LiveInstance::keep() {
  if (!fd_.valid()) return false;
  struct stat held {};
  struct stat named {};
  if (::fstat(fd_.get(), &held) != 0) return std::unexpected(last_os_error("stat " + path_.string()));
  if (::stat(path_.c_str(), &named) == 0) {
    if (named.st_dev == held.st_dev && named.st_ino == held.st_ino) return false;
  } else if (errno != ENOENT) {
    return std::unexpected(last_os_error("stat " + path_.string()));
  }
  auto made = make(path_);
  if (!made) return std::unexpected(made.error());
  // The new file is locked and named before the old one's lock goes (the lock first, then its file).
  lock_ = std::move(made->lock);
  fd_ = std::move(made->fd);
  return true;
}

void LiveInstance::end_cleanly() {
  if (fd_.valid()) ::unlink(path_.c_str());
}

InstanceState instance_state(const std::filesystem::path& folder, const InstanceMark& mark) {
  if (mark.instance_running()) return InstanceState::kRunning;
  auto fd = open_lock_file(live_instance_file(folder, mark), false, true);
  if (!fd) return fd.error().code == ENOENT ? InstanceState::kEndedCleanly : InstanceState::kRunning;
  const auto held = locked_elsewhere(fd->get(), LockMode::kShared);
  if (!held || *held) return InstanceState::kRunning;
  // Removed since it was opened: its instance ended cleanly (it removes the file before letting go).
  struct stat st {};
  if (::fstat(fd->get(), &st) == 0 && st.st_nlink == 0) return InstanceState::kEndedCleanly;
  return InstanceState::kEndedUnclean;
}

namespace {

// The instance a live file in the folder names, for the daemon `self` names; nullopt for any other file.
std::optional<InstanceMark> instance_of_live_file(std::string_view name, const InstanceMark& self) {
  const std::string head = std::string(kLiveFilePrefix) + self.kind + "-" + self.identity + "-";
  if (!name.starts_with(head)) return std::nullopt;
  name.remove_prefix(head.size());
  const auto dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  InstanceMark mark{self.kind, self.uid, self.identity, 0, 0};
  if (!parse_number(name.substr(0, dash), mark.pid) ||
      !parse_number(name.substr(dash + 1), mark.start_time) || mark.pid <= 0)
    return std::nullopt;
  return mark;
}

// The instances of `self`'s daemon with a file in `folder`.
std::vector<InstanceMark> instances_with_files(const std::filesystem::path& folder,
                                               const InstanceMark& self) {
  std::vector<InstanceMark> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (auto mark = instance_of_live_file(it->path().filename().native(), self)) out.push_back(*mark);
  }
  return out;
}

// Removes the file of an instance that ended uncleanly, taking its lock first: an instance that holds it
// keeps it.
void remove_unclean_file(const std::filesystem::path& folder, const InstanceMark& mark) {
  const auto path = live_instance_file(folder, mark);
  auto fd = open_lock_file(path, false);
  if (!fd) return;
  if (auto lock = try_lock_file(fd->get(), LockMode::kExclusive)) ::unlink(path.c_str());
}

}  // namespace

bool holds_instance_file(int pid, const std::filesystem::path& folder, const InstanceMark& self) {
  // The name a file of the daemon's instances starts with; a removed file's link reads "<path> (deleted)".
  const std::string head =
      (folder / (std::string(kLiveFilePrefix) + self.kind + "-" + self.identity + "-")).string();
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(it->path(), link_ec);
    if (link_ec) continue;
    const std::string name = target.string();
    if (!name.starts_with(head)) continue;
    std::string_view rest = std::string_view(name).substr(head.size());
    if (rest.ends_with(" (deleted)")) rest.remove_suffix(std::string_view(" (deleted)").size());
    if (instance_of_live_file(
            std::string(kLiveFilePrefix) + self.kind + "-" + self.identity + "-" + std::string(rest), self))
      return true;
  }
  return false;
}

std::vector<InstanceMark> running_instances(const std::filesystem::path& folder, const InstanceMark& self) {
  std::vector<InstanceMark> out;
  for (const auto& mark : instances_with_files(folder, self)) {
    if (!mark.same_instance(self) && instance_state(folder, mark) == InstanceState::kRunning)
      out.push_back(mark);
  }
  return out;
}

LeftProcesses end_left_processes(const InstanceMark& self, const std::filesystem::path& folder,
                                 std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::set<int> spared = self_and_ancestors();
  std::set<std::pair<int, unsigned long long>> signalled;
  std::vector<HeldProcess> ended;
  for (;;) {
    const auto pids = internal::list_pids();
    if (!pids) break;
    bool found = false;
    for (int pid : *pids) {
      if (spared.contains(pid) || owner_of(pid) != self.uid) continue;
      const auto before = internal::read_proc_stat(pid);
      if (!before || before->state == 'Z' || signalled.contains({pid, before->start_time})) continue;
      const auto mark = mark_of_process(pid);
      if (!mark || !mark->same_daemon(self) || mark->same_instance(self) ||
          instance_state(folder, *mark) != InstanceState::kEndedUnclean)
        continue;
      // Held before it is checked again: the process read above is the one killed, never a later one
      // that got its id.
      auto held = HeldProcess::hold(pid);
      if (!held) continue;
      const auto after = internal::read_proc_stat(pid);
      if (!after || after->start_time != before->start_time) continue;
      held->kill();
      signalled.insert({pid, before->start_time});
      ended.push_back(std::move(*held));
      found = true;
    }
    if (!found || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kRescanDelay);
  }
  LeftProcesses out;
  out.ended = ended.size();
  for (const auto& held : ended) {
    while (!held.ended() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(kRescanDelay);
    if (!held.ended()) ++out.unkillable;
  }
  for (const auto& mark : instances_with_files(folder, self)) {
    if (!mark.same_instance(self) && instance_state(folder, mark) == InstanceState::kEndedUnclean)
      remove_unclean_file(folder, mark);
  }
  return out;
}

}  // namespace vorlane::platform
