/*
 * Masks a trace line in three layers. Header lines first lose the secret part of their value
 * according to the header's name, then every URL in the remaining text has its password starred,
 * and last the password of the configured proxy is removed wherever redact_proxy_password finds
 * it. The later layers work on the output of the earlier ones.
 */
#include "cli/verbose_trace.h"

#include "core/proxy.h"
#include "core/text.h"
#include "core/url_display.h"

#include <exception>

namespace zavri::cli {

namespace {

constexpr std::string_view MASK = "***";

// "a=1; b=2" as "a=***; b=***".
std::string mask_cookie_values(std::string_view value)
{
    // Splits at ";" and then at the first "=", so "a=b=c" becomes "a=***". A piece without "=" is
    // kept as it is, and the space after ";" travels with the next name.
    std::string out;
    while (!value.empty()) {
        const auto semi = value.find(';');
        const std::string_view pair = value.substr(0, semi);
        const auto eq = pair.find('=');
        out.append(pair.substr(0, eq == std::string_view::npos ? pair.size() : eq));
        if (eq != std::string_view::npos)
            out.append("=").append(MASK);
        if (semi == std::string_view::npos)
            break;
        out.append(";");
        value.remove_prefix(semi + 1);
    }
    return out;
}

std::string masked_header(std::string_view line)
{
    const auto colon = line.find(':');
    // A request line such as "GET /f HTTP/1.1" has no colon and passes through.
    if (colon == std::string_view::npos)
        return std::string(line);
    // Header names ignore case, so the comparison uses a lowered copy while head keeps the
    // spelling that was sent.
    const std::string name = ascii_lower(trim_ascii_space(line.substr(0, colon)));
    const std::string_view value = trim_ascii_space(line.substr(colon + 1));
    const std::string head(line.substr(0, colon + 1));
    if (name == "authorization" || name == "proxy-authorization") {
        // "Basic abc" becomes "Basic ***"; a value without a space has no scheme to show and is
        // masked whole.
        const auto space = value.find(' ');
        return head + " " + (space == std::string_view::npos ? std::string() : std::string(value.substr(0, space + 1))) +
               std::string(MASK);
    }
    if (name == "cookie")
        return head + " " + mask_cookie_values(value);
    if (name == "set-cookie") {
        // The cookie itself is secret; its attributes (Path, Expires) are not.
        const auto semi = value.find(';');
        return head + " " + mask_cookie_values(value.substr(0, semi)) +
               (semi == std::string_view::npos ? std::string() : std::string(value.substr(semi)));
    }
    return std::string(line);
}

// Every "scheme://…" word of a text with its password starred.
std::string masked_urls(std::string_view text)
{
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = std::min(text.find_first_of(" \t\"'()<>", at), text.size());
        // The separators are copied one by one below, so the line keeps its spacing and quotes.
        const std::string_view word = text.substr(at, end - at);
        out.append(word.find("://") == std::string_view::npos ? std::string(word) : url_for_display(word));
        if (end < text.size())
            out.push_back(text[end]);
        at = end + 1;
    }
    return out;
}

} // namespace

std::string trace_line(char kind, std::string_view line, const std::string& proxy)
{
    // Lines of kind "*" are free text, where a colon does not mark a header name, so only the URL
    // and proxy masking apply to them.
    std::string text = masked_urls(kind == '*' ? std::string(line) : masked_header(line));
    if (!proxy.empty()) {
        try {
            text = redact_proxy_password(std::move(text), curl_proxy(proxy));
        } catch (const std::exception&) {
            // A proxy text that cannot be used never reaches a request.
        }
    }
    return std::string(1, kind) + " " + text;
}

} // namespace zavri::cli
