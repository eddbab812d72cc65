/*
 * Asks a server for the first byte of a URL and derives from the answer's headers the size, range
 * support, file name and validators of the file behind it. probe_with makes the request and hands
 * single header values to the parsers here. Names taken from a header or a URL are
 * percent-decoded, reduced to one path component and then cleared of control characters, in that
 * order. The parsers differ in how they refuse: most return nothing, while a bad Content-Length
 * and an overflowing Content-Range total throw. The only shared state is two constant pattern
 * objects.
 */
#include "core/network.h"

#include "core/DownloadError.h"
#include "core/HttpClient.h"
#include "core/config.h"
#include "core/text.h"

#include <array>
#include <charconv>
#include <limits>
#include <stdexcept>

namespace zavri {

namespace {

bool starts_with_ci(std::string_view text, std::size_t pos, std::string_view word)
{
    if (text.size() - pos < word.size() || pos > text.size())
        return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (ascii_lower(text[pos + i]) != ascii_lower(word[i]))
            return false;
    return true;
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Decimal digits to int64; nothing on overflow.
std::optional<std::int64_t> to_int64(std::string_view digits)
{
    std::int64_t v = 0;
    for (char c : digits) {
        const int d = c - '0';
        // Tests v * 10 + d against the maximum without computing it. With v at 922337203685477580,
        // a digit 7 just fits and gives the largest int64, while 8 is refused.
        if (v > (std::numeric_limits<std::int64_t>::max() - d) / 10)
            return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// The two header grammars, matched by hand: the inputs are outside text of any
// length, and a backtracking regex engine can exhaust the stack on long values.
// Both are case-insensitive searches for the leftmost match.
struct RangeTotalPattern {
    // bytes\s+\d+-\d+/(\d+|\*)
    struct Match {
        std::string_view start, end, total;
    };
    std::optional<Match> search(std::string_view s) const
    {
        // A failure at any stage moves on to the next start. In "bytes 0-0/1234" the marks fall at
        // a = 6, a_end = 7, b = 8, b_end = 9 and t = 10, so total is "1234". The parts are views
        // into s and must not outlive its text.
        for (std::size_t i = 0; i + 5 <= s.size(); ++i) {
            if (!starts_with_ci(s, i, "bytes"))
                continue;
            std::size_t p = i + 5;
            const std::size_t ws = p;
            while (p < s.size() && is_ascii_space(s[p]))
                ++p;
            if (p == ws)
                continue;
            const std::size_t a = p;
            while (p < s.size() && is_digit(s[p]))
                ++p;
            if (p == a || p >= s.size() || s[p] != '-')
                continue;
            const std::size_t a_end = p++;
            const std::size_t b = p;
            while (p < s.size() && is_digit(s[p]))
                ++p;
            if (p == b || p >= s.size() || s[p] != '/')
                continue;
            const std::size_t b_end = p++;
            const std::size_t t = p;
            if (p < s.size() && s[p] == '*') {
                return Match{s.substr(a, a_end - a), s.substr(b, b_end - b), s.substr(t, 1)};
            }
            while (p < s.size() && is_digit(s[p]))
                ++p;
            if (p == t)
                continue;
            return Match{s.substr(a, a_end - a), s.substr(b, b_end - b), s.substr(t, p - t)};
        }
        return std::nullopt;
    }
};

struct FilenamePattern {
    // filename\*=UTF-8''([^;]+)  |  filename="?([^";]+)
    std::optional<std::string_view> search(std::string_view s) const
    {
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (starts_with_ci(s, i, "filename*=utf-8''")) {
                // 17 is the length of the prefix just matched. An empty value does not end the
                // search, so a later parameter can still supply the name.
                std::size_t p = i + 17;
                const std::size_t b = p;
                while (p < s.size() && s[p] != ';')
                    ++p;
                if (p > b)
                    return s.substr(b, p - b);
                continue;
            }
            if (starts_with_ci(s, i, "filename=")) {
                std::size_t p = i + 9;
                for (std::size_t q : {p + (p < s.size() && s[p] == '"' ? 1 : 0), p}) {
                    std::size_t e = q;
                    while (e < s.size() && s[e] != '"' && s[e] != ';')
                        ++e;
                    if (e > q)
                        return s.substr(q, e - q);
                }
            }
        }
        return std::nullopt;
    }
};

const RangeTotalPattern RANGE_TOTAL_PATTERN{};
const FilenamePattern FILENAME_PATTERN{};

} // namespace

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const noexcept
{
    // The first difference decides, then the shorter name comes first. Names that differ only in
    // case are equal, so "etag" and "ETag" are one key in a HeaderMap.
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char x = ascii_lower(a[i]), y = ascii_lower(b[i]);
        if (x != y)
            return x < y;
    }
    return a.size() < b.size();
}

std::optional<std::string> url_file_name_rule(std::string_view candidate)
{
    std::string_view s = candidate;
    // Trailing separators go first, so "a/b/" gives "b" rather than an empty name. Both kinds of
    // slash count on every platform.
    while (!s.empty() && (s.back() == '/' || s.back() == '\\'))
        s.remove_suffix(1);
    const std::size_t cut = s.find_last_of("/\\");
    if (cut != std::string_view::npos)
        s = s.substr(cut + 1);
#ifdef _WIN32
    // On Windows a colon can mark a drive or an alternate data stream, so only the text after the
    // last one is kept: "C:a.txt" gives "a.txt".
    const std::size_t colon = s.rfind(':');
    if (colon != std::string_view::npos)
        s = s.substr(colon + 1);
#endif
    // Tested last, since the cuts above can leave one of these: "x/.." is reduced to "..".
    if (s.empty() || s == "." || s == "..")
        return std::nullopt;
    return std::string(s);
}

std::string safe_server_name(std::string_view name)
{
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        const Utf8Unit u = read_utf8(name, i);
        const char32_t c = u.code_point;
        // The test is on decoded code points, because bytes 0x80 to 0x9f also occur inside
        // ordinary multi-byte characters and must survive there. Invalid sequences are copied as
        // they are.
        if (u.valid && (c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f)))
            out += '_';
        else
            out.append(name.substr(i, u.length));
        i += u.length;
    }
    if (!out.empty() && out.front() == '.')
        out.front() = '_';
    return out;
}

