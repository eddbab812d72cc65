/*
 * Judges URL text without any network access. The fetch check goes from cheap to detailed: length,
 * forbidden bytes, scheme, then the authority split into host and port, and the first failure
 * gives the message. The test for a missing scheme uses the same port rule, while the quoting
 * function makes any URL, even a refused one, fit for an error message.
 */
#include "cli/url_check.h"

#include "cli/terminal_text.h"
#include "core/supported_url.h"
#include "core/url_display.h"

#include <algorithm>

namespace zavri::cli {

namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_host_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '.' || c == '-';
}

// A port as a URL writes it: decimal digits naming 1 to 65535.
bool is_port(std::string_view text)
{
    // The limit of five digits also keeps std::stol from overflowing. "65536" passes here and
    // fails the range below; "00080" is accepted as 80.
    if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), is_digit))
        return false;
    const long value = std::stol(std::string(text));
    return value >= 1 && value <= 65535;
}

} // namespace

std::optional<std::string> url_problem(std::string_view url)
{
    if (url.size() > MAX_URL_BYTES)
        return "the URL is longer than 64 KiB";
    for (const char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == 0)
            return std::string("the URL holds a NUL byte");
        if (byte < 0x20 || byte == 0x7F)
            return std::string("the URL holds a control character");
        if (byte == ' ')
            return std::string("the URL holds a space (write it as %20)");
    }
    if (!is_supported_url(url))
        return std::string("only http:// and https:// URLs can be fetched");
    // Relies on is_supported_url having accepted the text, so that "://" is there to be found.
    const std::size_t start = url.find("://") + 3;
    const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
    std::string_view authority = url.substr(start, end - start);
    // The last "@" ends the user part, so "u:p@ss@host" still yields "host".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port;
    // A bracketed IPv6 address holds colons of its own, so it is split at "]" instead:
    // "[::1]:8080" gives the host "[::1]" and the port "8080".
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos)
            return std::string("the URL's host has \"[\" without \"]\"");
        host = authority.substr(0, close + 1);
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':'))
            return std::string("the URL's host is followed by more than a port");
        port = rest.empty() ? rest : rest.substr(1);
        // Just "[]": brackets with no address count as no host.
        if (host.size() == 2)
            host = {};
    } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty())
        return std::string("the URL names no host");
    // "http://h:/" is the default port; anything else after ":" must be one.
    if (!port.empty() && !is_port(port))
        return std::string("the URL's port is not a number from 1 to 65535");
    return std::nullopt;
}

std::string url_for_message(std::string_view url)
{
    // Counts bytes after escaping, where one control byte has become four characters; the ellipsis
    // comes on top.
    constexpr std::size_t LIMIT = 100;
    // Escaped already: a NUL would end the message's text where it stands.
    std::string shown = terminal_safe(url_for_display(url.substr(0, std::min(url.size(), MAX_URL_BYTES))));
    if (shown.size() <= LIMIT)
        return shown;
    // shown[cut] is the first byte left out. If a three-byte character starts at byte 99, byte 100
    // is a continuation byte, so the cut moves back to 99 and drops the character whole.
    std::size_t cut = LIMIT;
    // Never between the bytes of one UTF-8 character.
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80)
        --cut;
    return shown.substr(0, cut) + "\u2026";
}

bool looks_like_url_without_scheme(std::string_view text)
{
    // All the tests look only at the part before the first "/". The first-character test already
    // turns away "./x", "../x" and "/x".
    const std::string_view head = text.substr(0, text.find('/'));
    if (head.empty() || !is_host_char(head.front()) || head.front() == '.' || head.front() == '-')
        return false;
    if (const auto colon = head.find(':'); colon != std::string_view::npos) {
        const std::string_view host = head.substr(0, colon);
        return !host.empty() && std::all_of(host.begin(), host.end(), is_host_char) &&
               is_port(head.substr(colon + 1));
    }
    if (head.size() == text.size())
        return false; // "file.bin": a name, not a host with a path
    return head.find('.') != std::string_view::npos && std::all_of(head.begin(), head.end(), is_host_char);
}

} // namespace zavri::cli
