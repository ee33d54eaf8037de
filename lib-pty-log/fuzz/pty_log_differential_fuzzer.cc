// The differential check of the activity log (differential.h) under the fuzzer: the input picks a
// generated drawing and its choices, or a transcript, and the splitting it is read in; a splitting that
// stores a part of a header, misses a header the whole output stores, or differs from it in any way the
// timing rules do not name, aborts. It starts from the inputs of fuzz/differential, and a failing input
// joins them.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "differential.h"
#include "seed_inputs.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  vorlane::pty_log::fuzz::add_seed_inputs(argc, argv, vorlane::build_paths::kPtyLogDifferentialCorpus);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (const auto failed = vorlane::pty_log::differential::check_input(input)) {
    std::fprintf(stderr, "%s\n", failed->c_str());
    std::abort();
  }
  return 0;
}
