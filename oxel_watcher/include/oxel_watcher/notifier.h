// File-system change notifier: recursive watches that report creations, changes, removals and renames.
//
// Events come to one callback, on the notifier's own thread, in the order the kernel reported them:
//   create  (file | folder)           a new entry; a new folder is watched at once and scanned, so the
//                                     entries made inside it before its watch existed are reported too
//   modify  (data | metadata)         content or attributes changed
//   modify  (rename)                  one event with both paths, old first, paired by the kernel's cookie,
//                                     `folder` set when a folder was renamed; a half without its partner
//                                     is reported as remove or create
//   remove  (file | folder)
//   other + rescan flag               the kernel queue overflowed: events were lost, every watched root
//                                     is listed in `paths` and must be rescanned; or a lost root (below)
//                                     is watched again and must be rescanned
// A root is lost when its path no longer names the folder that was watched there: it was removed, its
// file system unmounted, a folder above it renamed, or a symbolic link put in its place (each root's
// device and inode are compared with its path, read without following a link at the root itself, after
// events and every few seconds). A path that cannot be looked at (a folder above it not searchable) does
// not lose the root: its watch goes on, and a warning is logged once; once it can be looked at again, the
// folders below it that could not be watched meanwhile are watched (their entries reported as created) and
// a rescan of the root is requested, since the changes made meanwhile could not be looked at. A lost root is
// reported as removed (remove, folder) and watched again once its path names a folder (a link there is logged
// once): its entries are reported as created, then the rescan. Errors (an unreadable subfolder, a read
// failure) arrive through the same callback. A subfolder that could not be watched is tried again when its
// attributes change (chmod): once watched, the entries in it are reported as created.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vorlane::watcher {

enum class EventKind : uint8_t { kAny, kAccess, kCreate, kModify, kRemove, kOther };
enum class EventDetail : uint8_t { kNone, kFile, kFolder, kData, kMetadata, kRename };

struct WatchEvent {
  EventKind kind = EventKind::kAny;
  EventDetail detail = EventDetail::kNone;
  std::vector<std::filesystem::path> paths;
  bool rescan = false;
  bool folder = false;  // a rename: the entry renamed is a folder
};

struct NotifierError {
  std::string message;
  std::vector<std::filesystem::path> paths;
};

using NotifierResult = std::expected<WatchEvent, NotifierError>;

class Notifier {
 public:
  using Callback = std::function<void(NotifierResult)>;

  // Stops watching; the events the kernel queued before are still delivered first.
  virtual ~Notifier() = default;

  // Watches `root` and, when it is a folder, every folder below it, including folders created later.
  // A relative root is made absolute against the current folder. Errors: "Input watch path is neither
  // a file nor a directory." for a missing root; a clear message when the system's watch limit is
  // reached (raise fs.inotify.max_user_watches); otherwise the system error.
  virtual std::expected<void, NotifierError> watch(const std::filesystem::path& root) = 0;
};

// How often, with no events, each root's path is compared with the folder watched there.
inline constexpr std::chrono::milliseconds kRootCheckInterval{2000};

struct NotifierOptions {
  // How long a rename's first half waits for its partner when it is the last event read.
  std::chrono::milliseconds rename_pair_wait{20};
  std::chrono::milliseconds root_check_interval = kRootCheckInterval;
};

// The platform's notifier (inotify). Fails when the kernel refuses a new notifier instance.
std::expected<std::unique_ptr<Notifier>, NotifierError> make_notifier(Notifier::Callback callback,
                                                                      NotifierOptions options = {});

}  // namespace vorlane::watcher