std::string shortened_name(std::string name)
{
    if (name.size() <= MAX_NAME_BYTES)
        return name;
    const std::size_t dot = name.rfind('.');
    // The 16 bytes include the dot, and a dot at the very start begins no extension. A 250-byte
    // ASCII name ending in ".pdf" keeps its first 196 bytes plus these 4.
    const std::string ext = dot != std::string::npos && dot > 0 && name.size() - dot <= 16 ? name.substr(dot) : "";
    std::size_t keep = MAX_NAME_BYTES - ext.size();
    // Bytes of the form 10xxxxxx continue a character. While the first dropped byte is one, the
    // cut moves back towards the lead byte, so the whole character goes and the result may be a
    // little under the limit.
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80)
        --keep; // between whole characters
    return name.substr(0, keep) + ext;
}

bool is_partial_data_name(std::string_view name)
{
    for (std::string_view suffix : {std::string_view(".zavri.part"), std::string_view(".zavri.merging")}) {
        if (name.size() >= suffix.size() && starts_with_ci(name, name.size() - suffix.size(), suffix))
            return true;
    }
    return false;
}

std::string url_path(std::string_view url)
{
    std::string_view u = url;
    if (auto h = u.find('#'); h != std::string_view::npos)
        u = u.substr(0, h);
    if (auto q = u.find('?'); q != std::string_view::npos)
        u = u.substr(0, q);
    std::size_t start = 0;
    if (auto scheme = u.find("://"); scheme != std::string_view::npos) {
        const std::size_t slash = u.find('/', scheme + 3);
        if (slash == std::string_view::npos)
            return {};
        start = slash;
    }
    std::string_view path = u.substr(start);
    const std::size_t last = path.rfind('/');
    // The search starts at the last slash, so parameters of earlier segments stay:
    // "/a;x/b.zip;v=1" gives "/a;x/b.zip".
    const std::size_t semi = path.find(';', last == std::string_view::npos ? 0 : last);
    if (semi != std::string_view::npos)
        path = path.substr(0, semi);
    return std::string(path);
}

std::optional<std::string> filename_from_url(std::string_view url)
{
    // Decoding comes after the URL is split and before the name is reduced: an encoded "%3F" stays
    // part of the name, whereas an encoded "%2F" becomes a real separator and is cut at.
    if (auto name = url_file_name_rule(percent_decode(url_path(url))))
        return safe_server_name(*name);
    return std::nullopt;
}

