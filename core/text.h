#pragma once
// The byte-level text rules that header parsing, file names and the settings
// writer share: ASCII blanks and letter case, hex digits, UTF-8 repair and
// percent-decoding. Pure functions; any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace zavri {

// Space, tab, line feed, carriage return, form feed, vertical tab: the C
// locale's blanks, whatever locale the process runs in.
bool is_ascii_space(char c);
std::string_view trim_ascii_space(std::string_view text);

// A to Z and a to z only; every other byte, UTF-8 included, stays.
char ascii_lower(char c);
char ascii_upper(char c);
std::string ascii_lower(std::string_view text);

// 0-9, a-f, A-F as 0 to 15; -1 for any other byte.
int hex_digit_value(char c);

// One UTF-8 sequence read at a position of a text. A broken sequence counts
// as U+FFFD and spans its lead byte and the continuation bytes before the
// break: a whole sequence for an overlong form, a surrogate or a value beyond
// U+10FFFF; a single byte for a stray continuation byte, an invalid lead byte
// or a sequence cut off by the end of the text.
struct Utf8Unit {
    char32_t code_point = 0;
    std::size_t length = 1; // bytes taken, at least 1
    bool valid = false;
};
Utf8Unit read_utf8(std::string_view text, std::size_t pos);

// The text with every broken sequence (as read_utf8 cuts them) replaced by
// U+FFFD; valid text comes back unchanged.
std::string repair_utf8(std::string_view bytes);

// Percent-decoding to bytes: each %XX (two hex digits) is a byte, everything
// else, "+" included, stays as it is.
std::string percent_decode_bytes(std::string_view text);

// Percent-decoding as UTF-8: percent_decode_bytes, then invalid byte sequences
// become U+FFFD (repair_utf8).
std::string percent_decode(std::string_view text);

} // namespace zavri
