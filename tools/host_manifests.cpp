// Writes the browser host's system-wide manifests, as a package installs
// them; run by `cmake --install` (and so by the package build), never
// installed itself.
//   host_manifests SYSCONFDIR LIBDIR HOST_EXE   writes them, one line each
//   host_manifests --list SYSCONFDIR LIBDIR     names them, one a line
// HOST_EXE is the host's path as installed (what the manifests name); the two
// folders may lie in a staging root.
#include "core/browser_hosts.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string utf8(const std::filesystem::path& p)
{
    const std::u8string u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
}

std::filesystem::path from_utf8(const char* text)
{
    const std::string s(text);
    return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

} // namespace

int main(int argc, char** argv)
{
    const bool list = argc == 4 && std::strcmp(argv[1], "--list") == 0;
    if (!list && argc != 4) {
        std::fputs("usage: host_manifests SYSCONFDIR LIBDIR HOST_EXE | --list SYSCONFDIR LIBDIR\n", stderr);
        return 2;
    }
    const int first = list ? 2 : 1;
    const auto targets = zavri::system_browser_host_targets(from_utf8(argv[first]), from_utf8(argv[first + 1]));
    if (list) {
        for (const auto& t : targets)
            std::printf("%s\n", utf8(t.manifest).c_str());
        return 0;
    }
    int rc = 0;
    for (const auto& change : zavri::install_browser_host(targets, from_utf8(argv[3]))) {
        if (change.error.empty()) {
            std::printf("%s: %s\n", change.browser.c_str(), utf8(change.manifest).c_str());
        } else {
            std::fprintf(stderr, "%s: %s: %s\n", change.browser.c_str(), utf8(change.manifest).c_str(),
                         change.error.c_str());
            rc = 1;
        }
    }
    return rc;
}
