// Windows-flavoured rules kept as pure functions: ";" search lists with quotes, PATHEXT search, command-line
// quoting, %VAR% expansion, registry value conversion and the environment block. Texts are WTF-8.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlane/platform/registry_environment.h"

namespace quorin_pty {

using EnvLookup = std::function<std::optional<std::u16string>(std::u16string_view name)>;

// Splits a ";" list: ";" separates except between double quotes; quotes toggle and are dropped; empty
// entries count (an empty list is one empty entry).
std::vector<std::string> split_search_list(std::string_view list);

// Joins as Windows paths join: an absolute `name` stays; else dir + "\" + name (no "\" after an empty dir
// or one ending in a separator).
std::string join_windows_path(std::string_view dir, std::string_view name);

// Gives the last component of `path` the extension `ext` (without dot): replaced, or added when none.
std::string with_extension(std::string_view path, std::string_view ext);

// The PATH/PATHEXT search: per entry, the plain name, then each extension; nullopt when nothing exists.
// PATHEXT entries that are empty or do not start with a one-byte character are skipped.
std::optional<std::string> search_windows_path(std::string_view program, std::string_view path_value,
                                               std::optional<std::string_view> pathext,
                                               const std::function<bool(const std::string&)>& exists);

// Appends one item to a command line: unchanged when non-empty without space, tab, LF, VT or '"';
// otherwise quoted with the backslash rules.
void append_command_line_item(std::u16string& out, std::u16string_view item);

// Expands %NAME% references with `lookup`; unknown names and a lone "%" stay as written. Fails (nullopt)
// when the result would exceed 32767 UTF-16 units, as the system call does.
std::optional<std::u16string> expand_environment_strings(std::u16string_view text, const EnvLookup& lookup);

// A registry value as text: REG_SZ and REG_MULTI_SZ with trailing NULs dropped; REG_EXPAND_SZ expanded
// with `lookup` (a failed expansion keeps the raw text); nullopt for other types or an invalid name.
std::optional<std::string> registry_value_text(const vorlane::platform::RegistryValue& value,
                                               const EnvLookup& lookup);

}  // namespace quorin_pty
