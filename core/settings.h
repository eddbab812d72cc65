#pragma once
// The settings file: defaults, load and save. GUI thread only (the settings dialog).

#include "core/config.h"

#include <filesystem>
#include <nlohmann/json.hpp>

namespace zavri {

using Settings = nlohmann::ordered_json;

// The nine preferences and their defaults, in file order.
const Settings& DEFAULTS();

// Defaults merged with the file's object; any problem yields the defaults.
Settings load_settings(const std::filesystem::path& path = default_app_paths().SETTINGS_PATH);

// Writes the map in the file format; throws std::system_error on failure.
void save_settings(const Settings& settings,
                   const std::filesystem::path& path = default_app_paths().SETTINGS_PATH);

// The exact text save_settings writes.
std::string settings_text(const Settings& settings);

} // namespace zavri