std::string _filename_from_headers(const std::string& final_url, const HeaderMap& headers)
{
    const auto it = headers.find("Content-Disposition");
    const std::string_view cd = it == headers.end() ? std::string_view{} : std::string_view(it->second);
    // A header name that reduces to nothing, such as "..", falls through to the final URL, and a
    // URL without a usable name to the fixed one.
    if (const auto raw = FILENAME_PATTERN.search(cd)) {
        if (auto name = url_file_name_rule(trim_ascii_space(percent_decode(*raw))))
            return safe_server_name(*name);
    }
    if (auto name = filename_from_url(final_url))
        return *name;
    return "download.bin";
}

std::optional<ContentRange> parse_content_range(std::string_view header)
{
    const auto m = RANGE_TOTAL_PATTERN.search(header);
    if (!m)
        return std::nullopt;
    ContentRange r;
    // A number beyond int64 makes the whole value count as no match, unlike in
    // parse_content_range_total, which throws for such a total.
    const auto a = to_int64(m->start), b = to_int64(m->end);
    if (!a || !b)
        return std::nullopt;
    r.start = *a;
    r.end = *b;
    if (m->total == "*") {
        r.total = -1;
    } else {
        const auto t = to_int64(m->total);
        if (!t)
            return std::nullopt;
        r.total = *t;
    }
    return r;
}

std::optional<std::int64_t> parse_content_range_total(std::string_view header)
{
    const auto m = RANGE_TOTAL_PATTERN.search(header);
    if (!m || m->total == "*")
        return std::nullopt;
    const auto t = to_int64(m->total);
    if (!t)
        throw DownloadError(ErrorKind::Protocol, "Invalid Content-Range total: " + std::string(header));
    return t;
}

