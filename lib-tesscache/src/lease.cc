#include "tesscache/lease.h"

#include <fmt/format.h>
#include <cerrno>
#include <system_error>

#include "tesscache/path_text.h"
#include "tesscache/siphash.h"

namespace vorlane::tesscache {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBrantle = "brantle";
constexpr size_t kTagDigits = 6;

fs::path canonical_or_given(const fs::path& root) {
  std::error_code ec;
  fs::path canonical = fs::canonical(root, ec);
  return ec ? root : canonical;
}

}  // namespace

std::string stable_database_name(const fs::path& root) {
  const fs::path canonical = canonical_or_given(root);
  fs::path trimmed = canonical;
  while (!trimmed.has_filename() && trimmed.has_parent_path() && trimmed.parent_path() != trimmed) {
    trimmed = trimmed.parent_path();
  }
  const std::string name = trimmed.has_filename() ? path_text(trimmed.filename()) : std::string("default");
  SipHasher h;
  h.write_str(path_text(canonical));
  std::string tag = fmt::format("{:x}", h.finish());
  if (tag.size() > kTagDigits) tag.resize(kTagDigits);
  return name + "-" + tag + ".db";
}

fs::path policy_lock_path(std::string_view store_name, const fs::path& root, const fs::path& store_dir) {
  std::string name = stable_database_name(root);
  if (store_name == kBrantle) {
    name.resize(name.size() - 2);  // drop "db"
    name += "indexlock";
  } else {
    name += ".indexlock";
  }
  return store_dir / name;
}

std::expected<PolicyLease, StoreError> acquire_policy_lease_blocking(const fs::path& lock_path,
                                                                     std::string_view store_name,
                                                                     std::chrono::milliseconds limit) {
  const std::string shown = path_text(lock_path);
  std::error_code ec;
  const auto st = fs::symlink_status(lock_path, ec);
  if (!ec && fs::exists(st) && !fs::is_regular_file(st)) {
    return std::unexpected(
        StoreError{fmt::format("open {} policy lease {}", store_name, shown), "not a regular file"});
  }
  auto fd = platform::open_lock_file(lock_path, /*create=*/true);
  if (!fd) {
    return std::unexpected(StoreError{fmt::format("open {} policy lease {}", store_name, shown),
                                      platform::os_error_text(fd.error().code)});
  }
  auto lock = platform::lock_file(fd->get(), platform::LockMode::kShared, limit);
  if (!lock) {
    std::string cause = lock.error().code == ETIMEDOUT
                            ? fmt::format("still locked by another process after {}ms", limit.count())
                            : platform::os_error_text(lock.error().code);
    return std::unexpected(
        StoreError{fmt::format("acquire {} policy lease {}", store_name, shown), std::move(cause)});
  }
  return PolicyLease(std::move(*fd), std::move(*lock));
}

std::expected<PolicyLease, StoreError> acquire_policy_lease(std::string_view store_name, const fs::path& root,
                                                            const fs::path& store_dir,
                                                            std::chrono::milliseconds limit) {
  return acquire_policy_lease_blocking(policy_lock_path(store_name, root, store_dir), store_name, limit);
}

}  // namespace vorlane::tesscache
