/*
 * Reads and writes cookies in the Netscape file format, picks those that fit a request and takes
 * in new ones from Set-Cookie headers. The caller owns the jar, a plain vector, and passes the
 * current time in seconds since the epoch. A header's cookie goes through parse_set_cookie() and
 * then put_cookie(), which replaces or deletes the old one. Throughout, expires 0 marks a session
 * cookie without an end, and a cookie whose expires equals now has already expired.
 */
#include "cli/cookie_jar.h"

#include "cli/text_lines.h"
#include "core/text.h"

#include <QDateTime>
#include <QString>
#include <QUrl>

#include <algorithm>
#include <limits>

#include <charconv>
#include <stdexcept>

namespace zavri::cli {

namespace {

// Keeps empty fields, so "a", two tabs and "b" give three fields, and an empty line gives one. The
// views point into the caller's text and must not outlive it.
std::vector<std::string_view> split_tabs(std::string_view line)
{
    std::vector<std::string_view> out;
    for (;;) {
        const auto tab = line.find('\t');
        out.push_back(line.substr(0, tab));
        if (tab == std::string_view::npos)
            return out;
        line.remove_prefix(tab + 1);
    }
}

// Expects both names in lower case and the domain without a leading dot. The dot test keeps to
// whole labels: for "example.com", the host "a.example.com" has '.' at index 13 - 11 - 1 = 1 and
// matches, while "badexample.com" has 'd' at index 2 and does not.
bool domain_matches(const Cookie& c, const std::string& host)
{
    if (host == c.domain)
        return true;
    return c.include_subdomains && host.size() > c.domain.size() && host.ends_with(c.domain) &&
           host[host.size() - c.domain.size() - 1] == '.';
}

// A cookie path covers itself and what lies below it as a path segment:
// "/docs" covers "/docs", "/docs/" and "/docs/a", not "/docsx".
bool path_matches(const std::string& cookie_path, const std::string& request_path)
{
    if (!request_path.starts_with(cookie_path))
        return false;
    return request_path.size() == cookie_path.size() || cookie_path.ends_with('/') ||
           request_path[cookie_path.size()] == '/';
}

} // namespace

std::vector<Cookie> parse_cookie_jar(std::string_view text)
{
    std::vector<Cookie> out;
    for_each_line(text, [&](std::string_view line, int number) {
        constexpr std::string_view http_only = "#HttpOnly_";
        // Must be tested before the comment rule, because the marker itself starts with '#' and
        // such cookies would be skipped as comments.
        const bool marked = line.starts_with(http_only);
        if (marked)
            line.remove_prefix(http_only.size());
        else if (line.empty() || line.front() == '#' || line.find_first_not_of(" \t") == std::string_view::npos)
            return;
        const auto f = split_tabs(line);
        if (f.size() < 7)
            throw std::invalid_argument("line " + std::to_string(number) +
                                        " has not the seven tab-separated fields of a cookie");
        Cookie c;
        // The leading dot is dropped because domain_matches() compares bare names; whether
        // subdomains count comes from the second field alone.
        std::string_view domain = f[0];
        if (domain.starts_with('.'))
            domain.remove_prefix(1);
        c.domain = ascii_lower(domain);
        c.include_subdomains = f[1] == "TRUE";
        c.path = f[2].empty() ? "/" : std::string(f[2]);
        c.secure = f[3] == "TRUE";
        std::int64_t expires = 0;
        // On text that is not a number, or one too large, from_chars leaves the value at 0, and
        // the cookie becomes a session cookie.
        std::from_chars(f[4].data(), f[4].data() + f[4].size(), expires);
        c.expires = expires;
        c.name = std::string(f[5]);
        c.value = std::string(f[6]);
        c.http_only = marked;
        out.push_back(std::move(c));
    });
    return out;
}

// Joins the matching cookies in jar order as "a=1; b=2"; an empty result means that none applies.
std::string cookie_header_value(const std::vector<Cookie>& jar, const std::string& url, std::int64_t now)
{
    const QUrl parsed(QString::fromStdString(url));
    const std::string scheme = parsed.scheme().toLower().toStdString();
    const std::string host = parsed.host().toLower().toStdString();
    std::string path = parsed.path(QUrl::FullyEncoded).toStdString();
    if (path.empty())
        path = "/";
    std::string out;
    for (const Cookie& c : jar) {
        if (c.expires != 0 && c.expires <= now)
            continue;
        if ((c.secure && scheme != "https") || !domain_matches(c, host) || !path_matches(c.path, path))
            continue;
        if (!out.empty())
            out += "; ";
        out += c.name + "=" + c.value;
    }
    return out;
}

// Returns nothing when the cookie must be refused as a whole; an unknown or malformed attribute is
// merely passed over. When an attribute is repeated, the last usable one counts.
std::optional<Cookie> parse_set_cookie(std::string_view value, const std::string& url, std::int64_t now)
{
    const QUrl parsed(QString::fromStdString(url));
    const std::string host = parsed.host().toLower().toStdString();
    if (host.empty())
        return std::nullopt;
    const auto semi = value.find(';');
    const std::string_view pair = value.substr(0, semi);
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos)
        return std::nullopt;
    Cookie c;
    c.name = std::string(trim_ascii_space(pair.substr(0, eq)));
    c.value = std::string(trim_ascii_space(pair.substr(eq + 1)));
    // The jar file separates fields by tabs and cookies by line breaks and has no escaping, so a
    // name or value holding one would break its line.
    if (c.name.empty() || c.name.find_first_of("\t\r\n") != std::string::npos ||
        c.value.find_first_of("\t\r\n") != std::string::npos)
        return std::nullopt;
    // Without a Domain attribute the cookie stays with this exact host, as include_subdomains
    // keeps its default unless Domain is given.
    c.domain = host;
    // The default path: the request's folder, as a browser keeps it.
    const std::string path = parsed.path(QUrl::FullyEncoded).toStdString();
    const auto last = path.rfind('/');
    // "/docs/a" gives "/docs"; "/a" and an empty path both give "/".
    c.path = last == std::string::npos || last == 0 ? "/" : path.substr(0, last);
    std::optional<std::int64_t> max_age;
    std::optional<std::int64_t> expires;
    std::string_view rest = semi == std::string_view::npos ? std::string_view() : value.substr(semi + 1);
    while (!rest.empty()) {
        const auto next = rest.find(';');
        const std::string_view attr = trim_ascii_space(rest.substr(0, next));
        rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
        const auto aeq = attr.find('=');
        const std::string name = ascii_lower(trim_ascii_space(attr.substr(0, aeq)));
        const std::string_view v = aeq == std::string_view::npos ? std::string_view() : trim_ascii_space(attr.substr(aeq + 1));
        if (name == "domain" && !v.empty()) {
            std::string domain = ascii_lower(v.starts_with('.') ? v.substr(1) : v);
            Cookie probe;
            probe.domain = domain;
            probe.include_subdomains = true;
            // A server sets cookies for its own domain and those above it only.
            if (!domain_matches(probe, host))
                return std::nullopt;
            c.domain = std::move(domain);
            c.include_subdomains = true;
        } else if (name == "path" && v.starts_with('/')) {
            c.path = std::string(v);
        } else if (name == "secure") {
            c.secure = true;
        } else if (name == "httponly") {
            c.http_only = true;
        } else if (name == "max-age") {
            std::int64_t seconds = 0;
            const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
            // The number must fill the whole attribute; "60s" is ignored and leaves any Expires in
            // force.
            if (ec == std::errc() && end == v.data() + v.size())
                max_age = seconds;
        } else if (name == "expires") {
            // RFC 1123 dates, and the older "Wed, 21-Oct-2015 07:28:00 GMT".
            QString text = QString::fromUtf8(v.data(), static_cast<qsizetype>(v.size()));
            text.replace(QLatin1Char('-'), QLatin1Char(' '));
            // HTTP dates are in GMT, which Qt reads only as an offset.
            if (text.endsWith(QLatin1String(" GMT")) || text.endsWith(QLatin1String(" UTC")))
                text = text.chopped(4) + QLatin1String(" +0000");
            const QDateTime when = QDateTime::fromString(text, Qt::RFC2822Date);
            if (when.isValid())
                expires = when.toSecsSinceEpoch();
        }
    }
    // Max-Age wins over Expires whatever their order in the header. With now at 1000, Max-Age=60
    // gives 1060. Zero or less becomes 1, a moment long past, because 0 would mean a session
    // cookie. A sum that would overflow becomes 0, so the cookie has no end date.
    if (max_age)
        c.expires = *max_age <= 0 ? 1 : (*max_age > std::numeric_limits<std::int64_t>::max() - now ? 0 : now + *max_age);
    else if (expires)
        c.expires = std::max<std::int64_t>(*expires, 1);
    return c;
}

