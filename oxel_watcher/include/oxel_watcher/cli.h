// Command line of vorlane-oxel-watcher: only the first argument counts, compared exactly.
//   "-h" / "--help"     usage text on standard output, status 0
//   "-V" / "--version"  "vorlane-oxel-watcher 0.4.1" on standard output, status 0
//   anything else       run the daemon
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorlane::watcher {

inline constexpr std::string_view kVersionLine = "vorlane-oxel-watcher 0.4.1\n";
extern const std::string_view kUsageText;

enum class CliAction { kHelp, kVersion, kRun };
// `args` without the program name.
CliAction parse_command_line(const std::vector<std::string>& args);

}  // namespace vorlane::watcher
