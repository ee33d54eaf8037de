#include "tesscache/registry.h"

#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include "tesscache/path_text.h"
#include "tesscache/siphash.h"
#include "vorlane/platform/known_folders.h"

namespace vorlane::tesscache {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRegistryName = ".registry";
constexpr std::string_view kTombstone = "-";
constexpr size_t kHeaderBytes = 100;

// Unicode White_Space code points, as UTF-8.
constexpr std::string_view kUnicodeSpaces[] = {"\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80",
                                               "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
                                               "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
                                               "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
                                               "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

bool ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool has_surrounding_space(std::string_view s) {
  if (s.empty()) return false;
  if (ascii_space(s.front()) || ascii_space(s.back())) return true;
  for (auto sp : kUnicodeSpaces) {
    if (s.starts_with(sp) || s.ends_with(sp)) return true;
  }
  return false;
}

bool has_line_controls(std::string_view s) {
  return s.find_first_of(std::string_view("\0\t\n\r", 4)) != s.npos;
}

std::vector<std::string_view> split_slash(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (true) {
    const size_t j = s.find('/', i);
    out.push_back(s.substr(i, j == s.npos ? s.npos : j - i));
    if (j == s.npos) break;
    i = j + 1;
  }
  return out;
}

// The single normal component a registry target names, if it names exactly one.
std::optional<std::string> single_component(std::string_view target) {
  if (target.empty() || target.front() == '/') return std::nullopt;
  const auto pieces = split_slash(target);
  if (pieces.front() == "." || pieces.front() == "..") return std::nullopt;
  std::optional<std::string> name;
  for (auto piece : pieces) {
    if (piece.empty() || piece == ".") continue;
    if (name || piece == "..") return std::nullopt;
    name = std::string(piece);
  }
  return name;
}

std::vector<std::string_view> registry_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t i = 0;
  while (i < text.size()) {
    const size_t j = text.find('\n', i);
    if (j == text.npos) {
      lines.push_back(text.substr(i));
      break;
    }
    std::string_view line = text.substr(i, j - i);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    i = j + 1;
  }
  return lines;
}

// The database a registry target points at, when it is a plain file directly inside the store folder.
std::optional<fs::path> accepted_database(const fs::path& store_dir, std::string_view target) {
  const auto name = single_component(target);
  if (!name || !is_valid_utf8(*name) || *name == kTombstone || has_surrounding_space(*name) ||
      has_line_controls(*name)) {
    return std::nullopt;
  }
  fs::path candidate = store_dir / *name;
  std::error_code ec;
  const auto st = fs::symlink_status(candidate, ec);
  if (ec || !fs::is_regular_file(st)) return std::nullopt;
  const fs::path store_canonical = fs::canonical(store_dir, ec);
  if (ec) return std::nullopt;
  const fs::path candidate_canonical = fs::canonical(candidate, ec);
  if (ec || !paths_equal(candidate_canonical.parent_path(), store_canonical)) return std::nullopt;
  return candidate;
}

struct PathLess {
  bool operator()(const fs::path& a, const fs::path& b) const { return compare_paths(a, b) < 0; }
};

void feed_error_code(SipHasher& h, int code) {
  if (code != 0) {
    h.write_u64(1);
    h.write_u32(static_cast<std::uint32_t>(code));
  } else {
    h.write_u64(0);
  }
}

void hash_source_metadata(const fs::path& path, SipHasher& h) {
  for (const auto& c : path_identity_components(path)) h.write_str(c);
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  if (ec || !fs::exists(st)) {
    h.write_u8(0);
    feed_error_code(h, ec ? ec.value() : static_cast<int>(std::errc::no_such_file_or_directory));
    return;
  }
  const bool is_link = fs::is_symlink(st);
  const bool is_regular = fs::is_regular_file(st);
  h.write_u8(1);
  h.write_u8(is_link ? 1 : 0);
  h.write_u8(is_regular ? 1 : 0);
  if (is_link) {
    // A link's own size and time are not at hand; its target text stands for them.
    const auto target = fs::read_symlink(path, ec);
    h.write_str(ec ? std::string() : target.native());
    return;
  }
  const auto size = is_regular ? fs::file_size(path, ec) : 0;
  h.write_u64(ec ? 0 : size);
  const auto mtime = fs::last_write_time(path, ec);
  if (ec) {
    h.write_u64(0);
  } else {
    h.write_u64(1);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count();
    h.write_u64(static_cast<std::uint64_t>(ns));
  }
  if (!is_regular) return;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    feed_error_code(h, static_cast<int>(std::errc::permission_denied));
    return;
  }
  char header[kHeaderBytes];
  in.read(header, sizeof header);
  const auto count = static_cast<std::uint64_t>(in.gcount());
  if (in.bad()) {
    feed_error_code(h, static_cast<int>(std::errc::io_error));
    return;
  }
  h.write_u64(count);
  h.write_u64(count);
  h.write(header, count);
}

}  // namespace

