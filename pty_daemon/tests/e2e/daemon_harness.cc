#include "daemon_harness.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <regex>

#include "vorlane/platform/pipe_name.h"
#include "vorlane/platform/processes.h"

namespace vorlane::pty::e2e {

TempDir::TempDir() {
  std::random_device rd;
  path_ = std::filesystem::temp_directory_path() /
          fmt::format("vorlane-e2e-{:016x}", (std::uint64_t{rd()} << 32) | rd());
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void ByteCollector::append(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  data_.append(bytes);
  cv_.notify_all();
}

void ByteCollector::close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

std::optional<std::size_t> ByteCollector::wait_for(std::string_view needle, std::chrono::milliseconds limit,
                                                   std::size_t from) {
  std::unique_lock<std::mutex> lock(mu_);
  std::optional<std::size_t> found;
  std::size_t scan_from = from;  // bytes before this were searched already
  auto search = [&] {
    if (scan_from > data_.size()) return;
    const std::size_t at = data_.find(needle, scan_from);
    if (at != std::string::npos) {
      found = at + needle.size();
    } else if (data_.size() >= needle.size()) {
      scan_from = std::max(scan_from, data_.size() - needle.size() + 1);
    }
  };
  cv_.wait_for(lock, limit, [&] {
    search();
    return found.has_value() || closed_;
  });
  if (!found) search();
  return found;
}

bool ByteCollector::wait_closed(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return closed_; });
}

std::string ByteCollector::text() {
  std::lock_guard<std::mutex> lock(mu_);
  return data_;
}

ProgramRun::ProgramRun(const std::string& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env, const std::filesystem::path& cwd)
    : out_(std::make_shared<ByteCollector>()) {
  auto opened = quorin_pty::new_conpty_backend()->open_pty({24, 200, 0, 0});
  if (!opened) throw std::runtime_error(opened.error().message());
  master_ = std::move(opened->master);
  slave_ = std::move(opened->slave);
  auto cmd = quorin_pty::CmdBuilder::create(program);
  for (const auto& a : args) cmd.arg(a);
  for (const auto& [k, v] : env) cmd.env(k, v);
  cmd.cwd(cwd.string());
  auto child = slave_->spawn(std::move(cmd));
  if (!child) throw std::runtime_error(child.error().message());
  child_ = std::move(*child);
  pid_ = child_->process_id().value_or(0);
  auto reader = master_->clone_reader();
  if (!reader) throw std::runtime_error(reader.error().message());
  reader_ = std::thread([r = std::move(*reader), out = out_]() {
    std::vector<std::byte> buf(65536);
    for (;;) {
      auto n = r->read(buf);
      if (!n || *n == 0) break;
      out->append({reinterpret_cast<const char*>(buf.data()), *n});
    }
    out->close();
  });
}

ProgramRun::~ProgramRun() {
  kill();
  master_.reset();
  slave_.reset();
  if (reader_.joinable()) reader_.join();
}

void ProgramRun::kill() {
  if (!child_) return;
  auto status = child_->try_wait();
  if (status && status->has_value()) return;
  (void)child_->kill();
  (void)child_->wait();
}

std::optional<quorin_pty::PtyExitStatus> ProgramRun::wait_exit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto status = child_->try_wait();
    if (status && status->has_value()) return **status;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

std::string ProgramRun::output() {
  std::string text = out_->text();
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

std::optional<std::size_t> ProgramRun::wait_output(std::string_view needle, std::chrono::milliseconds limit) {
  return out_->wait_for(needle, limit);
}

std::unique_ptr<SocketClient> SocketClient::connect(const std::filesystem::path& path,
                                                    std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto c = platform::connect_local(path);
    if (c) return std::make_unique<SocketClient>(std::move(*c));
    if (std::chrono::steady_clock::now() >= deadline) return nullptr;
    std::this_thread::sleep_for(20ms);
  }
}

SocketClient::SocketClient(platform::LocalConnection connection)
    : connection_(std::make_shared<platform::LocalConnection>(std::move(connection))),
      in_(std::make_shared<ByteCollector>()) {
  reader_ = std::thread([conn = connection_, in = in_] {
    std::vector<std::byte> buf(65536);
    for (;;) {
      auto n = conn->read(buf);
      if (!n || *n == 0) break;
      in->append({reinterpret_cast<const char*>(buf.data()), *n});
    }
    in->close();
  });
}

SocketClient::~SocketClient() {
  connection_->shutdown();
  if (reader_.joinable()) reader_.join();
}

bool SocketClient::send(std::string_view bytes) {
  return connection_->write_all(bytes).has_value();
}

