// The shared lease on a policy root's lock file in a product's store folder.
//
// Stable database name of a root: "<name>-<tag>.db", where <name> is the last component of the root's
// canonical path ("default" for "/") and <tag> the first six lower-case hex digits (no zero padding) of
// SipHash-1-3 (zero keys) over the canonical path's UTF-8 text followed by one 0xFF byte. A root that
// cannot be canonicalised is used as given.
// Lock file: "<store>/<name>-<tag>.indexlock" for "brantle"; "<store>/<name>-<tag>.db.indexlock" for
// any other store. The lease is an open-file-description read lock over the whole file: any number of
// readers share it, a product's exclusive lock excludes them. The lock file is created empty when
// missing and is never written or removed.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "tesscache/registry.h"
#include "vorlane/platform/file_lock.h"
#include "vorlane/platform/unique_fd.h"

namespace vorlane::tesscache {

// How long a lease waits for a product's exclusive lock before the load gives up.
inline constexpr std::chrono::milliseconds kPolicyLeaseWaitLimit{5000};

std::string stable_database_name(const std::filesystem::path& root);

std::filesystem::path policy_lock_path(std::string_view store_name, const std::filesystem::path& root,
                                       const std::filesystem::path& store_dir);

class PolicyLease {
 public:
  PolicyLease(platform::UniqueFd fd, platform::FileLock lock) : fd_(std::move(fd)), lock_(std::move(lock)) {}
  PolicyLease(PolicyLease&&) noexcept = default;
  PolicyLease& operator=(PolicyLease&&) noexcept = default;

 private:
  platform::UniqueFd fd_;  // declared first: the lock goes before its descriptor
  platform::FileLock lock_;
};

// Opens (creating) the lock file and takes the shared lock, waiting at most `limit`. Errors:
// "open <store> policy lease <path>" and "acquire <store> policy lease <path>" with the cause.
std::expected<PolicyLease, StoreError> acquire_policy_lease_blocking(const std::filesystem::path& lock_path,
                                                                     std::string_view store_name,
                                                                     std::chrono::milliseconds limit);

std::expected<PolicyLease, StoreError> acquire_policy_lease(
    std::string_view store_name, const std::filesystem::path& root, const std::filesystem::path& store_dir,
    std::chrono::milliseconds limit = kPolicyLeaseWaitLimit);

}  // namespace vorlane::tesscache
