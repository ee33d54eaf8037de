// A test with one open trace ("trace://t") in a fresh database file and a settable clock.
#ifndef TERMINAL_TRACE_STORE_TESTS_SESSION_TEST_H_
#define TERMINAL_TRACE_STORE_TESTS_SESSION_TEST_H_

#include <gtest/gtest.h>

#include "store_fixture.h"

namespace vorlane::trace::testing {

class SessionTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto s = open_session(path(), clock_);
    ASSERT_TRUE(s) << s.error().message();
    session_.emplace(std::move(*s));
  }
  std::filesystem::path path() const { return tmp_.path() / "trace.db"; }
  RawDb db() { return RawDb(path()); }

  TempDir tmp_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::optional<TraceStoreSession> session_;
};

}  // namespace vorlane::trace::testing

#endif  // TERMINAL_TRACE_STORE_TESTS_SESSION_TEST_H_
