/*
 * Decodes the text one unit at a time and either copies the unit's bytes or appends an escape for
 * them, so the result is never shorter than the input.
 */
#include "cli/terminal_text.h"

#include "core/text.h"

#include <cstdio>

namespace zavri::cli {

namespace {

// The caller has already dealt with C0 and DEL, so in practice this picks out C1 and the
// bidirectional controls.
bool steers_display(char32_t c)
{
    return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

} // namespace

std::string terminal_safe(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    char buf[16];
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Unit unit = read_utf8(text, i);
        if (!unit.valid || unit.code_point < 0x20 || unit.code_point == 0x7F) {
            // Bytes that are not UTF-8, and the C0 controls, byte by byte.
            for (std::size_t k = 0; k < unit.length; ++k) {
                // Without the cast a byte such as 0x9B could be sign-extended and print as
                // FFFFFF9B.
                std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(text[i + k]));
                out += buf;
            }
        } else if (steers_display(unit.code_point)) {
            std::snprintf(buf, sizeof buf, "\\u{%04X}", static_cast<unsigned>(unit.code_point));
            out += buf;
        } else {
            out.append(text.substr(i, unit.length));
        }
        i += unit.length;
    }
    return out;
}

} // namespace zavri::cli
