// The index products' store folders, their registry files and the change stamp of a store.
//
// Store folder of a product NAME ("brantle", "quisk"): $<NAME upper-cased>_HOME joined with NAME when
// that variable is set and not empty, else <home>/.vorlane/NAME (the system temp folder stands in for an
// unknown home).
//
// Registry file "<store>/.registry": UTF-8 lines (LF or CR LF). Empty lines and lines starting with "#"
// are skipped. A line is "ROOT" (registers nothing by itself), "ROOT<TAB>-" (tombstone: the root has no
// database) or "ROOT<TAB>NAME" (the root's database is <store>/NAME, accepted only when NAME is one
// plain component and that file exists directly in the store folder as a regular file, not a link).
// ROOT is an absolute path without surrounding white space, control characters, "." or ".." pieces.
// Later lines win; roots are compared as paths (tesscache/path_text.h).
//
// Change stamp: SipHash-1-3 (zero keys) over, per named database D in path order, a metadata record of
// D, D-wal and D-shm: presence, link and regular-file flags, size, modification time and the first 100
// bytes (the SQLite header with its change counter), or the error code met. Any rewrite of a database,
// or a companion file appearing or vanishing, changes the stamp.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlane::tesscache {

struct RegistryEntry {
  std::filesystem::path root;      // as the registry first spelled it
  std::filesystem::path database;  // store folder joined with the file name
};

struct PolicySourceSnapshot {
  std::string registry_text;
  std::vector<RegistryEntry> entries;                  // in root order, one per root
  std::vector<std::filesystem::path> named_databases;  // every name any line gives, path order, unique
  std::uint64_t stamp = 0;
};

// An error of reading a store: the message and the system error below it.
struct StoreError {
  std::string message;  // e.g. "read corpus registry /home/u/.vorlane/brantle/.registry"
  std::string cause;    // the system error text
};

std::filesystem::path store_home_dir(std::string_view store_name);

// The registry text; empty when the file does not exist. A registry that is not a regular file (a FIFO,
// a device, a folder) is an error and is never opened.
std::expected<std::string, StoreError> read_policy_registry(const std::filesystem::path& store_dir);

std::optional<std::filesystem::path> validate_registry_root(std::string_view field);

std::expected<PolicySourceSnapshot, StoreError> snapshot_policy_sources(
    const std::filesystem::path& store_dir);

// The snapshot of a store with a missing or empty registry.
PolicySourceSnapshot empty_policy_snapshot();

std::uint64_t stamp_policy_databases(const std::vector<std::filesystem::path>& databases);

// True when the registry text or the stamp of the snapshot's named databases differs.
std::expected<bool, StoreError> policy_sources_changed(const std::filesystem::path& store_dir,
                                                       const PolicySourceSnapshot& snapshot);

}  // namespace vorlane::tesscache
