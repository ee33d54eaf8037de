#include <array>

#include "pty_protocol/observation_bundle.h"

namespace vorlane::pty {

namespace {

constexpr std::array<std::string_view, 3> kPersistenceNames = {"disabled", "best_effort", "required"};
constexpr std::array<std::string_view, 4> kCommitStateNames = {"inserted", "already_present",
                                                               "best_effort_failed", "not_eligible"};

}  // namespace

std::string_view observation_persistence_name(ObservationPersistence value) {
  return kPersistenceNames[static_cast<size_t>(value)];
}

std::string_view observation_commit_state_name(ObservationCommitState value) {
  return kCommitStateNames[static_cast<size_t>(value)];
}

}  // namespace vorlane::pty
