// Bodies of the five writer-lease requests. Members stand beside "type" in the request object (or follow
// the kind in the array form), in this declaration order:
//
//   "acquire-writer"          sessionId, ownerId, expectedEpoch, leaseMs?
//   "adopt-writer-authority"  sessionId, ownerId, expectedLocalEpoch, authorityEpoch, leaseMs?
//   "renew-writer"            sessionId, ownerId, leaseEpoch, leaseMs?
//   "release-writer"          sessionId, ownerId, leaseEpoch
//   "transfer-writer"         sessionId, ownerId, leaseEpoch, nextOwnerId, leaseMs?
//
// Decoding checks shape only: any string (empty included), any u64 (zero included); `leaseMs` absent or
// null is none. Owner ids and epochs are a coordination protocol between cooperating clients, not
// credentials; the session host judges them.
#ifndef PTY_PROTOCOL_WRITER_LEASE_H_
#define PTY_PROTOCOL_WRITER_LEASE_H_

#include <cstdint>
#include <optional>
#include <string>

namespace vorlane::pty {

struct AcquireWriterRequest {
  std::string session_id;
  std::string owner_id;
  uint64_t expected_epoch = 0;
  std::optional<uint64_t> lease_ms;
  friend bool operator==(const AcquireWriterRequest&, const AcquireWriterRequest&) = default;
};

struct AdoptWriterAuthorityRequest {
  std::string session_id;
  std::string owner_id;
  uint64_t expected_local_epoch = 0;
  uint64_t authority_epoch = 0;
  std::optional<uint64_t> lease_ms;
  friend bool operator==(const AdoptWriterAuthorityRequest&, const AdoptWriterAuthorityRequest&) = default;
};

struct RenewWriterRequest {
  std::string session_id;
  std::string owner_id;
  uint64_t lease_epoch = 0;
  std::optional<uint64_t> lease_ms;
  friend bool operator==(const RenewWriterRequest&, const RenewWriterRequest&) = default;
};

struct ReleaseWriterRequest {
  std::string session_id;
  std::string owner_id;
  uint64_t lease_epoch = 0;
  friend bool operator==(const ReleaseWriterRequest&, const ReleaseWriterRequest&) = default;
};

struct TransferWriterRequest {
  std::string session_id;
  std::string owner_id;
  uint64_t lease_epoch = 0;
  std::string next_owner_id;
  std::optional<uint64_t> lease_ms;
  friend bool operator==(const TransferWriterRequest&, const TransferWriterRequest&) = default;
};

}  // namespace vorlane::pty

#endif  // PTY_PROTOCOL_WRITER_LEASE_H_
