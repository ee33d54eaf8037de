#include "vorlane/platform/folder_walk.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <deque>
#include <string>
#include <string_view>

#include "vorlane/platform/unique_fd.h"

namespace vorlane::platform {
namespace {

constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The names of `path` in order, after those already in `names`: the front ones first.
void put_in_front(std::string_view path, std::deque<std::string>& names) {
  std::deque<std::string> parts;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view name = path.substr(0, slash);
    if (!name.empty() && name != ".") parts.emplace_back(name);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
  }
  names.insert(names.begin(), parts.begin(), parts.end());
}

// One step made in the mount of `folder`, told to `steps`; false when they stopped the walk.
template <typename Step>
bool step_in(int folder, FolderWalkSteps& steps, FolderWalkEnd& end, Step&& step) {
  end.mount = mount_id_of(folder).value_or(0);
  if (!steps.enter(end.mount)) {
    end.stopped = true;
    return false;
  }
  step();
  steps.leave(end.mount);
  return true;
}

}  // namespace

std::optional<std::uint64_t> mount_id_of(int fd) {
  char name[64];
  const auto written = std::to_chars(name, name + sizeof name - 1, fd);
  std::string info_path = "/proc/self/fdinfo/";
  info_path.append(name, written.ptr);
  UniqueFd info(::open(info_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!info.valid()) return std::nullopt;
  // "pos:", "flags:", "mnt_id:" and "ino:" lines come first, whatever the file is.
  char buf[512];
  ssize_t n;
  do {
    n = ::read(info.get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  const std::string_view text(buf, static_cast<std::size_t>(n));
  constexpr std::string_view kKey = "\nmnt_id:";
  const auto at = text.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t from = at + kKey.size();
  while (from < text.size() && (text[from] == '\t' || text[from] == ' ')) ++from;
  std::uint64_t id = 0;
  const auto parsed = std::from_chars(text.data() + from, text.data() + text.size(), id);
  if (parsed.ec != std::errc() || parsed.ptr == text.data() + from) return std::nullopt;
  return id;
}

FolderWalkEnd walk_folder(const std::filesystem::path& path, FolderWalkSteps& steps) {
  FolderWalkEnd end;
  const std::string& text = path.native();
  UniqueFd here(::open(text.starts_with('/') ? "/" : ".", kFolderFlags));
  if (!here.valid()) {
    end.error = errno;
    return end;
  }
  std::deque<std::string> names;
  put_in_front(text, names);
  int links = 0;
  std::string target(PATH_MAX, '\0');
  while (!names.empty()) {
    const std::string name = std::move(names.front());
    names.pop_front();
    // A look-up of `name` in the folder opened so far: as a link first (reading a link is a look-up of
    // its name), then as a folder. Both are made in the mount of the folder opened so far; a folder that
    // is a mount point opens as the root of the mount on it.
    ssize_t length = -1;
    int failed = 0;
    UniqueFd next;
    const bool went_on = step_in(here.get(), steps, end, [&] {
      if (name != "..") {
        length = ::readlinkat(here.get(), name.c_str(), target.data(), target.size());
        if (length >= 0) return;
        if (errno != EINVAL) {
          failed = errno;
          return;
        }
      }
      next.reset(::openat(here.get(), name.c_str(), kFolderFlags));
      if (!next.valid()) failed = errno;
    });
    if (!went_on) return end;
    if (failed != 0) {
      end.error = failed;
      return end;
    }
    if (length < 0) {
      here = std::move(next);
      continue;
    }
    if (length == 0 || static_cast<std::size_t>(length) >= target.size() || ++links > kMaxLinks) {
      end.error = length == 0                                         ? ENOENT
                  : static_cast<std::size_t>(length) >= target.size() ? ENAMETOOLONG
                                                                      : ELOOP;
      return end;
    }
    const std::string_view link(target.data(), static_cast<std::size_t>(length));
    if (link.starts_with('/')) {
      here.reset(::open("/", kFolderFlags));
      if (!here.valid()) {
        end.error = errno;
        return end;
      }
    }
    put_in_front(link, names);
  }
  end.mount = mount_id_of(here.get()).value_or(0);
  end.folder = std::move(here);
  return end;
}

}  // namespace vorlane::platform
