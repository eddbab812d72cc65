#pragma once
// Conversions between the UTF-8 texts that records, events and windows carry
// and filesystem paths (which on Windows are not UTF-8 when built from a plain
// std::string), and those paths as Qt's text. Pure functions; any thread.

#include <QString>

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

inline QString qt_path(const std::filesystem::path& path)
{
    const std::u8string text = path.u8string();
    return QString::fromUtf8(reinterpret_cast<const char*>(text.data()), static_cast<qsizetype>(text.size()));
}

} // namespace zavri
