// The notifier backend on Linux: one inotify instance, one watch per folder, one reader thread.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "oxel_watcher/log.h"
#include "oxel_watcher/notifier.h"
#include "tesscache/path_text.h"

namespace vorlane::watcher {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW | IN_EXCL_UNLINK;
constexpr size_t kReadBufferBytes = 256 * 1024;
constexpr std::string_view kNotFileOrFolder = "Input watch path is neither a file nor a directory.";
// How often arming an ancestor of a lost root looks again for a nearer one that was made meanwhile.
constexpr int kArmRounds = 64;

std::string errno_text(int err) {
  return std::system_category().message(err);
}

NotifierError error_for(const fs::path& path, std::string message) {
  return NotifierError{std::move(message), {path}};
}

// Which folder a path names: its device and inode.
struct FolderId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FolderId&) const = default;
};

// The folder at `path` (links followed), or none when the path names no folder.
std::optional<FolderId> folder_id(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return FolderId{st.st_dev, st.st_ino};
}

// What a root's own path shows now. Its own entry is read without following a link: at start a root that
// is a link is replaced by the folder it leads to, so a link found there later is not the root's folder.
struct RootLook {
  enum class Kind : uint8_t {
    kFolder,      // a folder: `id`
    kGone,        // nothing, or no folder there (ENOENT, ENOTDIR, another kind of entry)
    kLink,        // a symbolic link
    kUnreadable,  // the path cannot be looked at (a folder above it not searchable, for one): `error`
  };
  Kind kind = Kind::kGone;
  FolderId id;
  int error = 0;
};

RootLook look_at_root(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return {};
    return RootLook{RootLook::Kind::kUnreadable, {}, err};
  }
  if (S_ISLNK(st.st_mode)) return RootLook{RootLook::Kind::kLink, {}, 0};
  if (!S_ISDIR(st.st_mode)) return {};
  return RootLook{RootLook::Kind::kFolder, FolderId{st.st_dev, st.st_ino}, 0};
}

using SteadyClock = std::chrono::steady_clock;

class InotifyNotifier final : public Notifier {
 public:
  InotifyNotifier(int fd, int wake_read, int wake_write, Callback callback, NotifierOptions options)
      : fd_(fd),
        wake_read_(wake_read),
        wake_write_(wake_write),
        callback_(std::move(callback)),
        options_(options) {
    thread_ = std::thread([this] { run(); });
  }

  ~InotifyNotifier() override {
    stop_.store(true);
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(wake_write_, &byte, 1);
    thread_.join();
    ::close(fd_);
    ::close(wake_read_);
    ::close(wake_write_);
  }

  std::expected<void, NotifierError> watch(const fs::path& root_in) override {
    std::error_code ec;
    fs::path root = root_in.is_absolute() ? root_in : fs::absolute(root_in, ec);
    if (ec) return std::unexpected(error_for(root_in, ec.message()));
    const auto st = fs::status(root, ec);
    if (ec || !fs::exists(st)) {
      return std::unexpected(error_for(root, std::string(kNotFileOrFolder)));
    }
    std::vector<NotifierError> soft_errors;
    std::expected<void, NotifierError> result;
    {
      std::lock_guard lock(mu_);
      result = add_tree(root, /*report=*/false, nullptr, soft_errors);
      if (result) {
        roots_.push_back(root);
        root_wds_[root] = wd_of(root);
        if (const auto look = look_at_root(root); look.kind == RootLook::Kind::kFolder)
          root_ids_[root] = look.id;
      }
    }
    for (auto& e : soft_errors) callback_(std::unexpected(std::move(e)));
    return result;
  }

 private:
  // Adds a watch on `path`. Returns the error for the root of a registration; ENOENT is quiet.
  std::expected<void, NotifierError> add_one(const fs::path& path) {
    const int wd = ::inotify_add_watch(fd_, path.c_str(), kWatchMask);
    if (wd < 0) {
      const int err = errno;
      if (err == ENOSPC) {
        return std::unexpected(error_for(path, "inotify watch limit reached while watching " +
                                                   tesscache::path_text(path) +
                                                   " (raise fs.inotify.max_user_watches)"));
      }
      return std::unexpected(
          error_for(path, "cannot watch " + tesscache::path_text(path) + ": " + errno_text(err)));
    }
    wd_paths_[wd] = path;
    return {};
  }

  // The watch of `path`, or -1. Caller holds mu_.
  int wd_of(const fs::path& path) const {
    for (const auto& [wd, p] : wd_paths_) {
      if (p == path) return wd;
    }
    return -1;
  }

