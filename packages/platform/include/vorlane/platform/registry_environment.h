// The system and user environment held in the registry on Windows. On POSIX the source is empty; the
// merge rules that consume it live with the command builder and are tested with a fake source.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorlane::platform {

enum class RegistryHive { kSystem, kUser };

// Value types as the registry numbers them.
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegMultiSz = 7;

struct RegistryValue {
  std::u16string name;  // UTF-16 as stored (may be invalid)
  std::uint32_t type = 0;
  std::u16string data;  // the value's bytes as UTF-16 units, terminating NULs included
};

class RegistryEnvironmentSource {
 public:
  virtual ~RegistryEnvironmentSource() = default;
  // The values of the hive's environment key in enumeration order; nullopt when the key cannot be opened.
  virtual std::optional<std::vector<RegistryValue>> read(RegistryHive hive) const = 0;
};

// The source of this platform (empty on POSIX: no key can be opened).
std::unique_ptr<RegistryEnvironmentSource> system_registry_environment();

}  // namespace vorlane::platform
