#include "oxel_watcher/log.h"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <vector>

namespace vorlane::watcher {
namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::kError:
      return "ERROR";
    case LogLevel::kWarn:
      return " WARN";
    case LogLevel::kInfo:
      return " INFO";
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kTrace:
      return "TRACE";
  }
  return "";
}

std::string_view level_colour(LogLevel level) {
  switch (level) {
    case LogLevel::kError:
      return "\x1b[31m";
    case LogLevel::kWarn:
      return "\x1b[33m";
    case LogLevel::kInfo:
      return "\x1b[32m";
    case LogLevel::kDebug:
      return "\x1b[34m";
    case LogLevel::kTrace:
      return "\x1b[35m";
  }
  return "";
}

// The process-wide destination (the one piece of global state the log needs).
struct Destination {
  std::mutex mutex;
  std::ofstream file;
  bool to_file = false;
  bool colour = true;
  std::vector<LogCapture::Sink*> captures;
};

Destination& destination() {
  static Destination* d = new Destination();  // never destroyed: threads may log while the process ends
  return *d;
}

// The message as one line: control characters (a path may hold any but '/' and NUL) are written as
// escapes, so that a file name can neither start a forged line nor drive the terminal.
void append_escaped(std::string& line, std::string_view message) {
  for (const char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      line.push_back(c);
      continue;
    }
    switch (c) {
      case '\n':
        line.append("\\n");
        break;
      case '\r':
        line.append("\\r");
        break;
      case '\t':
        line.append("\\t");
        break;
      default:
        line.append(fmt::format("\\x{:02x}", byte));
    }
  }
}

}  // namespace

std::string format_log_line(std::chrono::system_clock::time_point when, LogLevel level,
                            std::string_view message, bool colour) {
  using namespace std::chrono;
  auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
  auto secs = micros / 1000000;
  auto frac = micros % 1000000;
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  auto days = floor<std::chrono::days>(sys_seconds(seconds(secs)));
  year_month_day ymd(days);
  auto tod = seconds(secs) - days.time_since_epoch();
  auto h = duration_cast<hours>(tod);
  auto m = duration_cast<minutes>(tod - h);
  auto s = tod - h - m;
  std::string time = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(ymd.year()),
                                 static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                 h.count(), m.count(), s.count(), frac);
  std::string line;
  line.reserve(time.size() + message.size() + 24);
  if (colour) {
    line.append(kDim).append(time).append(kReset).push_back(' ');
    line.append(level_colour(level)).append(level_name(level)).append(kReset).push_back(' ');
  } else {
    line.append(time).push_back(' ');
    line.append(level_name(level)).push_back(' ');
  }
  append_escaped(line, message);
  line.push_back('\n');
  return line;
}

bool install_log_file(const std::filesystem::path& file) {
  std::ofstream out(file, std::ios::out | std::ios::app | std::ios::binary);
  if (!out) return false;
  auto& d = destination();
  std::lock_guard lock(d.mutex);
  d.file = std::move(out);
  d.to_file = true;
  d.colour = false;
  return true;
}

void install_log_stdout(bool colour) {
  auto& d = destination();
  std::lock_guard lock(d.mutex);
  if (d.file.is_open()) d.file.close();
  d.to_file = false;
  d.colour = colour;
}

bool log_colour_from_environment() {
  const char* v = std::getenv("NO_COLOR");
  return v == nullptr || *v == '\0';
}

void log_event(LogLevel level, std::string_view target, std::string_view message) {
  if (!log_enabled(level)) return;
  auto& d = destination();
  auto now = std::chrono::system_clock::now();
  std::lock_guard lock(d.mutex);
  std::string line = format_log_line(now, level, message, !d.to_file && d.colour);
  if (d.to_file) {
    d.file.write(line.data(), static_cast<std::streamsize>(line.size()));
    d.file.flush();
  } else {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  for (auto* sink : d.captures) (*sink)(level, target, message);
}

LogCapture::LogCapture(Sink sink) {
  auto& d = destination();
  std::lock_guard lock(d.mutex);
  d.captures.push_back(new Sink(std::move(sink)));
}

LogCapture::~LogCapture() {
  auto& d = destination();
  std::lock_guard lock(d.mutex);
  // Captures nest: the newest one is this one.
  delete d.captures.back();
  d.captures.pop_back();
}

}  // namespace vorlane::watcher