  // Watches `dir` and every folder below it (links are not followed). With `out`, reports every entry
  // found as a creation. Caller holds mu_.
  std::expected<void, NotifierError> add_tree(const fs::path& dir, bool report, std::vector<WatchEvent>* out,
                                              std::vector<NotifierError>& soft_errors) {
    if (auto r = add_one(dir); !r) {
      if (report) {
        note_unwatched(dir, r.error());
        soft_errors.push_back(std::move(r.error()));
        return {};
      }
      return r;
    }
    unwatched_.erase(dir);
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(dir, ec))) return {};
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code sec;
      const bool is_dir = fs::is_directory(it->symlink_status(sec));
      if (is_dir) {
        if (auto r = add_one(it->path()); !r) {
          if (r.error().message.starts_with("inotify watch limit")) {
            if (!report) return r;
          }
          note_unwatched(it->path(), r.error());
          soft_errors.push_back(std::move(r.error()));
          it.disable_recursion_pending();
        }
      }
      if (out != nullptr) {
        out->push_back(WatchEvent{
            EventKind::kCreate, is_dir ? EventDetail::kFolder : EventDetail::kFile, {it->path()}, false});
      }
    }
    return {};
  }

  // A folder that could not be watched (unreadable, for one) is tried again when its attributes change.
  // Not when the system's watch limit was reached: that is no attribute of the folder. Caller holds mu_.
  void note_unwatched(const fs::path& dir, const NotifierError& error) {
    if (!error.message.starts_with("inotify watch limit")) unwatched_.insert(dir);
  }

  // Drops the watches of `dir` and everything below it. Caller holds mu_.
  void forget_tree(const fs::path& dir) {
    std::erase_if(unwatched_, [&](const fs::path& p) { return is_within(p, dir); });
    for (auto it = wd_paths_.begin(); it != wd_paths_.end();) {
      if (is_within(it->second, dir)) {
        ::inotify_rm_watch(fd_, it->first);
        it = wd_paths_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Renames the watched folders under `from` to lie under `to`. Caller holds mu_.
  void move_tree(const fs::path& from, const fs::path& to) {
    const std::string& f = from.native();
    for (auto& [wd, path] : wd_paths_) {
      if (is_within(path, from)) path = fs::path(to.native() + path.native().substr(f.size()));
    }
    std::set<fs::path> unwatched;
    for (const auto& path : unwatched_) {
      unwatched.insert(is_within(path, from) ? fs::path(to.native() + path.native().substr(f.size())) : path);
    }
    unwatched_.swap(unwatched);
  }

  static bool is_within(const fs::path& path, const fs::path& dir) {
    const std::string& p = path.native();
    const std::string& d = dir.native();
    return p.size() >= d.size() && p.compare(0, d.size(), d) == 0 &&
           (p.size() == d.size() || p[d.size()] == '/');
  }

  struct PendingMove {
    uint32_t cookie;
    fs::path path;
    bool is_dir;
  };

  void flush_pending(std::vector<WatchEvent>& out) {
    if (!pending_) return;
    out.push_back(WatchEvent{EventKind::kRemove,
                             pending_->is_dir ? EventDetail::kFolder : EventDetail::kFile,
                             {pending_->path},
                             false});
    if (pending_->is_dir) forget_tree(pending_->path);
    pending_.reset();
  }

  // After an overflow nothing the queue said since can be trusted: every root is walked again, each
  // folder's watch added (the kernel hands back the existing watch of a known folder, so a folder renamed
  // meanwhile gets its real path again), and watches of folders no longer found are dropped. Caller holds
  // mu_.
  void rewalk_roots(std::vector<NotifierError>& errors) {
    std::unordered_map<int, fs::path> before;
    before.swap(wd_paths_);
    for (const auto& root : roots_) {
      if (lost_roots_.contains(root)) continue;
      const auto look = look_at_root(root);
      if (look.kind == RootLook::Kind::kUnreadable) {
        // Still there as far as can be told: its watches stay as they were.
        warn_unreadable(root, look.error);
        for (const auto& [wd, path] : before) {
          if (is_within(path, root)) wd_paths_[wd] = path;
        }
        continue;
      }
      if (look.kind != RootLook::Kind::kFolder) {
        lose_root(root);
        continue;
      }
      (void)add_tree(root, /*report=*/true, nullptr, errors);
      root_wds_[root] = wd_of(root);
    }
    for (const auto& [wd, path] : before) {
      if (!wd_paths_.contains(wd) && !parent_wds_.contains(wd)) ::inotify_rm_watch(fd_, wd);
    }
  }

  // The root is gone: its watches are dropped and its nearest existing ancestor is watched so that the
  // root's return is seen. Caller holds mu_.
  void lose_root(const fs::path& root) {
    forget_tree(root);
    root_wds_.erase(root);
    root_ids_.erase(root);
    lost_roots_.insert(root);
    arm_parent(root);
  }

  // The root's path no longer names the folder that was watched (it was removed, unmounted, or a folder
  // above it was renamed): reported as removed, and watched again as soon as its path holds a folder.
  // Caller holds mu_.
  void root_lost(const fs::path& root, std::vector<WatchEvent>& out) {
    out.push_back(WatchEvent{EventKind::kRemove, EventDetail::kFolder, {root}, false});
    lose_root(root);
  }

  // Watches the nearest existing ancestor of a lost root, so that the root's return is seen. Folders
  // above the root may be made or removed while this runs (mkdir -p, rm -r): the nearest ancestor is
  // looked for again after each watch, and after a watch failed because its folder went, until it stays
  // the same, so that no folder is made unseen. A folder that cannot be watched (not readable) leaves the
  // root to the periodic look. Caller holds mu_.
  void arm_parent(const fs::path& root) {
    fs::path armed;
    for (int round = 0; round < kArmRounds; ++round) {
      fs::path dir = root.parent_path();
      while (!folder_id(dir) && dir != dir.parent_path()) dir = dir.parent_path();
      if (dir == armed) return;
      const int wd = ::inotify_add_watch(fd_, dir.c_str(), kWatchMask);
      if (wd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) continue;
        return;
      }
      parent_wds_[wd] = dir;
      armed = dir;
    }
  }

  // Compares each registered root's path with the folder that was watched there; a root whose path
  // names another folder, or none, is lost. The lost roots are looked at again when one was lost now or
  // with `recheck_lost` (a root that exists but cannot be watched would otherwise report its error at
  // every read). Caller holds mu_.
  // A root whose path cannot be looked at is kept (its watch goes on) and the fact logged once.
  void check_roots(std::vector<WatchEvent>& out, std::vector<NotifierError>& errors, bool recheck_lost) {
    for (const auto& root : roots_) {
      if (lost_roots_.contains(root)) continue;
      const auto look = look_at_root(root);
      if (look.kind == RootLook::Kind::kUnreadable) {
        warn_unreadable(root, look.error);
        continue;
      }
      const bool was_unreadable = unreadable_.erase(root) > 0;
      const auto known = root_ids_.find(root);
      if (look.kind != RootLook::Kind::kFolder || known == root_ids_.end() || known->second != look.id) {
        root_lost(root, out);
        recheck_lost = true;
      } else if (was_unreadable) {
        readable_again(root, out, errors);
      }
    }
    if (recheck_lost) recheck_lost_roots(out, errors);
  }

  // The root's path can be looked at again: the folders below it whose watch failed meanwhile (made while
  // nothing below the root could be searched) are watched and their entries reported, and a rescan of the
  // root is requested, since what changed meanwhile could not be looked at. Caller holds mu_.
  void readable_again(const fs::path& root, std::vector<WatchEvent>& out,
                      std::vector<NotifierError>& errors) {
    std::vector<fs::path> unwatched;
    for (const auto& dir : unwatched_)
      if (is_within(dir, root)) unwatched.push_back(dir);
    for (const auto& dir : unwatched) {
      if (unwatched_.contains(dir)) (void)add_tree(dir, /*report=*/true, &out, errors);
    }
    out.push_back(WatchEvent{EventKind::kOther, EventDetail::kNone, {root}, true});
  }

  // Once for each time the root's path becomes unreadable. Caller holds mu_.
  void warn_unreadable(const fs::path& root, int error) {
    if (!unreadable_.insert(root).second) return;
    log_warn(log_target::kWatcher, "Watch root {} cannot be looked at: {}; it stays watched",
             tesscache::path_text(root), errno_text(error));
  }

  // Registers every lost root that exists again: its tree is watched, its entries reported as created and
  // a rescan of it requested. Roots still missing keep a watch on their nearest existing ancestor.
  // Caller holds mu_.
  void recheck_lost_roots(std::vector<WatchEvent>& out, std::vector<NotifierError>& errors) {
    if (lost_roots_.empty()) return;
    std::vector<fs::path> lost(lost_roots_.begin(), lost_roots_.end());
    for (const auto& root : lost) {
      // Armed first, then looked at: a root made after the look is seen through the armed watch.
      if (look_at_root(root).kind != RootLook::Kind::kFolder) arm_parent(root);
      const auto look = look_at_root(root);
      if (look.kind == RootLook::Kind::kLink) {
        if (linked_.insert(root).second) {
          log_warn(log_target::kWatcher,
                   "Watch root {} was replaced by a symbolic link; it is not watched until a folder is back "
                   "there or the watcher starts again",
                   tesscache::path_text(root));
        }
        continue;
      }
      linked_.erase(root);
      if (look.kind != RootLook::Kind::kFolder) continue;
      (void)add_tree(root, /*report=*/true, &out, errors);
      if (const int wd = wd_of(root); wd >= 0) {
        root_wds_[root] = wd;
        root_ids_[root] = look.id;
        lost_roots_.erase(root);
        out.push_back(WatchEvent{EventKind::kOther, EventDetail::kNone, {root}, true});
      }
    }
    // Ancestor watches that no lost root needs any more (and that watch nothing else) go.
    for (auto it = parent_wds_.begin(); it != parent_wds_.end();) {
      const bool needed = std::any_of(lost_roots_.begin(), lost_roots_.end(),
                                      [&](const fs::path& r) { return is_within(r, it->second); });
      if (needed) {
        ++it;
        continue;
      }
      if (!wd_paths_.contains(it->first)) ::inotify_rm_watch(fd_, it->first);
      it = parent_wds_.erase(it);
    }
  }

  bool is_root(const fs::path& path) const {
    return std::find(roots_.begin(), roots_.end(), path) != roots_.end();
  }

  void handle(const inotify_event& ev, std::vector<WatchEvent>& out, std::vector<NotifierError>& errors) {
    if (ev.mask & IN_Q_OVERFLOW) {
      flush_pending(out);
      rewalk_roots(errors);
      recheck_lost_roots(out, errors);
      out.push_back(WatchEvent{EventKind::kOther, EventDetail::kNone, roots_, true});
      return;
    }
    if (const auto parent = parent_wds_.find(ev.wd); parent != parent_wds_.end()) {
      if (ev.mask & IN_IGNORED) parent_wds_.erase(parent);
      if (ev.mask & (IN_CREATE | IN_MOVED_TO | IN_IGNORED)) recheck_lost_roots(out, errors);
    }
    if (ev.mask & (IN_UNMOUNT | IN_IGNORED)) {
      // A root's own watch ended without its removal being reported (its file system was unmounted).
      const auto own = std::find_if(root_wds_.begin(), root_wds_.end(),
                                    [&](const auto& entry) { return entry.second == ev.wd; });
      if (own != root_wds_.end()) {
        const fs::path lost = own->first;
        root_lost(lost, out);
        recheck_lost_roots(out, errors);
      }
    }
    const auto found = wd_paths_.find(ev.wd);
    if (ev.mask & IN_IGNORED) {
      if (found != wd_paths_.end()) wd_paths_.erase(found);
      return;
    }
    if (found == wd_paths_.end()) return;
    const bool is_dir = (ev.mask & IN_ISDIR) != 0;
    const fs::path path = ev.len > 0 ? found->second / ev.name : found->second;

    if (pending_ && !((ev.mask & IN_MOVED_TO) && ev.cookie == pending_->cookie)) flush_pending(out);

    const auto detail = is_dir ? EventDetail::kFolder : EventDetail::kFile;
    if (ev.mask & IN_CREATE) {
      out.push_back(WatchEvent{EventKind::kCreate, detail, {path}, false});
      if (is_dir) (void)add_tree(path, true, &out, errors);
    } else if (ev.mask & IN_MODIFY) {
      out.push_back(WatchEvent{EventKind::kModify, EventDetail::kData, {path}, false});
    } else if (ev.mask & IN_ATTRIB) {
      out.push_back(WatchEvent{EventKind::kModify, EventDetail::kMetadata, {path}, false});
      // A folder whose watch failed may be readable now: watched, and what it holds reported.
      if (is_dir && unwatched_.contains(path)) (void)add_tree(path, /*report=*/true, &out, errors);
    } else if (ev.mask & IN_DELETE) {
      out.push_back(WatchEvent{EventKind::kRemove, detail, {path}, false});
      if (is_dir) unwatched_.erase(path);
    } else if (ev.mask & IN_MOVED_FROM) {
      pending_ = PendingMove{ev.cookie, path, is_dir};
    } else if (ev.mask & IN_MOVED_TO) {
      if (pending_) {
        out.push_back(
            WatchEvent{EventKind::kModify, EventDetail::kRename, {pending_->path, path}, false, is_dir});
        if (is_dir) move_tree(pending_->path, path);
        pending_.reset();
      } else {
        out.push_back(WatchEvent{EventKind::kCreate, detail, {path}, false});
        if (is_dir) (void)add_tree(path, true, &out, errors);
      }
    } else if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      const auto own = root_wds_.find(path);
      if (is_root(path) && own != root_wds_.end() && own->second == ev.wd) {
        root_lost(path, out);
        recheck_lost_roots(out, errors);
      }
    }
  }

  bool wait_readable(int timeout_ms) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    const int n = ::poll(fds, 2, timeout_ms);
    return n > 0 && (fds[0].revents & POLLIN) && !stop_.load();
  }

  void run() {
    std::vector<char> buffer(kReadBufferBytes);
    auto next_check = SteadyClock::now() + options_.root_check_interval;
    while (!stop_.load()) {
      const auto until_check = std::chrono::ceil<std::chrono::milliseconds>(next_check - SteadyClock::now());
      int timeout = static_cast<int>(std::max<std::int64_t>(0, until_check.count()));
      {
        std::lock_guard lock(mu_);
        if (pending_) timeout = std::min(timeout, static_cast<int>(options_.rename_pair_wait.count()));
      }
      const bool readable = wait_readable(timeout);
      if (stop_.load()) break;
      std::vector<WatchEvent> out;
      std::vector<NotifierError> errors;
      if (!readable) {
        std::lock_guard lock(mu_);
        flush_pending(out);
      } else {
        const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n < 0) {
          if (errno == EAGAIN || errno == EINTR) continue;
          errors.push_back(NotifierError{"inotify read failed: " + errno_text(errno), {}});
        } else {
          std::lock_guard lock(mu_);
          // The roots are looked at before the events that were read: when a folder above a root was
          // renamed (no event on the root's own watch), the events of the moved tree, which happened
          // before this read, are dropped with its watches instead of being reported under the root.
          check_roots(out, errors, /*recheck_lost=*/false);
          for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buffer.data() + off);
            handle(*ev, out, errors);
            off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
          }
        }
      }
      // The periodic look, lost roots included, is due on time however busy the other roots are.
      if (SteadyClock::now() >= next_check) {
        std::lock_guard lock(mu_);
        check_roots(out, errors, /*recheck_lost=*/true);
        next_check = SteadyClock::now() + options_.root_check_interval;
      }
      for (auto& e : errors) callback_(std::unexpected(std::move(e)));
      for (auto& e : out) callback_(std::move(e));
    }
    // Stopping: what the kernel queued before the stop is still handed on.
    std::vector<WatchEvent> out;
    std::vector<NotifierError> errors;
    {
      std::lock_guard lock(mu_);
      for (;;) {
        const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n <= 0) break;
        for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(buffer.data() + off);
          handle(*ev, out, errors);
          off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
      }
      flush_pending(out);
    }
    for (auto& e : errors) callback_(std::unexpected(std::move(e)));
    for (auto& e : out) callback_(std::move(e));
  }

  const int fd_;
  const int wake_read_;
  const int wake_write_;
  const Callback callback_;
  const NotifierOptions options_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::unordered_map<int, fs::path> wd_paths_;
  std::vector<fs::path> roots_;
  std::map<fs::path, int> root_wds_;              // each registered root's own watch
  std::map<fs::path, FolderId> root_ids_;         // the folder each registered root's watch is on
  std::set<fs::path> lost_roots_;                 // registered roots that are gone for now
  std::unordered_map<int, fs::path> parent_wds_;  // ancestors watched for a lost root's return
  std::set<fs::path> unwatched_;                  // folders whose watch failed, tried again on IN_ATTRIB
  std::set<fs::path> unreadable_;                 // registered roots whose path cannot be looked at now
  std::set<fs::path> linked_;                     // lost roots whose path holds a symbolic link now
  std::optional<PendingMove> pending_;
  std::thread thread_;
};

}  // namespace

std::expected<std::unique_ptr<Notifier>, NotifierError> make_notifier(Notifier::Callback callback,
                                                                      NotifierOptions options) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == EMFILE) {
      return std::unexpected(
          NotifierError{"inotify instance limit reached (raise fs.inotify.max_user_instances)", {}});
    }
    return std::unexpected(NotifierError{"cannot create inotify instance: " + errno_text(err), {}});
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(NotifierError{"cannot create notifier wake pipe: " + errno_text(err), {}});
  }
  return std::make_unique<InotifyNotifier>(fd, wake[0], wake[1], std::move(callback), options);
}

}  // namespace vorlane::watcher
