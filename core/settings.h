#pragma once
// The settings file: defaults, load and save. GUI thread only (the settings dialog).

#include "core/config.h"

#include <filesystem>
#include <optional>
#include <string_view>
#include <nlohmann/json.hpp>

namespace zavri {

using Settings = nlohmann::ordered_json;

// The preferences and their defaults, in file order: the nine of the first
// version, then the later ones.
const Settings& DEFAULTS();

// A file nested deeper than this is broken. It bounds every recursion over a
// settings value: loading never builds a deeper one, writing refuses one.
inline constexpr int MAX_SETTINGS_DEPTH = 64;

// A number kept exactly as the file wrote it, because its value's usual form
// would differ (1e400, integers beyond 64 bits, 1.50, -0); written back as is.
Settings raw_settings_number(std::string_view text);
bool is_raw_settings_number(const Settings& value);
// A number's value, raw ones included (the nearest double, or plus or minus
// the largest double beyond its range); nothing for any other value.
std::optional<double> settings_number(const Settings& value);

// Defaults merged with the file's object; any problem yields the defaults.
// Numbers come back exactly as written (raw where needed).
Settings load_settings(const std::filesystem::path& path = default_app_paths().SETTINGS_PATH);

// Writes the map in the file format; throws std::system_error on failure.
void save_settings(const Settings& settings,
                   const std::filesystem::path& path = default_app_paths().SETTINGS_PATH);

// The exact text save_settings writes.
std::string settings_text(const Settings& settings);

} // namespace zavri
