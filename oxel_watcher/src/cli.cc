#include "oxel_watcher/cli.h"

namespace vorlane::watcher {

const std::string_view kUsageText =
    "vorlane-oxel-watcher 0.4.1\n"
    "\n"
    "OXEL file watcher daemon for Vorlane.\n"
    "\n"
    "USAGE:\n"
    "  vorlane-oxel-watcher [OPTIONS]\n"
    "\n"
    "OPTIONS:\n"
    "  -h, --help       Print help\n"
    "  -V, --version    Print version\n"
    "\n"
    "Running without options starts the watcher daemon.\n";

CliAction parse_command_line(const std::vector<std::string>& args) {
  if (args.empty()) return CliAction::kRun;
  const std::string& first = args.front();
  if (first == "--help" || first == "-h") return CliAction::kHelp;
  if (first == "--version" || first == "-V") return CliAction::kVersion;
  return CliAction::kRun;
}

}  // namespace vorlane::watcher
