#pragma once
// Conversions between the UTF-8 texts that records, events and windows carry
// and filesystem paths (which on Windows are not UTF-8 when built from a plain
// std::string). Pure functions; any thread.

#include <filesystem>
#include <string>

namespace zavri {

inline std::filesystem::path utf8_path(const std::string& text)
{
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string path_utf8(const std::filesystem::path& path)
{
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

} // namespace zavri
