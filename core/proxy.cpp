/*
 * Turns pasted proxy text into one normal form and works on that form afterwards. curl_proxy trims
 * the text, cuts off the scheme, then the user name and password, checks host and port, and joins
 * the parts again; a failed check throws through unusable. proxy_display and redact_proxy_password
 * cut the finished string with split_curl, which checks nothing, so they need a result of
 * curl_proxy, not the raw text.
 */
#include "core/proxy.h"

#include "core/DownloadError.h"
#include "core/text.h"

#include <array>
#include <charconv>

namespace zavri {

namespace {

// Entries must be lower-case: curl_proxy lowers the given scheme before it compares.
constexpr std::array<std::string_view, 4> SCHEMES = {"http", "https", "socks5", "socks5h"};

// Never returns, so callers use it as a guard and go on without an else.
[[noreturn]] void unusable(const std::string& reason)
{
    throw DownloadError(ErrorKind::Setting,
                        "The proxy setting cannot be used: " + reason +
                            ". Write host:port, optionally with http://, https://, socks5:// or socks5h:// "
                            "before it and user:password@ before the host.");
}

bool is_alnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_escape_at(std::string_view s, std::size_t i)
{
    // Both digits must lie inside s: a "%4" at the very end is no escape, and its percent sign
    // gets encoded.
    return s[i] == '%' && i + 2 < s.size() && hex_digit_value(s[i + 1]) >= 0 && hex_digit_value(s[i + 2]) >= 0;
}

// libcurl percent-decodes the user name and password of a proxy URL, so every
// character that would end or split them travels encoded. An escape already
// there is taken as one, which keeps the function's result a fixed point.
std::string encode_userinfo(std::string_view s)
{
    constexpr const char* HEX = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        // "%41" is copied as it stands, while "%zz" becomes "%25zz". The jump of two and the
        // loop's own step pass the three characters.
        if (is_escape_at(s, i)) {
            out.append(s.substr(i, 3));
            i += 2;
        } else if (is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            // Unsigned first: a negative char would index outside HEX. "@" is 0x40, so its halves
            // 4 and 0 give "%40".
            const auto b = static_cast<unsigned char>(c);
            out += '%';
            out += HEX[b >> 4];
            out += HEX[b & 0xF];
        }
    }
    return out;
}

// Port text to its decimal form; unusable unless 1 to 65535.
std::string checked_port(std::string_view port)
{
    if (port.empty())
        unusable("the port after \":\" is missing");
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first character that is no digit, so the end must be compared too,
    // or "80x" would pass as 80. Returning the number's own text turns "0080" into "80".
    if (ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535)
        unusable("\"" + std::string(port) + "\" is not a port number from 1 to 65535");
    return std::to_string(value);
}

void check_host_name(std::string_view host)
{
    if (host.empty())
        unusable("it names no host");
    for (char c : host) {
        // Bytes beyond ASCII: an international name, which libcurl converts.
        if (!(is_alnum(c) || c == '-' || c == '.' || c == '_' || static_cast<unsigned char>(c) >= 0x80))
            unusable("\"" + std::string(host) + "\" is not a host name");
    }
}

// Checks which characters occur, not how the groups are arranged. For "fe80::1%25eth0" the loop
// ends at the percent sign and "25eth0" must pass as a host name, so an empty zone or a second "%"
// is refused.
void check_ipv6(std::string_view inside)
{
    if (inside.empty())
        unusable("the brackets hold no IPv6 address");
    for (std::size_t i = 0; i < inside.size(); ++i) {
        const char c = inside[i];
        if (c == '%') {
            // Zone index ("fe80::1%25eth0"); libcurl takes the rest as its name.
            check_host_name(inside.substr(i + 1));
            return;
        }
        if (!(hex_digit_value(c) >= 0 || c == ':' || c == '.'))
            unusable("\"[" + std::string(inside) + "]\" is not an IPv6 address");
    }
}

// The part after "scheme://" up to the host, and the rest, of a string curl_proxy made.
struct CurlParts {
    std::string_view scheme;
    std::string_view userinfo; // empty when none
    std::string_view hostport;
};

CurlParts split_curl(std::string_view proxy)
{
    CurlParts parts;
    const auto sep = proxy.find("://");
    std::string_view rest = proxy;
    if (sep != std::string_view::npos) {
        parts.scheme = proxy.substr(0, sep);
        rest = proxy.substr(sep + 3);
    }
    const auto at = rest.rfind('@');
    if (at != std::string_view::npos) {
        parts.userinfo = rest.substr(0, at);
        rest = rest.substr(at + 1);
    }
    parts.hostport = rest;
    return parts;
}

} // namespace

