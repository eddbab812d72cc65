#pragma once
// Cookies from a Netscape-format cookie file (the format curl and browser
// exporters write) and the Cookie header they give a URL. Pure functions; any
// thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zavri::cli {

struct Cookie {
    std::string domain;        // without a leading "."
    bool include_subdomains = false;
    std::string path = "/";
    bool secure = false;       // only sent over https
    std::int64_t expires = 0;  // seconds since 1970; 0: a session cookie
    std::string name;
    std::string value;
};

// Seven tab-separated fields per line: domain, include-subdomains
// (TRUE/FALSE), path, secure (TRUE/FALSE), expiry, name, value. Lines starting
// with "#" are comments, except "#HttpOnly_" before a domain, which marks an
// HttpOnly cookie and is read like any other. Throws std::invalid_argument
// naming the line for a line that has too few fields.
std::vector<Cookie> parse_cookie_jar(std::string_view text);

// "name=value; ..." of the cookies a request to url carries, by domain, path,
// scheme and expiry (against now, seconds since 1970), in file order; empty
// when none applies.
std::string cookie_header_value(const std::vector<Cookie>& jar, const std::string& url, std::int64_t now);

} // namespace zavri::cli
