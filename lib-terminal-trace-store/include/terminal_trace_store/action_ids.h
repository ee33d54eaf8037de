// Action ids are unique across a trace database file, whichever process or trace uses them. A writer
// reserves an id in the file itself before the input it names is applied: one write transaction looks
// the id up among the stored actions and inserts it into `action_id_reservations`, whose primary key
// lets one reservation of an id exist. Any number of connections and processes agree on who got it.
//
// The table is added to a file on its first reservation; the schema's own tables are not changed.
#ifndef TERMINAL_TRACE_STORE_ACTION_IDS_H_
#define TERMINAL_TRACE_STORE_ACTION_IDS_H_

#include <cstdint>
#include <string_view>

#include "terminal_trace_store/errors.h"
#include "terminal_trace_store/store.h"

namespace vorlane::trace {

enum class ActionIdReservation {
  kReserved,  // the id is this writer's from now on
  kTaken,     // reserved before, or stored as an action, by anyone
};

// `reserved_by` names the writer (kept with the row); `wall_ms` is the time of the reservation.
StoreResult<ActionIdReservation> reserve_action_id(TraceStore& store, std::string_view action_id,
                                                   std::string_view reserved_by, std::uint64_t wall_ms);

// Gives back an id `reserved_by` reserved and then applied nothing under; true when it was released.
StoreResult<bool> release_action_id(TraceStore& store, std::string_view action_id,
                                    std::string_view reserved_by);

}  // namespace vorlane::trace

#endif  // TERMINAL_TRACE_STORE_ACTION_IDS_H_
