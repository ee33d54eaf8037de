#include "terminal_trace_store/action_ids.h"

#include "internal.h"
#include "terminal_trace_store/schema.h"

namespace vorlane::trace {

using namespace store_detail;

namespace {

constexpr const char* kReservationsTable = R"sql(
CREATE TABLE IF NOT EXISTS action_id_reservations (
  action_id TEXT PRIMARY KEY,
  reserved_by TEXT NOT NULL,
  reserved_at_key TEXT NOT NULL CHECK (length(reserved_at_key) = 20)
))sql";

}  // namespace

StoreResult<ActionIdReservation> reserve_action_id(TraceStore& store, std::string_view action_id,
                                                   std::string_view reserved_by, std::uint64_t wall_ms) {
  Connection& c = store.connection();
  STORE_ASSIGN(auto tx, Transaction::begin(c, Transaction::Mode::kImmediate));
  STORE_TRY(c.exec(kReservationsTable));
  {
    STORE_ASSIGN(auto stored, c.prepare("SELECT 1 FROM terminal_actions WHERE action_id = ?1"));
    STORE_TRY(stored.bind(action_id));
    STORE_ASSIGN(bool row, stored.step());
    if (row) return ActionIdReservation::kTaken;
  }
  {
    STORE_ASSIGN(auto insert,
                 c.prepare("INSERT OR IGNORE INTO action_id_reservations (action_id, reserved_by, "
                           "reserved_at_key) VALUES (?1, ?2, ?3)"));
    STORE_TRY(insert.bind(action_id, reserved_by, fixed_key(wall_ms)));
    STORE_TRY(insert.run());
  }
  if (c.changes() == 0) return ActionIdReservation::kTaken;
  STORE_TRY(tx.commit());
  return ActionIdReservation::kReserved;
}

StoreResult<bool> release_action_id(TraceStore& store, std::string_view action_id,
                                    std::string_view reserved_by) {
  Connection& c = store.connection();
  STORE_ASSIGN(auto tx, Transaction::begin(c, Transaction::Mode::kImmediate));
  STORE_TRY(c.exec(kReservationsTable));
  {
    STORE_ASSIGN(auto remove,
                 c.prepare("DELETE FROM action_id_reservations WHERE action_id = ?1 AND reserved_by = ?2"));
    STORE_TRY(remove.bind(action_id, reserved_by));
    STORE_TRY(remove.run());
  }
  const bool released = c.changes() != 0;
  STORE_TRY(tx.commit());
  return released;
}

}  // namespace vorlane::trace
