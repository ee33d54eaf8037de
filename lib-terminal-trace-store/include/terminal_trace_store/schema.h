// The trace database's schema and its identity.
//
// A file is used only when `PRAGMA user_version` is 2 and its one `store_meta` row holds version 2 and
// the fingerprint below. Every unsigned 64-bit number kept in a column whose name ends in `_key`
// (sequences, counts, wall-clock and monotonic milliseconds) is a fixed key: its decimal digits
// left-padded with '0' to exactly 20 characters, so that text order is numeric order.
//
//   fixed_key(0)                    = "00000000000000000000"
//   fixed_key(18446744073709551615) = "18446744073709551615"
#ifndef TERMINAL_TRACE_STORE_SCHEMA_H_
#define TERMINAL_TRACE_STORE_SCHEMA_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "terminal_trace_store/errors.h"

namespace vorlane::trace {

inline constexpr std::uint32_t kStoreSchemaVersion = 2;
inline constexpr std::string_view kStoreSchemaFingerprint = "terminal-trace-store-v2-producer-authority";
inline constexpr std::size_t kFixedKeyWidth = 20;

// The creation script: 18 tables, then 5 indexes.
extern const char* const kStoreSchemaSql;

// The 20-character key of a value.
std::string fixed_key(std::uint64_t value);

// Reads one fixed key; `column` names it in the error ("{column} is not a fixed-width u64 key" or
// "{column} does not decode as u64", both Integrity).
StoreResult<std::uint64_t> parse_fixed_key(std::string_view column, std::string_view key);

}  // namespace vorlane::trace

#endif  // TERMINAL_TRACE_STORE_SCHEMA_H_
