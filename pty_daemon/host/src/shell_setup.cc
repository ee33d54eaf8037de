#include "pty_host/shell_setup.h"

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "pty_host/log.h"
#include "pty_host/utf8.h"
#include "quorin_pty/pty.h"
#include "vorlane/json/text.h"
#include "vorlane/platform/instance_mark.h"
#include "vorlane/platform/known_folders.h"
#include "vorlane/platform/locale.h"
#include "vorlane/platform/processes.h"
#include "vorlane/platform/thread_start.h"

namespace vorlane::pty {
namespace {

// The Node.js version probe's reader thread only copies a few bytes.
constexpr std::size_t kProbeReaderStackBytes = 64 * 1024;

bool blank(const std::optional<std::string>& v) {
  return !v || json::is_blank(*v);
}

bool program_found(std::string_view program) {
  return platform::find_program_on_path(program).has_value();
}

bool path_exists(std::string_view path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(path), ec);
}

constexpr std::string_view kPreferredLocale = "en_US.UTF-8";
constexpr std::string_view kFallbackLocale = "C.UTF-8";

// A version probe ends at once on a sound machine; the limits only bound a program that hangs or leaves a
// descendant on the terminal, so they are wide enough for a slow start on a loaded machine (the probes'
// answers serve log lines only, and a probe cut short loses them).
constexpr auto kProbeLimit = std::chrono::seconds(5);
constexpr auto kDrainLimit = std::chrono::seconds(2);

}  // namespace

