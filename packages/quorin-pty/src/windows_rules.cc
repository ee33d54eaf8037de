#include "quorin_pty/windows_rules.h"

#include "quorin_pty/text.h"

namespace quorin_pty {
namespace {

// The longest result the system's expansion gives, NUL included.
constexpr std::size_t kMaxExpandedUnits = 32767;

bool is_separator(char c) {
  return c == '\\' || c == '/';
}

bool has_drive_prefix(std::string_view p) {
  return p.size() >= 2 && p[1] == ':' && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'));
}

}  // namespace

std::vector<std::string> split_search_list(std::string_view list) {
  std::vector<std::string> out;
  std::string current;
  bool quoted = false;
  for (char c : list) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      out.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  out.push_back(std::move(current));
  return out;
}

std::string join_windows_path(std::string_view dir, std::string_view name) {
  if (has_drive_prefix(name) || name.starts_with("\\\\")) return std::string(name);
  if (!name.empty() && is_separator(name[0])) {
    // Rooted without a drive: keeps the drive of `dir`.
    std::string out(has_drive_prefix(dir) ? dir.substr(0, 2) : std::string_view());
    out += name;
    return out;
  }
  std::string out(dir);
  bool bare_drive = dir.size() == 2 && has_drive_prefix(dir);
  if (!out.empty() && !is_separator(out.back()) && !bare_drive) out += '\\';
  out += name;
  return out;
}

std::string with_extension(std::string_view path, std::string_view ext) {
  std::size_t start = path.find_last_of("\\/");
  start = start == std::string_view::npos ? 0 : start + 1;
  std::string_view file = path.substr(start);
  if (file.empty() || file == "..") return std::string(path);
  std::size_t stem_end = path.size();
  std::size_t dot = file.rfind('.');
  if (dot != std::string_view::npos && dot != 0) stem_end = start + dot;
  std::string out(path.substr(0, stem_end));
  if (!ext.empty()) {
    out += '.';
    out += ext;
  }
  return out;
}

std::optional<std::string> search_windows_path(std::string_view program, std::string_view path_value,
                                               std::optional<std::string_view> pathext,
                                               const std::function<bool(const std::string&)>& exists) {
  std::vector<std::string> extensions = split_search_list(pathext.value_or(".EXE"));
  for (const std::string& entry : split_search_list(path_value)) {
    std::string joined = join_windows_path(entry, program);
    if (exists(joined)) return joined;
    for (const std::string& ext : extensions) {
      // Entries that cannot serve as an extension are skipped.
      if (ext.empty() || static_cast<unsigned char>(ext[0]) >= 0x80 || !is_valid_unicode(ext)) continue;
      std::string candidate = with_extension(joined, std::string_view(ext).substr(1));
      if (exists(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

void append_command_line_item(std::u16string& out, std::u16string_view item) {
  bool plain = !item.empty() && item.find_first_of(u" \t\n\v\"") == std::u16string_view::npos;
  if (plain) {
    out += item;
    return;
  }
  out += u'"';
  std::size_t backslashes = 0;
  for (char16_t c : item) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    if (c == u'"') {
      out.append(backslashes * 2 + 1, u'\\');
    } else {
      out.append(backslashes, u'\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, u'\\');
  out += u'"';
}

std::optional<std::u16string> expand_environment_strings(std::u16string_view text, const EnvLookup& lookup) {
  std::u16string out;
  std::size_t i = 0;
  while (i < text.size()) {
    char16_t c = text[i];
    std::size_t close = c == u'%' ? text.find(u'%', i + 1) : std::u16string_view::npos;
    if (c != u'%' || close == std::u16string_view::npos) {
      out += c;
      ++i;
    } else {
      std::u16string_view name = text.substr(i + 1, close - i - 1);
      std::optional<std::u16string> value = name.empty() ? std::nullopt : lookup(name);
      if (value) {
        out += *value;
        i = close + 1;
      } else {
        // Not a variable: "%NAME" stays and the closing "%" may open the next reference.
        out += u'%';
        out += name;
        i = close;
      }
    }
    if (out.size() + 1 > kMaxExpandedUnits) return std::nullopt;
  }
  return out;
}

std::optional<std::string> registry_value_text(const vorlane::platform::RegistryValue& value,
                                               const EnvLookup& lookup) {
  std::string name = utf16_to_wtf8(value.name);
  if (!is_valid_unicode(name)) return std::nullopt;
  std::u16string_view data = value.data;
  auto strip_trailing_nuls = [](std::u16string_view s) {
    while (!s.empty() && s.back() == u'\0') s.remove_suffix(1);
    return s;
  };
  switch (value.type) {
    case vorlane::platform::kRegSz:
    case vorlane::platform::kRegMultiSz:
      return utf16_to_wtf8(strip_trailing_nuls(data));
    case vorlane::platform::kRegExpandSz: {
      // The expansion reads up to the first NUL, as the system call does.
      std::u16string_view source = data.substr(0, data.find(u'\0'));
      if (auto expanded = expand_environment_strings(source, lookup)) {
        return utf16_to_wtf8(strip_trailing_nuls(*expanded));
      }
      // A failed expansion keeps the raw text rather than emptying the variable.
      return utf16_to_wtf8(strip_trailing_nuls(data));
    }
    default:
      return std::nullopt;
  }
}

}  // namespace quorin_pty