std::optional<std::string> SocketClient::read_line(std::chrono::milliseconds limit) {
  auto end = in_->wait_for("\n", limit, line_pos_);
  if (!end) return std::nullopt;
  std::string text = in_->text();
  std::string line = text.substr(line_pos_, *end - 1 - line_pos_);
  line_pos_ = *end;
  return line;
}

std::string SocketClient::request(std::string_view json, std::chrono::milliseconds limit) {
  if (!send(std::string(json) + "\n")) return "<send failed>";
  return read_line(limit).value_or("<no reply>");
}

Daemon::Daemon(std::map<std::string, std::string> env, std::vector<std::string> args,
               const std::filesystem::path& program) {
  pipe_dir_ = work_.path() / "pipes";
  if (auto it = env.find("VORLANE_PIPE_DIR"); it != env.end()) pipe_dir_ = it->second;  // a shared one
  std::filesystem::create_directories(work_.path() / "home");
  env.emplace("VORLANE_PIPE_DIR", pipe_dir_.string());
  env.emplace("HOME", (work_.path() / "home").string());
  if (auto it = env.find("VORLANE_APP_ID"); it != env.end()) app_id = it->second;
  run_ = std::make_unique<ProgramRun>(
      program.empty() ? std::string(build_paths::kPtyDaemonBin) : program.string(), args, env, work_.path());
}

namespace {
std::function<void(const std::string&)>& report_hook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}
}  // namespace

void set_daemon_report_hook(std::function<void(const std::string& output)> hook) {
  report_hook() = std::move(hook);
}

Daemon::~Daemon() {
  const std::string out = run_->output();
  if (report_hook() && (out.find("ERROR: AddressSanitizer") != std::string::npos ||
                        out.find("runtime error:") != std::string::npos ||
                        out.find("ERROR: LeakSanitizer") != std::string::npos)) {
    report_hook()(out);
  }
  // Ask the daemon to end its sessions' process trees first, so a failed test leaves no shell behind.
  if (!run_->wait_exit(0ms)) {
    if (auto ctl = SocketClient::connect(control_socket(), 200ms)) {
      ctl->request(R"({"type":"shutdown"})", 2000ms);
      run_->wait_exit(5000ms);
    }
  }
  run_.reset();
}

std::filesystem::path Daemon::control_socket() const {
  return platform::socket_path_in(pipe_dir_,
                                  fmt::format("vorlane-daemon-control-{}-{}", app_id, run_->pid()));
}

std::filesystem::path Daemon::session_socket(std::string_view session_id) const {
  return platform::socket_path_in(pipe_dir_, fmt::format("vorlane-{}-{}", app_id, session_id));
}

std::unique_ptr<SocketClient> Daemon::control() {
  return SocketClient::connect(control_socket(), 5000ms);
}

std::unique_ptr<SocketClient> Daemon::attach(std::string_view session_id) {
  return SocketClient::connect(session_socket(session_id), 3000ms);
}

std::optional<std::string> json_member(std::string_view json, std::string_view name) {
  const std::regex re(fmt::format(R"re("{}":("((?:[^"\\]|\\.)*)"|[^,}}\]]+))re", name));
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(json.begin(), json.end(), m, re)) return std::nullopt;
  if (m[2].matched) return m[2].str();
  return m[1].str();
}

std::string writer_prelude(std::string_view owner, std::uint64_t epoch) {
  return fmt::format("{}{{\"kind\":\"writer_authority_v1\",\"ownerId\":\"{}\",\"leaseEpoch\":{}}}\n",
                     std::string_view("\0VORLANE-WRITER-V1 ", 19), owner, epoch);
}

void type_as_writer(SocketClient& ctl, SocketClient& io, std::string_view id, std::string_view line) {
  const std::string r = ctl.request(
      fmt::format(R"({{"type":"acquire-writer","sessionId":"{}","ownerId":"w","expectedEpoch":0}})", id));
  io.send(writer_prelude("w", std::stoull(json_member(r, "leaseEpoch").value_or("0"))) + std::string(line) +
          "\r");
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

bool gone(int pid) {
  const auto info = platform::read_process(pid);
  return !info || info->state == 'Z';
}

std::string thread_stacks(std::uint32_t pid) {
  if (!std::filesystem::exists("/usr/bin/gdb")) return {};
  TempDir scratch;
  ProgramRun gdb("/usr/bin/gdb", {"-p", std::to_string(pid), "-batch", "-ex", "thread apply all bt"}, {},
                 scratch.path());
  (void)gdb.wait_exit(60000ms);
  return fmt::format("\nthe threads of process {}:\n{}", pid, gdb.output());
}

std::vector<int> children_of(int pid) {
  std::vector<int> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream in(it->path() / "children");
    for (int child = 0; in >> child;) out.push_back(child);
  }
  return out;
}

}  // namespace vorlane::pty::e2e
