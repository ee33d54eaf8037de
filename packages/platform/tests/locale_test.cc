#include "vorlane/platform/locale.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorlane::platform {
namespace {

TEST(LocaleAvailable, KnowsBuiltInLocalesAndRefusesMadeUpOnes) {
  struct Case {
    std::string name;
    bool available;
  };
  const std::vector<Case> cases = {
      {"C", true},
      {"POSIX", true},
      {"C.UTF-8", true},  // provided by the C library on every supported system
      {"xx_NOWHERE.UTF-8", false},
      {"../../etc/passwd", false},
  };
  for (const Case& c : cases) EXPECT_EQ(locale_available(c.name), c.available) << c.name;
}

}  // namespace
}  // namespace vorlane::platform
