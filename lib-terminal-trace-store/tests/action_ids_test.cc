#include "terminal_trace_store/action_ids.h"

#include <gtest/gtest.h>

#include "session_test.h"
#include "terminal_trace_store/append.h"

namespace vorlane::trace::testing {
namespace {

using Reservation = ActionIdReservation;

class ActionIdsTest : public SessionTest {
 public:
  // Another connection to the same file, as another process holds it.
  TraceStore other() {
    auto store = open_trace_store(path(), 5000, 1);
    EXPECT_TRUE(store) << store.error().message();
    return std::move(*store);
  }
};

TEST_F(ActionIdsTest, OneConnectionOfManyGetsAnId) {
  TraceStore a = other();
  TraceStore b = other();
  EXPECT_EQ(reserve_action_id(a, "action://x", "writer://a", 10).value(), Reservation::kReserved);
  EXPECT_EQ(reserve_action_id(b, "action://x", "writer://b", 11).value(), Reservation::kTaken);
  EXPECT_EQ(reserve_action_id(a, "action://x", "writer://a", 12).value(), Reservation::kTaken);
  EXPECT_EQ(reserve_action_id(b, "action://y", "writer://b", 13).value(), Reservation::kReserved);
}

TEST_F(ActionIdsTest, AnIdStoredAsAnActionIsTaken) {
  ASSERT_EQ(outcome(append_batch(*session_, output_batch(0, 10))), "ok");
  std::vector<PreparedRecord> records{
      control_record(10, TerminalEventBody{TerminalEventBody::InputAction{"action://a1"}})};
  ASSERT_EQ(outcome(append_batch(*session_, batch_of(std::move(records)))), "ok");
  ASSERT_TRUE(record_input_action(*session_, sample_action()));
  TraceStore a = other();
  EXPECT_EQ(reserve_action_id(a, "action://a1", "writer://a", 10).value(), Reservation::kTaken);
}

TEST_F(ActionIdsTest, OnlyItsWriterGivesAnIdBack) {
  TraceStore a = other();
  TraceStore b = other();
  ASSERT_EQ(reserve_action_id(a, "action://x", "writer://a", 10).value(), Reservation::kReserved);
  EXPECT_FALSE(release_action_id(b, "action://x", "writer://b").value());
  EXPECT_EQ(reserve_action_id(b, "action://x", "writer://b", 11).value(), Reservation::kTaken);
  EXPECT_TRUE(release_action_id(a, "action://x", "writer://a").value());
  EXPECT_EQ(reserve_action_id(b, "action://x", "writer://b", 12).value(), Reservation::kReserved);
}

TEST_F(ActionIdsTest, AReservationWaitsOutAnotherWriterOnlyUpToTheBusyTimeout) {
  TraceStore a = other();
  auto held = open_trace_store(path(), 100, 1);
  ASSERT_TRUE(held);
  RawDb raw(path());
  raw.exec("BEGIN IMMEDIATE");
  auto busy = reserve_action_id(*held, "action://x", "writer://h", 10);
  ASSERT_FALSE(busy);
  EXPECT_EQ(store_failure_class(busy.error()), StoreFailureClass::Transient) << busy.error().message();
  raw.exec("COMMIT");
  EXPECT_EQ(reserve_action_id(a, "action://x", "writer://a", 11).value(), Reservation::kReserved);
}

}  // namespace
}  // namespace vorlane::trace::testing
