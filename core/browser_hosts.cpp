/*
 * Builds the list of places where browsers look for a native messaging manifest, and writes,
 * removes or checks the manifest at each. The target lists come from the platform's own table of
 * folders, and the other functions take a target's path, its Firefox flag and its registry key
 * from there, so a browser is added in the tables alone. Installing and uninstalling go through
 * the targets one by one and report a result for each, with an empty error for success. On Windows
 * a registry value must name the manifest as well, and it is handled after the file.
 */
#include "core/browser_hosts.h"

#include "core/replace_file.h"

#include <nlohmann/json.hpp>

#include <QString>

#include <fstream>
#include <sstream>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

namespace zavri {

namespace {

// The path as UTF-8 bytes, which JSON text needs whatever encoding the platform uses for paths.
// u8string yields char8_t, so the bytes are copied over into a plain std::string.
std::string utf8(const std::filesystem::path& p)
{
    const std::u8string u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
}

#ifdef _WIN32
std::wstring wide(const std::string& text)
{
    return QString::fromStdString(text).toStdWString();
}

// The registry value that tells a browser where its manifest lies.
std::string set_registry_value(const std::string& key, const std::filesystem::path& manifest)
{
    const std::wstring value = manifest.wstring();
    // The null value name sets the key's default value. The size counts bytes and includes the
    // terminator: a path of 30 characters gives (30 + 1) * 2 = 62 with Windows' two-byte wchar_t.
    const LSTATUS rc = RegSetKeyValueW(HKEY_CURRENT_USER, wide(key).c_str(), nullptr, REG_SZ, value.c_str(),
                                       static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    return rc == ERROR_SUCCESS ? std::string() : "registry: error " + std::to_string(rc);
}

// A key that is already gone counts as removed, so uninstalling twice gives no error.
// RegDeleteKeyW refuses a key that still has subkeys, and that comes back as an error text.
std::string delete_registry_key(const std::string& key)
{
    const LSTATUS rc = RegDeleteKeyW(HKEY_CURRENT_USER, wide(key).c_str());
    return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND ? std::string() : "registry: error " + std::to_string(rc);
}
#endif

#if !defined(_WIN32) && !defined(__APPLE__)
// Each browser's folders on Linux: the user's under the home folder, the
// system's under /etc (Chromium family) or /usr/lib (Firefox).
struct LinuxBrowser {
    const char* browser;
    const char* user_folder;
    // Relative to a base that depends on the firefox flag: with sysconf_dir /etc, Chromium's
    // becomes /etc/chromium/native-messaging-hosts, and with lib_dir /usr/lib, Firefox's becomes
    // /usr/lib/mozilla/native-messaging-hosts.
    const char* system_folder;
    bool firefox;
};
constexpr LinuxBrowser LINUX_BROWSERS[] = {
    {"Chromium", ".config/chromium/NativeMessagingHosts", "chromium/native-messaging-hosts", false},
    {"Google Chrome", ".config/google-chrome/NativeMessagingHosts", "opt/chrome/native-messaging-hosts", false},
    {"Microsoft Edge", ".config/microsoft-edge/NativeMessagingHosts", "opt/edge/native-messaging-hosts", false},
    {"Brave", ".config/BraveSoftware/Brave-Browser/NativeMessagingHosts", "opt/brave/native-messaging-hosts", false},
    {"Mozilla Firefox", ".mozilla/native-messaging-hosts", "mozilla/native-messaging-hosts", true},
};
#endif

} // namespace

std::vector<BrowserHostTarget> browser_host_targets(const std::filesystem::path& home)
{
    const std::string file = std::string(NATIVE_HOST_NAME) + ".json";
#if defined(_WIN32)
    // Windows browsers find the manifest through the registry; the files lie
    // in ZAVRI's own folder, one per browser.
    const std::filesystem::path base = home / "AppData" / "Local" / "ZAVRI" / "NativeMessagingHosts";
    const std::string host = std::string("\\NativeMessagingHosts\\") + NATIVE_HOST_NAME;
    return {
        {"Chromium", base / "chromium" / file, false, "Software\\Chromium" + host},
        {"Google Chrome", base / "chrome" / file, false, "Software\\Google\\Chrome" + host},
        {"Microsoft Edge", base / "edge" / file, false, "Software\\Microsoft\\Edge" + host},
        {"Brave", base / "brave" / file, false, "Software\\BraveSoftware\\Brave-Browser" + host},
        {"Mozilla Firefox", base / "firefox" / file, true, "Software\\Mozilla\\NativeMessagingHosts\\"
                                                               + std::string(NATIVE_HOST_NAME)},
    };
#elif defined(__APPLE__)
    const std::filesystem::path support = home / "Library" / "Application Support";
    return {
        {"Chromium", support / "Chromium" / "NativeMessagingHosts" / file, false, {}},
        {"Google Chrome", support / "Google" / "Chrome" / "NativeMessagingHosts" / file, false, {}},
        {"Microsoft Edge", support / "Microsoft Edge" / "NativeMessagingHosts" / file, false, {}},
        {"Brave", support / "BraveSoftware" / "Brave-Browser" / "NativeMessagingHosts" / file, false, {}},
        {"Mozilla Firefox", support / "Mozilla" / "NativeMessagingHosts" / file, true, {}},
    };
#else
    std::vector<BrowserHostTarget> targets;
    for (const LinuxBrowser& b : LINUX_BROWSERS)
        targets.push_back({b.browser, home / b.user_folder / file, b.firefox, {}});
    return targets;
#endif
}

std::vector<BrowserHostTarget> system_browser_host_targets([[maybe_unused]] const std::filesystem::path& sysconf_dir,
                                                           [[maybe_unused]] const std::filesystem::path& lib_dir)
{
#if defined(_WIN32) || defined(__APPLE__)
    return {};
#else
    const std::string file = std::string(NATIVE_HOST_NAME) + ".json";
    std::vector<BrowserHostTarget> targets;
    for (const LinuxBrowser& b : LINUX_BROWSERS)
        targets.push_back({b.browser, (b.firefox ? lib_dir : sysconf_dir) / b.system_folder / file, b.firefox, {}});
    return targets;
#endif
}

std::string browser_host_manifest(const BrowserHostTarget& target, const std::filesystem::path& host_exe)
{
    // ordered_json keeps the keys in the order they are set here; plain json would sort them by
    // name.
    nlohmann::ordered_json m;
    m["name"] = NATIVE_HOST_NAME;
    m["description"] = "ZAVRI download hand-off";
    m["path"] = utf8(host_exe);
    m["type"] = "stdio";
    // The two families name the permitted extensions under different keys and in different forms:
    // Firefox takes the bare id, Chromium an origin with the scheme in front and a closing slash.
    // The braces around the single value make it a JSON array.
    if (target.firefox)
        m["allowed_extensions"] = {FIREFOX_EXTENSION_ID};
    else
        m["allowed_origins"] = {std::string("chrome-extension://") + CHROMIUM_EXTENSION_ID + "/"};
    return m.dump(2) + "\n";
}

std::vector<BrowserHostChange> install_browser_host(const std::filesystem::path& home,
                                                    const std::filesystem::path& host_exe)
{
    return install_browser_host(browser_host_targets(home), host_exe);
}

// One result for each target, in the same order. A target that fails keeps its error text and the
// loop goes on, so one unwritable folder does not stop the other browsers from being served.
std::vector<BrowserHostChange> install_browser_host(const std::vector<BrowserHostTarget>& targets,
                                                    const std::filesystem::path& host_exe)
{
    std::vector<BrowserHostChange> changes;
    for (const BrowserHostTarget& t : targets) {
        BrowserHostChange c{t.browser, t.manifest,
                            replace_file_contents(t.manifest, browser_host_manifest(t, host_exe))};
#ifdef _WIN32
        // Only after the file is in place, so that a failed write does not point the browser at a
        // manifest that was not written.
        if (c.error.empty())
            c.error = set_registry_value(t.registry_key, t.manifest);
#endif
        changes.push_back(std::move(c));
    }
    return changes;
}

std::vector<BrowserHostChange> uninstall_browser_host(const std::filesystem::path& home)
{
    std::vector<BrowserHostChange> changes;
    for (const BrowserHostTarget& t : browser_host_targets(home)) {
        BrowserHostChange c{t.browser, t.manifest, {}};
        std::error_code ec;
        // With an error_code, remove reports a missing file as false and leaves ec clear; ec is
        // set only when something is there and cannot be removed, or cannot be reached.
        std::filesystem::remove(t.manifest, ec);
        if (ec)
            c.error = ec.message();
#ifdef _WIN32
        // The key goes only once the file is gone. If deleting the key fails, a second run finds
        // no file, which is no error, and tries the key again.
        if (c.error.empty())
            c.error = delete_registry_key(t.registry_key);
#endif
        changes.push_back(std::move(c));
    }
    return changes;
}

bool browser_host_installed(const BrowserHostTarget& target)
{
    std::error_code ec;
    // symlink_status does not follow a link, so a link at the manifest's place counts as not
    // installed, even one that leads to a valid manifest. A missing file is no regular file
    // either.
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(target.manifest, ec)))
        return false;
    std::ifstream in(target.manifest, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // The false turns exceptions off: broken or empty text gives a discarded value, which the
    // is_object test below refuses. That test must come first, because value() throws on anything
    // but an object.
    const auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
    if (!parsed.is_object() || parsed.value("name", std::string()) != NATIVE_HOST_NAME)
        return false;
    const std::string path = parsed.value("path", std::string());
    // The program named must still exist, so a manifest left behind after the host was moved or
    // deleted counts as not installed. The bytes go through u8string because the manifest holds
    // the path in UTF-8.
    return !path.empty() && std::filesystem::exists(std::filesystem::path(std::u8string(path.begin(), path.end())), ec);
}

} // namespace zavri
