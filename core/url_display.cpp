#include "core/url_display.h"

namespace zavri {

std::string url_for_display(std::string_view url)
{
    const auto sep = url.find("://");
    if (sep == std::string_view::npos)
        return std::string(url);
    const std::size_t start = sep + 3;
    const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
    const std::string_view authority = url.substr(start, end - start);
    // The host follows the last "@": a password may itself hold an unencoded "@".
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos)
        return std::string(url);
    const auto colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos)
        return std::string(url);
    std::string out(url.substr(0, start + colon + 1));
    out += "***";
    out.append(url.substr(start + at));
    return out;
}

} // namespace zavri