std::string curl_proxy(std::string_view text)
{
    const std::string_view t = trim_ascii_space(text);
    if (t.empty())
        return {};
    for (char c : t) {
        // Compared as unsigned, since bytes of UTF-8 text could be negative as char and would
        // count as control characters. The check covers the password too, so the message quotes
        // nothing.
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F)
            unusable("it contains a space or a control character");
    }

    std::string scheme = "http";
    std::string_view rest = t;
    if (const auto sep = t.find("://"); sep != std::string_view::npos) {
        const std::string_view given = t.substr(0, sep);
        for (char c : given) {
            // Not echoed unless it looks like a scheme: it might be a mangled password.
            if (!(is_alnum(c) || c == '+' || c == '-' || c == '.'))
                unusable("the text before \"://\" is not a scheme");
        }
        if (given.empty())
            unusable("\"://\" has no scheme before it");
        scheme = ascii_lower(given);
        bool known = false;
        for (std::string_view s : SCHEMES)
            known = known || s == scheme;
        if (!known)
            unusable("the scheme \"" + scheme + "://\" is not supported");
        rest = t.substr(sep + 3);
    }

    // The host cannot hold "@", so the last one ends the user name and
    // password, which may hold any character as pasted.
    std::string_view userinfo;
    // Kept apart from an empty userinfo, so that "@host" is refused for its missing user name
    // instead of passing as a proxy without one.
    bool has_userinfo = false;
    // "bob:p@ss@host:80" splits into "bob:p@ss" and "host:80".
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
        userinfo = rest.substr(0, at);
        rest = rest.substr(at + 1);
        has_userinfo = true;
    }
    if (!rest.empty() && rest.back() == '/')
        rest.remove_suffix(1);
    if (rest.find_first_of("/?#") != std::string_view::npos)
        unusable("a proxy address ends after its port; it has no path");

    std::string host;
    std::string port;
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string_view::npos)
            unusable("the IPv6 address has no closing \"]\"");
        check_ipv6(rest.substr(1, close - 1));
        // The brackets stay in host, so that the colon before the port remains distinct from those
        // of the address.
        host = std::string(rest.substr(0, close + 1));
        const std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':')
                unusable("only \":port\" may follow the IPv6 address");
            port = checked_port(after.substr(1));
        }
    } else {
        const auto colon = rest.find(':');
        // Two colons outside brackets could be an address with or without a port, so the text is
        // refused rather than guessed at.
        if (colon != std::string_view::npos && rest.find(':', colon + 1) != std::string_view::npos)
            unusable("an IPv6 address needs brackets, as in [::1]:1080");
        // With no colon the count is npos, and name takes all of rest.
        const std::string_view name = rest.substr(0, colon);
        check_host_name(name);
        host = std::string(name);
        if (colon != std::string_view::npos)
            port = checked_port(rest.substr(colon + 1));
    }

    std::string out = scheme + "://";
    if (has_userinfo) {
        // The first colon ends the user name; later ones belong to the password and are written as
        // "%3A". "bob:" keeps its colon with an empty password, "bob" gets none.
        const auto colon = userinfo.find(':');
        const std::string_view user = userinfo.substr(0, colon);
        if (user.empty())
            unusable("the text before \"@\" has no user name");
        out += encode_userinfo(user);
        if (colon != std::string_view::npos) {
            out += ':';
            out += encode_userinfo(userinfo.substr(colon + 1));
        }
        out += '@';
    }
    out += host;
    // A port that was not given stays out; no default is filled in.
    if (!port.empty())
        out += ':' + port;
    return out;
}

// Built from the scheme and host parts alone, so the user part is left out rather than masked. An
// empty proxy gives an empty text.
std::string proxy_display(std::string_view proxy)
{
    const CurlParts parts = split_curl(proxy);
    std::string out;
    if (!parts.scheme.empty()) {
        out.append(parts.scheme);
        out += "://";
    }
    out.append(parts.hostport);
    return out;
}

std::string redact_proxy_password(std::string message, std::string_view proxy)
{
    const CurlParts parts = split_curl(proxy);
    const auto colon = parts.userinfo.find(':');
    if (colon == std::string_view::npos)
        return message;
    const std::string_view encoded = parts.userinfo.substr(colon + 1);
    // An empty search text matches at every position, and each replacement lengthens the message,
    // so the loop below would never end.
    if (encoded.empty())
        return message;
    // A message may hold either form: for the password "p@ss" these are "p%40ss" and "p@ss".
    // Without escapes both are the same text.
    for (const std::string& secret : {std::string(encoded), percent_decode_bytes(encoded)}) {
        // The search goes on behind the three stars just written; otherwise a password of "*"
        // would be found in its own replacement again and again.
        for (auto pos = message.find(secret); pos != std::string::npos; pos = message.find(secret, pos + 3))
            message.replace(pos, secret.size(), "***");
    }
    return message;
}

} // namespace zavri
