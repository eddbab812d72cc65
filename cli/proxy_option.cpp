/*
 * Swaps a known leading phrase for the option's name and returns every other message untouched.
 */
#include "cli/proxy_option.h"

#include <cstring>

namespace zavri::cli {

std::string name_proxy_option(std::string message)
{
    for (const char* said : {"The proxy setting", "Proxy setting"})
        if (message.starts_with(said))
            return "-x/--proxy" + message.substr(std::strlen(said));
    return message;
}

} // namespace zavri::cli
