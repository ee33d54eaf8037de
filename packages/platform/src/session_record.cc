#include "vorlane/platform/session_record.h"

#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include "vorlane/platform/process_tree.h"

namespace vorlane::platform {
namespace {

// Field 22 of /proc/<pid>/stat (the start time); nullopt when the process is gone.
std::optional<unsigned long long> start_time(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // After ") " come fields 3 (state) onwards; the start time is the 20th of them.
  std::size_t at = close + 2;
  for (int field = 3; field < 22; ++field) {
    at = text.find(' ', at);
    if (at == std::string::npos) return std::nullopt;
    ++at;
  }
  try {
    return std::stoull(text.substr(at));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::expected<void, OsError> record_session(const std::filesystem::path& file, int session_leader) {
  const auto started = start_time(session_leader);
  if (!started)
    return std::unexpected(OsError{ESRCH, "read start time of process " + std::to_string(session_leader)});
  const auto temp = file.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << session_leader << ' ' << *started << '\n';
    if (!out.flush()) return std::unexpected(last_os_error("write " + temp));
  }
  std::error_code ec;
  std::filesystem::rename(temp, file, ec);
  if (ec) return std::unexpected(OsError{ec.value(), "rename " + temp});
  return {};
}

void forget_session_record(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::remove(file, ec);
}

bool end_recorded_session(const std::filesystem::path& file, std::chrono::milliseconds limit) {
  int sid = 0;
  unsigned long long recorded = 0;
  {
    std::ifstream in(file);
    if (!(in >> sid >> recorded)) {
      forget_session_record(file);
      return false;
    }
  }
  bool ended = false;
  if (sid > 1) {
    const auto leader = start_time(sid);
    // A leader with another start time means the id was recycled: that session is not ours. A session id
    // is not handed out again while any member still carries it, so members without a leader are ours.
    if (!leader || *leader == recorded) {
      ProcessTree tree(sid);
      ended = tree.live_member_count() > 0;
      (void)tree.terminate(limit);
    }
  }
  forget_session_record(file);
  return ended;
}

}  // namespace vorlane::platform
