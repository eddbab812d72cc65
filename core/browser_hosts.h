#pragma once
// The native host's registration with the browsers: where each browser looks
// for a host manifest in the user's own folders and in the system's, what the
// manifest says, and writing, checking and removing it. GUI or main thread;
// plain file work.

#include <filesystem>
#include <string>
#include <vector>

namespace zavri {

// The host's name, as the extension asks for it and as its manifest is named.
inline constexpr const char* NATIVE_HOST_NAME = "com.quelvane.zavri";
// The extension's id in Chromium-family browsers, fixed by the public key in
// its manifest, and its id in Firefox.
inline constexpr const char* CHROMIUM_EXTENSION_ID = "ebibociamiojlbimeobhkjocagakbafm";
inline constexpr const char* FIREFOX_EXTENSION_ID = "zavri@quelvane.example";

struct BrowserHostTarget {
    std::string browser;            // as the user knows it: "Google Chrome"
    std::filesystem::path manifest; // the manifest file
    bool firefox = false;           // Firefox's form: allowed_extensions
    std::string registry_key;       // Windows: the HKCU key naming the manifest; else empty
};

// Chromium, Google Chrome, Microsoft Edge, Brave and Mozilla Firefox, with
// the per-user manifest paths of this platform under home.
std::vector<BrowserHostTarget> browser_host_targets(const std::filesystem::path& home);

// The same browsers, in the same order, with the folders that every user's
// browser reads on Linux: the Chromium family's under sysconf_dir (/etc), and
// Firefox's under lib_dir (/usr/lib). A package installs these. Empty on
// other systems, where no package of ours installs system-wide manifests.
std::vector<BrowserHostTarget> system_browser_host_targets(const std::filesystem::path& sysconf_dir,
                                                           const std::filesystem::path& lib_dir);

// The manifest's JSON text for host_exe (an absolute path).
std::string browser_host_manifest(const BrowserHostTarget& target, const std::filesystem::path& host_exe);

struct BrowserHostChange {
    std::string browser;
    std::filesystem::path manifest;
    std::string error; // empty: done
};

// Writes every target's manifest (and, on Windows, its registry value). The
// file is written beside its place and renamed over it, so a link planted
// there is replaced, never followed.
std::vector<BrowserHostChange> install_browser_host(const std::filesystem::path& home,
                                                    const std::filesystem::path& host_exe);
// The same for any list of targets (the system's, say).
std::vector<BrowserHostChange> install_browser_host(const std::vector<BrowserHostTarget>& targets,
                                                    const std::filesystem::path& host_exe);

// Removes every target's manifest (and registry value); one that is not there
// is no error.
std::vector<BrowserHostChange> uninstall_browser_host(const std::filesystem::path& home);

// Whether the target's manifest is a regular file naming this host.
bool browser_host_installed(const BrowserHostTarget& target);

} // namespace zavri
