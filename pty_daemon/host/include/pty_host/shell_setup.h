// Shell choice and the child's environment for a new session.
//
// Shell: the requested shell when it is found (on PATH, or as a path), else $SHELL, else /bin/bash, else
// /bin/sh. Arguments by the shell's file name: sh/ksh/csh/dash/tcsh "-l"; bash "--rcfile D/.bashrc -l"
// with VORLANE_SHELL_RESOURCES=D, else "-l"; zsh "-l" (and ZDOTDIR=D); fish "-l -C 'source D/config.fish'"
// or "-l"; pwsh/powershell "-NoLogo"; others none.
// Environment: TERM, COLORTERM, VORLANE_TERMINAL, TERM_PROGRAM, VORLANE_PTY_SESSION,
// VORLANE_PTY_DAEMON_BOOT_ID, VORLANE_PTY_SESSION_GENERATION, LANG, LC_ALL, PYTHONIOENCODING,
// PSDefaultParameterValues, then ZDOTDIR, NPM_CONFIG_PREFIX and PATH as described in build_search_path.
// LANG and LC_ALL name the session locale (session_locale).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorin_pty/cmd_builder.h"

namespace vorlane::pty {

// The daemon environment this step reads (each absent when unset or not valid UTF-8).
struct ShellEnvironment {
  std::optional<std::string> shell_resources;  // VORLANE_SHELL_RESOURCES
  std::optional<std::string> shell;            // SHELL
  std::optional<std::string> home;             // HOME, else USERPROFILE, else the user's home folder
  std::optional<std::string> path;             // PATH
  std::optional<std::string> bundled_node;     // BUNDLED_NODE_PATH
  std::optional<std::string> local_app_data;   // LocalAppData, else LOCALAPPDATA, else the data folder

  static ShellEnvironment from_process();
};

// The "last component" of a shell path ("unknown" when it has none).
std::string shell_name(std::string_view shell);
std::vector<std::string> shell_arguments(std::string_view name, const std::optional<std::string>& resources);

// Which program runs: requested (if found) -> $SHELL -> /bin/bash -> /bin/sh. `found` tells whether a
// program can be started (PATH search or a path).
std::string choose_shell(const std::optional<std::string>& requested, const ShellEnvironment& env,
                         const std::function<bool(std::string_view)>& found);

struct SearchPath {
  std::string path;
  std::optional<std::string> npm_prefix;  // NPM_CONFIG_PREFIX (with a bundled Node.js)
};

// PATH for the child: with a bundled Node.js N: N:G[:T][:P] where G = <local data>/Vorlane/node-global
// (created) and T = <home>/.tollery/bin when it exists; else T:P when T exists; else P.
SearchPath build_search_path(const ShellEnvironment& env,
                             const std::function<bool(std::string_view)>& exists);

// The major version from a Node.js "--version" output ("v20.11.1" -> 20), or nothing.
std::optional<std::uint32_t> parse_node_major_version(std::string_view output);

// Runs `program --version` with a time limit (killed when it passes) and reads its major version.
std::optional<std::uint32_t> probe_node_major_version(std::string_view program);

// The locale sessions run in: "en_US.UTF-8" where the machine has it, else "C.UTF-8" (which the C
// library always provides). Asked of the C library once per daemon.
std::string_view session_locale();

// Fills a command builder for the session (the part of session creation that cannot fail).
quorin_pty::CmdBuilder configure_shell_command(const std::optional<std::string>& shell,
                                               const std::optional<std::string>& cwd,
                                               std::string_view session_id, std::string_view boot_id,
                                               std::uint64_t generation);

}  // namespace vorlane::pty
