// Adds the checked-in seed inputs (fuzz/seeds, or another folder of them) to a fuzzer's command line as
// -seed_inputs, unless the command line names seed inputs itself. libFuzzer reads its flags after
// LLVMFuzzerInitialize returns.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "seeds.h"

namespace vorlane::pty_log::fuzz {

// `folder`: where the seed inputs are (fuzz/seeds by default).
inline void add_seed_inputs(int* argc, char*** argv, const char* folder = build_paths::kPtyLogSeeds) {
  static std::vector<char*> args;
  static std::string flag = "-seed_inputs=";
  for (int i = 0; i < *argc; ++i) {
    if (std::string_view((*argv)[i]).starts_with(flag)) return;
  }
  std::error_code ec;
  bool any = false;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (!entry.is_regular_file()) continue;
    if (any) flag.push_back(',');
    flag += entry.path().string();
    any = true;
  }
  if (!any) return;
  args.assign(*argv, *argv + *argc);
  args.push_back(flag.data());
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size() - 1);
  *argv = args.data();
}

}  // namespace vorlane::pty_log::fuzz
