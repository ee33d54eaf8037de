#include "quorin_pty/cmd_builder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "quorin_pty/log.h"
#include "quorin_pty/text.h"
#include "quorin_pty/windows_rules.h"
#include "text_internal.h"
#include "vorlane/platform/processes.h"

extern char** environ;

namespace quorin_pty {
namespace {

using vorlane::platform::RegistryHive;

constexpr std::string_view kInvalidArgument = "invalid encoding for command line argument ";

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void set_entry(EnvMap& env, std::string_view name, std::string_view value) {
  env[normalise_env_name(name)] = CmdEnvEntry{std::string(name), std::string(value)};
}

bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Why `path` cannot be a working folder; nullopt when it is an existing folder.
std::optional<std::string> folder_problem(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::string(std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return std::string("not a folder");
  return std::nullopt;
}

std::unexpected<PtyError> invalid_argument(std::string_view arg) {
  return std::unexpected(PtyError{std::string(kInvalidArgument) + quoted_form(arg), std::nullopt, 0});
}

// Merges one registry hive into `env` by the rules in the header.
void merge_hive(EnvMap& env, const std::vector<vorlane::platform::RegistryValue>& values, RegistryHive hive,
                const EnvLookup& lookup) {
  for (const auto& value : values) {
    std::string name = utf16_to_wtf8(value.name);
    if (hive == RegistryHive::kSystem && equals_ignore_ascii_case(name, "USERNAME")) continue;
    std::optional<std::string> text = registry_value_text(value, lookup);
    if (!text) continue;
    if (hive == RegistryHive::kUser && equals_ignore_ascii_case(name, "PATH")) {
      if (auto it = env.find(normalise_env_name("PATH")); it != env.end()) {
        *text = it->second.value + ";" + *text;
      }
    }
    // Only the name is logged: values may hold secrets.
    log_record(LogLevel::kTrace, kLogTargetCmdbuilder,
               std::string(hive == RegistryHive::kSystem ? "adding SYS env: " : "adding USER env: ") +
                   quoted_form(name));
    set_entry(env, name, *text);
  }
}

}  // namespace

std::string normalise_env_name(std::string_view name) {
  if (!is_valid_unicode(name)) return std::string(name);
  bool ascii = true;
  for (char c : name) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string out(name);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

EnvMap base_environment(std::span<const std::string> process_env,
                        const vorlane::platform::RegistryEnvironmentSource& registry) {
  EnvMap env;
  EnvMap own;  // the process's variables alone, for expanding REG_EXPAND_SZ values
  for (const std::string& entry : process_env) {
    std::size_t eq = entry.size() > 1 ? entry.find('=', 1) : std::string::npos;
    if (eq == std::string::npos) continue;
    set_entry(env, std::string_view(entry).substr(0, eq), std::string_view(entry).substr(eq + 1));
  }
  own = env;
  EnvLookup lookup = [&own](std::u16string_view name) -> std::optional<std::u16string> {
    auto it = own.find(normalise_env_name(utf16_to_wtf8(name)));
    if (it == own.end()) return std::nullopt;
    return wtf8_to_utf16_lossy(it->second.value);
  };
  if (auto values = registry.read(RegistryHive::kSystem))
    merge_hive(env, *values, RegistryHive::kSystem, lookup);
  if (auto values = registry.read(RegistryHive::kUser)) merge_hive(env, *values, RegistryHive::kUser, lookup);
  return env;
}

EnvMap base_environment() {
  std::vector<std::string> process_env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) process_env.emplace_back(*e);
  auto registry = vorlane::platform::system_registry_environment();
  return base_environment(process_env, *registry);
}

CmdBuilder CmdBuilder::create(std::string_view program) {
  return create_with_env(program, base_environment());
}

CmdBuilder CmdBuilder::create_with_env(std::string_view program, EnvMap env) {
  CmdBuilder b;
  b.args_.emplace_back(program);
  b.env_ = std::move(env);
  return b;
}

void CmdBuilder::arg(std::string_view value) {
  args_.emplace_back(value);
}

void CmdBuilder::args(std::span<const std::string> values) {
  for (const auto& v : values) args_.push_back(v);
}

void CmdBuilder::args(std::initializer_list<std::string_view> values) {
  for (auto v : values) args_.emplace_back(v);
}

void CmdBuilder::env(std::string_view name, std::string_view value) {
  set_entry(env_, name, value);
  resolved_folder_.reset();  // the folder may fall back to HOME or USERPROFILE
}

void CmdBuilder::cwd(std::string_view folder) {
  cwd_ = std::string(folder);
  resolved_folder_.reset();
  cwd_problem_.reset();
}

std::optional<std::string> CmdBuilder::get_env(std::string_view name) const {
  auto it = env_.find(normalise_env_name(name));
  if (it == env_.end()) return std::nullopt;
  return it->second.value;
}

std::expected<PosixCommand, PtyError> CmdBuilder::posix_command() const {
  for (const std::string& a : args_) {
    if (a.find('\0') != std::string::npos) return invalid_argument(a);
  }
  // A folder with U+0000 would be cut short at it, so it is refused as an argument would be.
  if (cwd_ && cwd_->find('\0') != std::string::npos) return invalid_argument(*cwd_);
  PosixCommand cmd;
  cmd.program = args_.front();
  if (auto path = get_env("PATH")) {
    if (auto found = vorlane::platform::find_program(args_.front(), *path)) cmd.program = found->string();
  }
  // A relative path names a program from this process's folder, not from the child's.
  if (cmd.program.find('/') != std::string::npos && !cmd.program.starts_with('/')) {
    char here[PATH_MAX];
    if (::getcwd(here, sizeof(here)) != nullptr) cmd.program = std::string(here) + "/" + cmd.program;
  }
  cmd.argv = args_;
  cmd.envp.reserve(env_.size());
  for (const auto& [key, entry] : env_) cmd.envp.push_back(entry.name + "=" + entry.value);
  return cmd;
}

std::expected<WindowsCommandLine, PtyError> CmdBuilder::windows_command_line(
    const std::function<bool(const std::string&)>& exists) const {
  std::string program = args_.front();
  if (auto path = get_env("PATH")) {
    auto pathext = get_env("PATHEXT");
    std::optional<std::string_view> ext;
    if (pathext) ext = *pathext;
    if (auto found = search_windows_path(program, *path, ext, exists)) program = *found;
  }
  WindowsCommandLine out;
  append_command_line_item(out.command_line, wtf8_to_utf16_lossy(program));
  for (std::size_t i = 1; i < args_.size(); ++i) {
    out.command_line += u' ';
    if (args_[i].find('\0') != std::string::npos) return invalid_argument(args_[i]);
    append_command_line_item(out.command_line, wtf8_to_utf16_lossy(args_[i]));
  }
  out.command_line += u'\0';
  out.application_name = wtf8_to_utf16_lossy(program);
  out.application_name += u'\0';
  return out;
}

void CmdBuilder::resolve_current_directory() {
  resolved_folder_.reset();
  cwd_problem_.reset();
  if (cwd_) cwd_problem_ = folder_problem(*cwd_);
  resolved_folder_ = current_directory();
}

std::string CmdBuilder::folder_question() const {
  // A line feed separates the two: neither can hold one and still name a folder the child can enter.
  return cwd_.value_or("") + '\n' + profile_folder().value_or("");
}

std::optional<CmdBuilder::FolderAnswer> CmdBuilder::folder_answer() const {
  if (!resolved_folder_) return std::nullopt;
  return FolderAnswer{*resolved_folder_, cwd_problem_};
}

void CmdBuilder::use_folder_answer(FolderAnswer answer) {
  resolved_folder_.emplace(std::move(answer.folder));
  cwd_problem_ = std::move(answer.problem);
}

std::optional<std::string> CmdBuilder::profile_folder() const {
  std::optional<std::string> profile = get_env("USERPROFILE");
  if (!profile) profile = get_env("HOME");
  return profile;
}

std::optional<std::string> CmdBuilder::current_directory() const {
  if (resolved_folder_) return *resolved_folder_;
  std::optional<std::string> candidate;
  const std::optional<std::string> profile = profile_folder();
  if (profile && is_folder(*profile)) candidate = profile;
  if (cwd_ && is_folder(*cwd_)) candidate = cwd_;
  if (!candidate) return std::nullopt;
  if (candidate->starts_with('/')) return candidate;
  char here[PATH_MAX];
  if (::getcwd(here, sizeof(here)) == nullptr) return candidate;
  std::string joined(here);
  if (joined.back() != '/') joined += '/';
  return joined + *candidate;
}

std::u16string CmdBuilder::environment_block() const {
  std::u16string block;
  for (const auto& [key, entry] : env_) {
    block += wtf8_to_utf16_lossy(entry.name);
    block += u'=';
    block += wtf8_to_utf16_lossy(entry.value);
    block += u'\0';
  }
  block += u'\0';
  if (env_.empty()) block += u'\0';
  return block;
}

}  // namespace quorin_pty
