// Every daemon a test starts is checked for sanitizer reports in its output when it goes.
#include <gtest/gtest.h>

#include "daemon_harness.h"

namespace vorlane::pty::e2e {
namespace {

const bool kHookInstalled = [] {
  set_daemon_report_hook([](const std::string& output) {
    ADD_FAILURE() << "daemon sanitizer report:\n" << output;
  });
  return true;
}();

}  // namespace
}  // namespace vorlane::pty::e2e
