#pragma once
// The entry that starts ZAVRI when the user logs in: the per-user Run key on
// Windows, an XDG autostart file elsewhere. One owner thread (the GUI thread's
// settings dialog); nothing is cached, every call looks at the entry itself.

#include <filesystem>
#include <string>

namespace zavri {

class Autostart {
public:
    // executable: what the entry starts. entry: the XDG autostart file
    // (unused on Windows).
    Autostart(std::filesystem::path executable, std::filesystem::path entry);

    // The XDG autostart file for a home directory:
    // $XDG_CONFIG_HOME/autostart/zavri.desktop when that variable holds an
    // absolute path, else <home>/.config/autostart/zavri.desktop.
    static std::filesystem::path default_entry(const std::filesystem::path& home);

    // Whether the entry is there and not switched off (an XDG file with
    // "Hidden=true" counts as absent, as desktops treat it).
    bool enabled() const;
    // Writes the entry for the executable (replacing one there, never through
    // a link planted at its name) or removes it. Throws std::runtime_error
    // with the text the user sees.
    void set_enabled(bool on) const;

    // The Exec value that starts path with no arguments, quoted and escaped
    // as desktop entry files want it.
    static std::string exec_value(const std::filesystem::path& path);

    const std::filesystem::path& executable() const { return executable_; }
    const std::filesystem::path& entry() const { return entry_; }

private:
    std::filesystem::path executable_;
    std::filesystem::path entry_;
};

} // namespace zavri