// Domain, path and name together identify a cookie, so at most one with the new cookie's identity
// remains. The old one goes even if the new one has expired, which is how a server deletes a
// cookie. The erase compares against the new cookie and so must come before the move.
void put_cookie(std::vector<Cookie>& jar, Cookie cookie, std::int64_t now)
{
    std::erase_if(jar, [&](const Cookie& c) {
        return c.domain == cookie.domain && c.path == cookie.path && c.name == cookie.name;
    });
    if (cookie.expires == 0 || cookie.expires > now)
        jar.push_back(std::move(cookie));
}

// Writes what parse_cookie_jar() reads back: the dot before the domain is stripped there, and the
// heading lines are skipped as comments. Session cookies are kept with expires 0, while expired
// ones are left out.
std::string format_cookie_jar(const std::vector<Cookie>& jar, std::int64_t now)
{
    std::string out = "# Netscape HTTP Cookie File\n# Written by zavri-get; the servers' cookies of the last run.\n\n";
    for (const Cookie& c : jar) {
        if (c.expires != 0 && c.expires <= now)
            continue;
        if (c.http_only)
            out += "#HttpOnly_";
        out += (c.include_subdomains ? "." : "") + c.domain + "\t" + (c.include_subdomains ? "TRUE" : "FALSE") + "\t" +
               c.path + "\t" + (c.secure ? "TRUE" : "FALSE") + "\t" + std::to_string(c.expires) + "\t" + c.name +
               "\t" + c.value + "\n";
    }
    return out;
}

} // namespace zavri::cli
