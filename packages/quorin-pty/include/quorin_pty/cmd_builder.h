// The program a spawn starts: program and arguments, working folder, and the child's whole environment.
//
// Texts are WTF-8 bytes. Variables are keyed by their normalised name (Unicode full lower case when the
// name is valid Unicode, else its bytes), so Path, PATH and path are one variable; the map is ordered by the
// bytes of the normalised names. The base environment is this process's environment overlaid with the
// registry's system values (all but USERNAME) and then its user values (a user PATH is appended to the
// PATH held so far with ";").
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorin_pty/error.h"
#include "vorlane/platform/registry_environment.h"

namespace quorin_pty {

struct CmdEnvEntry {
  std::string name;  // as last given
  std::string value;
};

using EnvMap = std::map<std::string, CmdEnvEntry>;

// Full Unicode lower case of a valid-Unicode name; other names unchanged.
std::string normalise_env_name(std::string_view name);

// The base environment from `process_env` ("NAME=VALUE" strings as the system lists them; a name may
// begin with "=") and `registry`. REG_EXPAND_SZ values expand against `process_env`.
EnvMap base_environment(std::span<const std::string> process_env,
                        const vorlane::platform::RegistryEnvironmentSource& registry);

// The base environment of this process (its environment and the platform's registry source).
EnvMap base_environment();

// What a POSIX spawn executes.
struct PosixCommand {
  std::string program;            // resolved path handed to execve
  std::vector<std::string> argv;  // argv[0] is the program as given
  std::vector<std::string> envp;  // "name=value" in map order
};

// The Windows-flavoured products (pure; used for messages and kept for a Win32 backend).
struct WindowsCommandLine {
  std::u16string application_name;  // with a terminating NUL
  std::u16string command_line;      // with a terminating NUL
};

class CmdBuilder {
 public:
  // `program` first in args, no folder, env = base_environment().
  static CmdBuilder create(std::string_view program);
  // As create, with a given environment (tests, callers that prepared one).
  static CmdBuilder create_with_env(std::string_view program, EnvMap env);

  void arg(std::string_view value);
  void args(std::span<const std::string> values);
  void args(std::initializer_list<std::string_view> values);
  // Sets a variable: replaces the entry under the normalised name (name as now given) or adds it.
  void env(std::string_view name, std::string_view value);
  // Sets the working folder, replacing any earlier one.
  void cwd(std::string_view folder);

  std::optional<std::string> get_env(std::string_view name) const;
  const std::vector<std::string>& get_args() const { return args_; }
  const std::optional<std::string>& get_cwd() const { return cwd_; }
  const EnvMap& environment() const { return env_; }

  // Resolves the program on the environment's PATH (":" list, empty entries skipped, folders are not
  // programs) and builds argv/envp. A program or argument holding U+0000 fails with
  // "invalid encoding for command line argument <quoted>". A program not found is used unchanged.
  std::expected<PosixCommand, PtyError> posix_command() const;

  // The Windows command line: PATH/PATHEXT search with `exists`, quoting rules; an argument after the
  // program holding U+0000 fails as above.
  std::expected<WindowsCommandLine, PtyError> windows_command_line(
      const std::function<bool(const std::string&)>& exists) const;

  // The folder the child starts in: cwd when it names an existing folder, else USERPROFILE (falling back
  // to HOME) when that does, else nullopt (the daemon's folder). A relative one is joined to the current
  // folder. A missing cwd is passed over silently. The checks look at the file system, and a folder on a
  // mount that does not answer makes them wait as long: see resolve_current_directory.
  std::optional<std::string> current_directory() const;
  // Decides the folder now, so that a caller can make the wait above before it takes anything others
  // need; from then on current_directory() gives this answer without looking again (until cwd() or env() is
  // called).
  void resolve_current_directory();
  // Why the working folder given with cwd() was passed over ("not a folder" or the system's error text),
  // as resolve_current_directory found it; nullopt when it was used, none was given or nothing was
  // resolved.
  const std::optional<std::string>& cwd_problem() const { return cwd_problem_; }

  // What resolve_current_directory found, so that one look-up can serve every builder that asks the same
  // question (equal folder_question(): the folder given with cwd() and the profile folder).
  struct FolderAnswer {
    std::optional<std::string> folder;
    std::optional<std::string> problem;
  };
  std::string folder_question() const;
  // nullopt until resolve_current_directory was called.
  std::optional<FolderAnswer> folder_answer() const;
  // Takes `answer` as resolve_current_directory would have found it.
  void use_folder_answer(FolderAnswer answer);

  // The UTF-16 environment block: name=value NUL per entry in map order, then one more NUL.
  std::u16string environment_block() const;

 private:
  CmdBuilder() = default;
  // USERPROFILE, else HOME.
  std::optional<std::string> profile_folder() const;
  std::vector<std::string> args_;
  std::optional<std::string> cwd_;
  std::optional<std::optional<std::string>> resolved_folder_;  // set by resolve_current_directory
  std::optional<std::string> cwd_problem_;                     // set by resolve_current_directory
  EnvMap env_;
};

}  // namespace quorin_pty
