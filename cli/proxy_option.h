#pragma once
// -x's own name in the proxy rule's messages, which speak of the window's
// proxy setting. Pure function; any thread.

#include <string>

namespace zavri::cli {

// message with a leading "The proxy setting" or "Proxy setting" (curl_proxy's
// and the HTTP client's words) as "-x/--proxy"; any other message as it is.
std::string name_proxy_option(std::string message);

} // namespace zavri::cli
