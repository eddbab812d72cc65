// libFuzzer target for the header grammars and the file-name rules: the
// Content-Range and Content-Length readers, the Content-Disposition name, the
// URL file name rule, percent-decoding and the name a URL gives. Besides the
// sanitizers' findings it checks the promises the engine relies on: a name
// never leaves its folder, decoded text is valid UTF-8, parsed ranges are
// well-formed numbers.

#include "core/network.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

bool valid_utf8(std::string_view s)
{
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        std::size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
        if (len == 0 || i + len > n)
            return false;
        std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        i += len;
    }
    return true;
}

// One name directly inside a folder.
void check_single_name(const std::string& name)
{
    check(!name.empty() && name != "." && name != "..");
    check(name.find('/') == std::string::npos && name.find('\\') == std::string::npos);
#ifdef _WIN32
    check(name.find(':') == std::string::npos);
#endif
    // A name the rule produced passes the rule unchanged.
    const auto again = zavri::url_file_name_rule(name);
    check(again && *again == name);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    // The first line is a header value, the rest a URL.
    const std::size_t cut = all.find('\n');
    const std::string header(all.substr(0, cut));
    const std::string url(cut == std::string_view::npos ? std::string_view{} : all.substr(cut + 1));

    const auto range = zavri::parse_content_range(header);
    if (range) {
        check(range->start >= 0 && range->end >= 0 && range->total >= -1);
    }
    try {
        const auto total = zavri::parse_content_range_total(header);
        if (total) {
            check(*total >= 0);
            if (range)
                check(range->total == *total);
        } else if (range) {
            check(range->total == -1);
        }
    } catch (const std::runtime_error&) {
        check(!range); // only a total beyond 64 bits is refused, and then there is no range either
    }
    try {
        (void)zavri::parse_content_length(header);
    } catch (const std::runtime_error&) {
    }

    const std::string decoded = zavri::percent_decode(header);
    check(valid_utf8(decoded));
    check(decoded.size() <= 3 * header.size());

    if (const auto name = zavri::url_file_name_rule(header))
        check_single_name(*name);
    if (const auto name = zavri::filename_from_url(url)) {
        check_single_name(*name);
        check(valid_utf8(*name));
    }
    zavri::HeaderMap headers;
    headers.emplace("Content-Disposition", header);
    const std::string name = zavri::_filename_from_headers(url, headers);
    check_single_name(name);
    check(valid_utf8(name));
    // A server's name is never hidden and holds no control character.
    check(name[0] != '.');
    for (unsigned char c : name)
        check(c >= 0x20 && c != 0x7f);
    check(zavri::safe_server_name(name) == name);
    return 0;
}
