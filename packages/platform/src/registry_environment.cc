#include "vorlane/platform/registry_environment.h"

namespace vorlane::platform {
namespace {

// POSIX has no registry: neither key can be opened.
class EmptyRegistrySource final : public RegistryEnvironmentSource {
 public:
  std::optional<std::vector<RegistryValue>> read(RegistryHive) const override { return std::nullopt; }
};

}  // namespace

std::unique_ptr<RegistryEnvironmentSource> system_registry_environment() {
  return std::make_unique<EmptyRegistrySource>();
}

}  // namespace vorlane::platform
