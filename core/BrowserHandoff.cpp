#include "core/BrowserHandoff.h"

#include "core/HostConnectionLimiter.h"
#include "core/network.h"
#include "core/supported_url.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace zavri {

namespace {

std::string text_field(const nlohmann::ordered_json& message, const char* key)
{
    const auto it = message.find(key);
    if (it == message.end() || it->is_null())
        return {};
    if (!it->is_string())
        throw std::invalid_argument(std::string("field \"") + key + "\" is not a string");
    return it->get<std::string>();
}

// A non-negative count; a negative, fractional or missing one is 0.
std::int64_t count_field(const nlohmann::ordered_json& message, const char* key)
{
    const auto it = message.find(key);
    if (it == message.end() || it->is_null())
        return 0;
    if (!it->is_number())
        throw std::invalid_argument(std::string("field \"") + key + "\" is not a number");
    if (it->is_number_unsigned())
        return static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), INT64_MAX));
    if (it->is_number_integer())
        return std::max<std::int64_t>(it->get<std::int64_t>(), 0);
    const double d = it->get<double>();
    return d > 0 && d < 9e18 ? static_cast<std::int64_t>(d) : 0;
}

bool has_line_break(const std::string& value)
{
    return value.find_first_of("\r\n") != std::string::npos;
}

} // namespace

BrowserHandoff BrowserHandoff::from_message(const nlohmann::ordered_json& message)
{
    BrowserHandoff h;
    const std::string url = text_field(message, "url");
    const std::string final_url = text_field(message, "final_url");
    // The final URL is where the browser's own request ended up after its
    // redirects; the cookies the extension sends are the ones for it.
    if (is_supported_url(final_url))
        h.url = final_url;
    else if (is_supported_url(url))
        h.url = url;
    else
        throw std::invalid_argument("not an http or https URL");
    if (has_line_break(h.url))
        throw std::invalid_argument("not an http or https URL");

    h.referrer = text_field(message, "referrer");
    if (!is_supported_url(h.referrer))
        h.referrer.clear();
    h.cookies = text_field(message, "cookies");
    h.user_agent = text_field(message, "user_agent");
    // The browser may send a whole path; only its last component is a name.
    // The browser's name comes from the server too: made safe like its own.
    if (const auto name = url_file_name_rule(text_field(message, "filename")))
        h.filename = shortened_name(safe_server_name(*name));

    h.size = count_field(message, "size");
    h.min_bytes = count_field(message, "min_bytes");
    h.expires_at_ms = count_field(message, "expires_at_ms");
    h.id = text_field(message, "id");
    h.method = text_field(message, "method");
    return h;
}

bool BrowserHandoff::repeatable() const
{
    // Only a plain GET can be asked again; the browser's request body (a
    // form's POST) is not handed over.
    return method.empty() || method == "GET" || method == "get";
}

std::string BrowserHandoff::credentials_origin() const
{
    return HostConnectionLimiter::origin_of(url);
}

std::vector<std::string> BrowserHandoff::header_lines() const
{
    std::vector<std::string> lines;
    const auto add = [&](const char* name, const std::string& value) {
        if (!value.empty() && !has_line_break(value))
            lines.push_back(std::string(name) + ": " + value);
    };
    add("Cookie", cookies);
    add("Referer", referrer);
    add("User-Agent", user_agent);
    return lines;
}

} // namespace zavri