std::optional<std::uint32_t> probe_node_major_version(std::string_view program) {
  auto opened = quorin_pty::new_conpty_backend()->open_pty({24, 80, 0, 0});
  if (!opened) return std::nullopt;
  auto cmd = quorin_pty::CmdBuilder::create(program);
  cmd.arg("--version");
  auto child = opened->slave->spawn(std::move(cmd));
  if (!child) return std::nullopt;
  auto reader = opened->master->clone_reader();
  if (!reader) {
    (void)(*child)->kill();
    return std::nullopt;
  }
  // The reader runs on a thread of its own, so that the wait below is bounded whatever the program does;
  // when no thread can be started the probe gives no version.
  struct Collected {
    std::mutex mu;
    std::condition_variable cv;
    std::string text;
    bool done = false;
  };
  auto collected = std::make_shared<Collected>();
  auto started = platform::start_detached_thread(kProbeReaderStackBytes, [collected, r = std::move(*reader)] {
    std::vector<std::byte> buf(4096);
    for (;;) {
      auto n = r->read(buf);
      if (!n || *n == 0) break;
      std::lock_guard<std::mutex> lock(collected->mu);
      if (collected->text.size() < 4096)
        collected->text.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    std::lock_guard<std::mutex> lock(collected->mu);
    collected->done = true;
    collected->cv.notify_all();
  });
  if (!started) {
    debug_line(fmt::format("⚠️ Node.js version probe skipped: {}", started.error().message()));
    (void)(*child)->kill();
    (void)(*child)->wait();
    return std::nullopt;
  }
  // The probe gets a fixed time; a program that does not finish by then is killed.
  const auto deadline = std::chrono::steady_clock::now() + kProbeLimit;
  for (;;) {
    auto status = (*child)->try_wait();
    if (!status || status->has_value()) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      (void)(*child)->kill();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Closing the master ends the reader at once, so what the program wrote before it ended must be read
  // first: drop the slave and let the reader reach the end of output (bounded, as a leftover descendant
  // may keep the terminal open).
  opened->slave.reset();
  std::string output;
  {
    std::unique_lock<std::mutex> lock(collected->mu);
    collected->cv.wait_for(lock, kDrainLimit, [&] { return collected->done; });
    output = collected->text;
  }
  opened->master.reset();
  if (!json::is_valid_utf8(output)) return std::nullopt;
  return parse_node_major_version(output);
}

ShellEnvironment ShellEnvironment::from_process() {
  ShellEnvironment env;
  env.shell_resources = env_utf8("VORLANE_SHELL_RESOURCES");
  env.shell = env_utf8("SHELL");
  env.home = env_utf8("HOME");
  if (!env.home) env.home = env_utf8("USERPROFILE");
  if (!env.home) {
    if (auto h = platform::home_dir()) env.home = h->string();
  }
  env.path = env_utf8("PATH");
  env.bundled_node = env_utf8("BUNDLED_NODE_PATH");
  env.local_app_data = env_utf8("LocalAppData");
  if (!env.local_app_data) env.local_app_data = env_utf8("LOCALAPPDATA");
  if (!env.local_app_data) {
    if (auto d = platform::folder_from_env("LOCALAPPDATA")) env.local_app_data = d->string();
  }
  return env;
}

std::string shell_name(std::string_view shell) {
  const std::filesystem::path p{std::string(shell)};
  const std::string name = p.filename().string();
  if (name.empty() || !json::is_valid_utf8(name)) return "unknown";
  return name;
}

std::vector<std::string> shell_arguments(std::string_view name, const std::optional<std::string>& resources) {
  if (name == "sh" || name == "ksh" || name == "csh" || name == "dash" || name == "tcsh") return {"-l"};
  if (name == "bash" || name == "bash.exe") {
    if (resources) return {"--rcfile", fmt::format("{}/.bashrc", *resources), "-l"};
    return {"-l"};
  }
  if (name == "zsh") return {"-l"};
  if (name == "fish") {
    if (resources) return {"-l", "-C", fmt::format("source {}", fmt::format("{}/config.fish", *resources))};
    return {"-l"};
  }
  if (name == "wsl.exe") return {"-e", "bash", "-l"};
  if (name == "pwsh.exe" || name == "powershell.exe" || name == "pwsh" || name == "powershell")
    return {"-NoLogo"};
  return {};
}

std::string choose_shell(const std::optional<std::string>& requested, const ShellEnvironment& env,
                         const std::function<bool(std::string_view)>& found) {
  if (requested && !requested->empty() && found(*requested)) return *requested;
  if (!blank(env.shell) && found(*env.shell)) return *env.shell;
  if (found("/bin/bash")) return "/bin/bash";
  return "/bin/sh";
}

SearchPath build_search_path(const ShellEnvironment& env,
                             const std::function<bool(std::string_view)>& exists) {
  const std::string home = env.home.value_or("/");
  const std::string inherited = env.path.value_or("");
  const std::string tollery = fmt::format("{}/.tollery/bin", home);
  const bool has_tollery = exists(tollery);
  SearchPath out;
  if (env.bundled_node) {
    const std::string local = env.local_app_data.value_or(fmt::format("{}/.local/share", home));
    const std::string npm_global = fmt::format("{}/Vorlane/node-global", local);
    std::error_code ec;
    std::filesystem::create_directories(npm_global, ec);
    if (ec) log_line(fmt::format("⚠️ Failed to create npm global dir: {}", ec.message()));
    out.npm_prefix = npm_global;
    out.path = fmt::format("{}:{}", *env.bundled_node, npm_global);
    if (has_tollery) out.path += ":" + tollery;
    if (!inherited.empty()) out.path += ":" + inherited;
    return out;
  }
  if (has_tollery) {
    out.path = fmt::format("{}:{}", tollery, inherited);
    debug_line(fmt::format("✅ Tollery PATH: {}", tollery));
    return out;
  }
  out.path = inherited;
  return out;
}

void log_bundled_node(const ShellEnvironment& env, const SearchPath& search) {
  if (!env.bundled_node || !search.npm_prefix) return;
  // The probes only serve these lines.
  const auto bundled = probe_node_major_version(fmt::format("{}/node", *env.bundled_node));
  auto system = probe_node_major_version("node");
  if (debug_enabled()) {
    debug_line("✅ Bundled Node.js prioritized");
    if (bundled) debug_line(fmt::format("   Bundled: v{}", *bundled));
    if (system) debug_line(fmt::format("   System: v{} (kept later in PATH)", *system));
    debug_line(fmt::format("✅ Bundled Node.js PATH: {}", *env.bundled_node));
    debug_line(fmt::format("✅ npm global packages: {}", *search.npm_prefix));
  }
}

std::optional<std::uint32_t> parse_node_major_version(std::string_view output) {
  std::string_view text = json::trim_white_space(output);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  std::string_view major = text.substr(0, text.find('.'));
  if (!major.empty() && major.front() == '+') major.remove_prefix(1);
  if (major.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(major.data(), major.data() + major.size(), value);
  if (ec != std::errc() || end != major.data() + major.size()) return std::nullopt;
  return value;
}

std::string_view session_locale() {
  static const std::string_view chosen =
      platform::locale_available(std::string(kPreferredLocale)) ? kPreferredLocale : kFallbackLocale;
  return chosen;
}

quorin_pty::CmdBuilder configure_shell_command(const std::optional<std::string>& shell,
                                               const std::optional<std::string>& cwd,
                                               std::string_view session_id, std::string_view boot_id,
                                               std::uint64_t generation) {
  const ShellEnvironment env = ShellEnvironment::from_process();
  const std::string chosen = choose_shell(shell, env, program_found);
  const std::string name = shell_name(chosen);
  debug_line(fmt::format("🐚 Shell: {} (name: {})", chosen, name));
  quorin_pty::CmdBuilder cmd = quorin_pty::CmdBuilder::create(chosen);
  if (cwd) {
    debug_line(fmt::format("📂 CWD: {}", *cwd));
    cmd.cwd(*cwd);
  }
  cmd.env("TERM", "xterm-256color");
  cmd.env("COLORTERM", "truecolor");
  cmd.env("VORLANE_TERMINAL", "1");
  cmd.env("TERM_PROGRAM", "Vorlane");
  cmd.env("VORLANE_PTY_SESSION", session_id);
  cmd.env("VORLANE_PTY_DAEMON_BOOT_ID", boot_id);
  cmd.env("VORLANE_PTY_SESSION_GENERATION", std::to_string(generation));
  cmd.env("LANG", session_locale());
  cmd.env("LC_ALL", session_locale());
  cmd.env("PYTHONIOENCODING", "utf-8");
  // What the session starts can be found again by a later daemon should this one be killed outright.
  if (const auto mark = platform::own_instance_mark())
    cmd.env(platform::InstanceMark::kVariable, mark->value());
  cmd.env("PSDefaultParameterValues", "@{'Out-File:Encoding'='utf8'}");
  const std::vector<std::string> args = shell_arguments(name, env.shell_resources);
  if (!args.empty()) cmd.args(std::span<const std::string>(args));
  if (env.shell_resources && (name == "bash" || name == "bash.exe" || name == "zsh" || name == "fish")) {
    debug_line(fmt::format("✅ Using Vorlane shell config from: {}", *env.shell_resources));
  }
  if (name == "zsh" && env.shell_resources) cmd.env("ZDOTDIR", *env.shell_resources);
  const SearchPath search = build_search_path(env, path_exists);
  log_bundled_node(env, search);
  if (search.npm_prefix) cmd.env("NPM_CONFIG_PREFIX", *search.npm_prefix);
  cmd.env("PATH", search.path);
  return cmd;
}

}  // namespace vorlane::pty
