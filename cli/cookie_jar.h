#pragma once
// Cookies from a Netscape-format cookie file (the format curl and browser
// exporters write), the Cookie header they give a URL, the cookie a
// Set-Cookie header sets and the file that holds them again. Pure functions;
// any thread.

#include <cstdint>
#include <optional>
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
    bool http_only = false;    // written back with the "#HttpOnly_" mark
    bool operator==(const Cookie&) const = default;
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

// The cookie a Set-Cookie value sets for an answer from url, at now (seconds
// since 1970): Domain (only one that url's host lies in, else nothing),
// Path (default: the URL's folder), Max-Age before Expires, Secure,
// HttpOnly. A cookie whose expiry is past is returned with it, so that it
// replaces (deletes) the one it names. Nothing for a value without a name.
std::optional<Cookie> parse_set_cookie(std::string_view value, const std::string& url, std::int64_t now);

// The jar with cookie put in: it replaces the one of the same domain, path
// and name; one already expired at now only removes that one.
void put_cookie(std::vector<Cookie>& jar, Cookie cookie, std::int64_t now);

// The cookies in the Netscape format parse_cookie_jar reads, those expired
// at now left out.
std::string format_cookie_jar(const std::vector<Cookie>& jar, std::int64_t now);

} // namespace zavri::cli
