// The folder of the checked-in seed inputs (fuzz/seeds), which the fuzzers start from and the tests replay.
#pragma once

namespace vorlane::build_paths {
extern const char kPtyLogSeeds[];               // written by the build
extern const char kPtyLogDifferentialCorpus[];  // fuzz/differential, written by the build
}  // namespace vorlane::build_paths
