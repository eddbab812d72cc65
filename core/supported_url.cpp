#include "core/supported_url.h"

#include "core/text.h"

namespace zavri {

namespace {

bool starts_with_ci(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && ascii_lower(text.substr(0, prefix.size())) == prefix;
}

} // namespace

bool is_supported_url(std::string_view url)
{
    return starts_with_ci(url, "http://") || starts_with_ci(url, "https://");
}

} // namespace zavri
