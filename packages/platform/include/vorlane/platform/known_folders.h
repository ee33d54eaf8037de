// Known folders and the environment variables that name folders.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace vorlane::platform {

// The profile/home folder: $HOME when set and non-empty, else the password database entry of the euid.
std::optional<std::filesystem::path> home_dir();

// The roaming application-data folder: $XDG_DATA_HOME when set and absolute, else <home>/.local/share.
std::optional<std::filesystem::path> roaming_app_data_dir();

// A folder named by a Windows-style variable, read as the system reads it: the variable's value when set
// and non-empty, else the POSIX equivalent: APPDATA and LOCALAPPDATA -> roaming_app_data_dir(),
// USERPROFILE and HOME -> home_dir(); any other name -> nullopt.
std::optional<std::filesystem::path> folder_from_env(std::string_view name);

}  // namespace vorlane::platform