fs::path store_home_dir(std::string_view store_name) {
  std::string var;
  for (char c : store_name) var.push_back((c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c);
  var += "_HOME";
  // An empty value counts as unset: it would name a folder relative to wherever the daemon runs.
  if (const char* value = std::getenv(var.c_str()); value != nullptr && *value != '\0')
    return fs::path(value) / store_name;
  fs::path home;
  if (auto h = platform::home_dir()) {
    home = *h;
  } else {
    std::error_code ec;
    home = fs::temp_directory_path(ec);
    if (ec) home = "/tmp";
  }
  return home / ".vorlane" / store_name;
}

std::expected<std::string, StoreError> read_policy_registry(const fs::path& store_dir) {
  const fs::path path = store_dir / kRegistryName;
  const auto fail = [&](std::string cause) {
    return std::unexpected(StoreError{"read corpus registry " + path_text(path), std::move(cause)});
  };
  std::error_code ec;
  const auto st = fs::status(path, ec);
  if (st.type() == fs::file_type::not_found) return std::string();
  if (ec) return fail(ec.message());
  if (!fs::is_regular_file(st)) return fail("not a regular file");
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(std::make_error_code(std::errc::permission_denied).message());
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return fail(std::make_error_code(std::errc::io_error).message());
  std::string text = std::move(buffer).str();
  if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

std::optional<fs::path> validate_registry_root(std::string_view field) {
  if (field.empty() || has_surrounding_space(field) || has_line_controls(field)) return std::nullopt;
  if (field.front() != '/') return std::nullopt;
  for (auto piece : split_slash(field)) {
    if (piece == "." || piece == "..") return std::nullopt;
  }
  return fs::path(std::string(field));
}

std::expected<PolicySourceSnapshot, StoreError> snapshot_policy_sources(const fs::path& store_dir) {
  auto text = read_policy_registry(store_dir);
  if (!text) return std::unexpected(std::move(text.error()));
  const auto lines = registry_lines(*text);

  std::map<fs::path, std::optional<fs::path>, PathLess> current;
  for (auto line : lines) {
    if (line.empty() || line.front() == '#') continue;
    const size_t tab = line.find('\t');
    const auto root = validate_registry_root(line.substr(0, tab));
    if (!root) continue;
    auto [it, inserted] = current.try_emplace(*root, std::nullopt);
    if (tab == line.npos) continue;
    const std::string_view target = line.substr(tab + 1);
    if (target == kTombstone) {
      it->second.reset();
    } else if (auto db = accepted_database(store_dir, target)) {
      it->second = std::move(*db);
    }
  }

  PolicySourceSnapshot snapshot;
  for (auto line : lines) {
    const size_t tab = line.find('\t');
    if (tab == line.npos) continue;
    const std::string_view target = line.substr(tab + 1);
    if (target == kTombstone) continue;
    if (auto name = single_component(target)) snapshot.named_databases.push_back(store_dir / *name);
  }
  sort_unique_paths(snapshot.named_databases);
  for (auto& [root, db] : current) {
    if (db) snapshot.entries.push_back(RegistryEntry{root, *db});
  }
  snapshot.stamp = stamp_policy_databases(snapshot.named_databases);
  snapshot.registry_text = std::move(*text);
  return snapshot;
}

PolicySourceSnapshot empty_policy_snapshot() {
  PolicySourceSnapshot s;
  s.stamp = stamp_policy_databases({});
  return s;
}

std::uint64_t stamp_policy_databases(const std::vector<fs::path>& databases) {
  SipHasher h;
  for (const auto& db : databases) {
    hash_source_metadata(db, h);
    hash_source_metadata(fs::path(db.native() + "-wal"), h);
    hash_source_metadata(fs::path(db.native() + "-shm"), h);
  }
  return h.finish();
}

std::expected<bool, StoreError> policy_sources_changed(const fs::path& store_dir,
                                                       const PolicySourceSnapshot& snapshot) {
  auto text = read_policy_registry(store_dir);
  if (!text) return std::unexpected(std::move(text.error()));
  if (*text != snapshot.registry_text) return true;
  return stamp_policy_databases(snapshot.named_databases) != snapshot.stamp;
}

}  // namespace vorlane::tesscache