std::int64_t parse_content_length(std::string_view header)
{
    const std::string_view t = trim_ascii_space(header);
    if (t.empty())
        return 0;
    std::string_view digits = t;
    bool negative = false;
    if (digits[0] == '+' || digits[0] == '-') {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    // A sign alone leaves no digits and is refused. The negation below cannot overflow, because
    // to_int64 yields at most the largest int64.
    bool ok = !digits.empty();
    for (char c : digits)
        ok = ok && is_digit(c);
    const auto v = ok ? to_int64(digits) : std::nullopt;
    if (!v)
        throw DownloadError(ErrorKind::Protocol, "Invalid Content-Length: '" + std::string(header) + "'");
    return negative ? -*v : *v;
}

namespace {

// The result is filled in entirely by the callback for the answer's head; the body callback
// discards its data. keep_connection only affects whether a tiny body may be read to its end.
ProbeResult probe_with(const std::string& url, HttpClient& client, bool keep_connection,
                       const std::function<void()>& gate)
{
    ProbeResult result;
    client.get(url,
               {std::string("User-Agent: ") + USER_AGENT, "Range: bytes=0-0", "Accept-Encoding: identity"},
               [&](const HttpClient::Head& head) {
                   if (head.status >= 400 && head.status <= 599)
                       throw http_status_error(head.status, head.reason, head.headers);
                   const auto get = [&](const char* name) -> std::optional<std::string> {
                       const auto it = head.headers.find(name);
                       if (it == head.headers.end())
                           return std::nullopt;
                       return it->second;
                   };
                   std::int64_t total = 0;
                   // A 206 answer's Content-Length counts only the part sent, so the file's size
                   // must come from Content-Range. In other answers that are not errors,
                   // Content-Length is taken as the whole size.
                   if (head.status == 206) {
                       const auto total_opt = parse_content_range_total(get("Content-Range").value_or(""));
                       if (total_opt)
                           total = *total_opt;
                   } else {
                       total = parse_content_length(get("Content-Length").value_or(""));
                   }
                   result.final_url = head.effective_url.empty() ? url : head.effective_url;
                   result.total_size = total;
                   // A total of "*" or a missing Content-Range leaves total at 0, so ranges count
                   // as supported only when the size is known too.
                   result.supports_ranges = head.status == 206 && total > 0;
                   result.filename = _filename_from_headers(result.final_url, head.headers);
                   result.etag = get("ETag");
                   result.last_modified = get("Last-Modified");
                   result.content_type = get("Content-Type");
                   // The body is never used. A one-byte answer is read to its
                   // end when the connection is to serve the transfer; a
                   // longer one (a server that ignored the range) is cut off.
                   const auto length = get("Content-Length");
                   return keep_connection && head.status == 206 && length && (*length == "1" || *length == "0");
               },
               [](const char*, std::size_t) {}, gate);
    return result;
}

} // namespace

ProbeResult probe_url(const std::string& url, const NetworkOptions& options, const std::function<void()>& gate)
{
    HttpClient client(options, 1);
    return probe_with(url, client, false, gate);
}

ProbeResult probe_url(const std::string& url, HttpClient& client, const std::function<void()>& gate)
{
    return probe_with(url, client, true, gate);
}

namespace {

// "Sun, 06 Nov 1994 08:49:37 GMT", the one form of HTTP-date senders use.
std::optional<std::chrono::system_clock::time_point> parse_imf_fixdate(std::string_view v)
{
    static constexpr std::array<std::string_view, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The length test comes first and makes the fixed indexes below valid. The weekday's letters
    // are not checked.
    if (v.size() != 29 || v[3] != ',' || v[4] != ' ' || v[7] != ' ' || v[11] != ' ' || v[16] != ' ' ||
        v[19] != ':' || v[22] != ':' || v.substr(25) != " GMT")
        return std::nullopt;
    const auto number = [&](std::size_t at, std::size_t len) -> std::optional<int> {
        int n = 0;
        for (std::size_t i = at; i < at + len; ++i) {
            if (!is_digit(v[i]))
                return std::nullopt;
            n = n * 10 + (v[i] - '0');
        }
        return n;
    };
    const auto day = number(5, 2);
    const auto year = number(12, 4);
    const auto hour = number(17, 2);
    const auto minute = number(20, 2);
    const auto second = number(23, 2);
    unsigned month = 0;
    for (unsigned m = 0; m < MONTHS.size(); ++m)
        if (MONTHS[m] == v.substr(8, 3))
            month = m + 1;
    // Second 60 is let through for leap seconds. A day its month does not have, such as 31 Feb, is
    // caught by date.ok() below.
    if (!day || !year || !hour || !minute || !second || month == 0 || *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year{*year}, std::chrono::month{month},
                                           std::chrono::day{static_cast<unsigned>(*day)}};
    if (!date.ok())
        return std::nullopt;
    return std::chrono::sys_days{date} + std::chrono::hours{*hour} + std::chrono::minutes{*minute} +
           std::chrono::seconds{*second};
}

} // namespace

std::optional<std::chrono::seconds> parse_retry_after(std::string_view value,
                                                      std::chrono::system_clock::time_point now)
{
    value = trim_ascii_space(value);
    if (value.empty())
        return std::nullopt;
    if (is_digit(value.front())) {
        std::int64_t n = 0;
        // Text after the digits, as in "12x", stops the parse early and gives nothing. On overflow
        // from_chars still consumes all the digits but leaves n at 0, so the error code must be
        // tested as well as n.
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (end != value.data() + value.size())
            return std::nullopt;
        // Beyond any wait the caller will honour: as good as forever.
        if (ec == std::errc::result_out_of_range || n > std::numeric_limits<std::int32_t>::max())
            n = std::numeric_limits<std::int32_t>::max();
        return std::chrono::seconds{n};
    }
    const auto when = parse_imf_fixdate(value);
    if (!when)
        return std::nullopt;
    // Rounded up so that the wait does not end before the named time: a date 1.2 seconds ahead
    // gives 2.
    const auto left = std::chrono::ceil<std::chrono::seconds>(*when - now);
    return std::max(left, std::chrono::seconds{0});
}

DownloadError http_status_error(long status, const std::string& reason, const HeaderMap& headers)
{
    std::optional<std::chrono::seconds> retry_after;
    // A missing or unreadable Retry-After leaves the value empty; a date is measured against the
    // clock at this moment.
    if (const auto it = headers.find("Retry-After"); it != headers.end())
        retry_after = parse_retry_after(it->second, std::chrono::system_clock::now());
    return DownloadError(ErrorKind::HttpStatus, http_status_message(status, reason), status, retry_after);
}

} // namespace zavri
