#include "cli/cookie_jar.h"

#include "cli/text_lines.h"
#include "core/text.h"

#include <QString>
#include <QUrl>

#include <charconv>
#include <stdexcept>

namespace zavri::cli {

namespace {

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
        if (line.starts_with(http_only))
            line.remove_prefix(http_only.size());
        else if (line.empty() || line.front() == '#' || line.find_first_not_of(" \t") == std::string_view::npos)
            return;
        const auto f = split_tabs(line);
        if (f.size() < 7)
            throw std::invalid_argument("line " + std::to_string(number) +
                                        " has not the seven tab-separated fields of a cookie");
        Cookie c;
        std::string_view domain = f[0];
        if (domain.starts_with('.'))
            domain.remove_prefix(1);
        c.domain = ascii_lower(domain);
        c.include_subdomains = f[1] == "TRUE";
        c.path = f[2].empty() ? "/" : std::string(f[2]);
        c.secure = f[3] == "TRUE";
        std::int64_t expires = 0;
        std::from_chars(f[4].data(), f[4].data() + f[4].size(), expires);
        c.expires = expires;
        c.name = std::string(f[5]);
        c.value = std::string(f[6]);
        out.push_back(std::move(c));
    });
    return out;
}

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

} // namespace zavri::cli
