#include "core/config.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace zavri {

AppPaths AppPaths::for_home(const std::filesystem::path& home)
{
    AppPaths p;
    p.APP_DIR = home / ".zavri";
    p.DB_PATH = p.APP_DIR / "zavri.db";
    p.PARTS_DIR = p.APP_DIR / "parts";
    p.SETTINGS_PATH = p.APP_DIR / "settings.json";
    p.LOCK_PATH = p.APP_DIR / "zavri.lock";
    return p;
}

std::filesystem::path home_directory()
{
#ifdef _WIN32
    if (const wchar_t* profile = _wgetenv(L"USERPROFILE"); profile && *profile)
        return std::filesystem::path(profile);
    const wchar_t* drive = _wgetenv(L"HOMEDRIVE");
    const wchar_t* path = _wgetenv(L"HOMEPATH");
    if (drive && path && *path)
        return std::filesystem::path(std::wstring(drive) + path);
#else
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::filesystem::path(home);
#endif
    throw std::runtime_error("Cannot determine the home directory");
}

AppPaths default_app_paths()
{
    return AppPaths::for_home(home_directory());
}

AppPaths prepare_app_paths(const std::filesystem::path& home)
{
    AppPaths p = AppPaths::for_home(home);
    for (const auto& dir : {p.APP_DIR, p.PARTS_DIR}) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec)
            throw std::system_error(ec, dir.string());
        // create_directories reports success for an existing non-directory on some
        // library versions; a file in the way must fail start-up.
        if (!std::filesystem::is_directory(dir, ec))
            throw std::system_error(std::make_error_code(std::errc::not_a_directory), dir.string());
        // Where the mode cannot be changed (a folder of another owner, a file
        // system without modes) the data stays usable: start-up goes on.
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace, ec);
    }
    return p;
}

} // namespace zavri
