// The shared byte-level text rules: the cases where a locale-dependent or
// hand-rolled copy would have drifted.
#include "core/text.h"
#include "core/url_display.h"

#include <gtest/gtest.h>

#include <string>

using namespace zavri;

namespace {

const std::string R = "\xEF\xBF\xBD"; // U+FFFD

} // namespace

TEST(Text, RepairCutsBrokenSequencesAtTheirBreak)
{
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a\xFFz", "a" + R + "z"},  // invalid lead byte
        {"\x80\x80", R + R},        // stray continuation bytes
        {"\xC0\x80", R + R},        // C0 is never a lead byte
        {"\xE0\x80\x80", R},        // overlong: one for the sequence
        {"\xED\xA0\x80", R},        // surrogate
        {"\xF4\x90\x80\x80", R},    // beyond U+10FFFF
        {"\xE2\x82-", R + "-"},     // cut by a non-continuation byte
        {"x\xE2\x82", "x" + R + R}, // cut by the end: byte by byte
        {std::string("nul\0ok", 6), std::string("nul\0ok", 6)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(repair_utf8(c.in), c.out) << c.in;
        EXPECT_EQ(repair_utf8(c.out), c.out); // repaired text is valid
    }
    const Utf8Unit euro = read_utf8("\xE2\x82\xAC", 0);
    EXPECT_TRUE(euro.valid);
    EXPECT_EQ(euro.code_point, U'\u20AC');
    EXPECT_EQ(euro.length, 3u);
}

TEST(Text, PercentDecodingTakesOnlyWholeHexPairs)
{
    EXPECT_EQ(percent_decode("caf%C3%A9%20a+b"), "caf\xC3\xA9 a+b");
    EXPECT_EQ(percent_decode("%zz%4%"), "%zz%4%");
    EXPECT_EQ(percent_decode("%4a%4A"), "JJ");
    EXPECT_EQ(percent_decode("%FF%C3"), R + R);
}

TEST(Text, BlanksAndLetterCaseAreAsciiOnly)
{
    EXPECT_EQ(trim_ascii_space(" \t\r\n\f\vname \v"), "name");
    EXPECT_EQ(trim_ascii_space("\xC2\xA0name\xC2\xA0"), "\xC2\xA0name\xC2\xA0"); // no-break space stays
    EXPECT_EQ(trim_ascii_space(" \t "), "");
    EXPECT_EQ(ascii_lower("MiXeD-\xC3\x89T\xC3\x89"), "mixed-\xC3\x89t\xC3\x89");
    EXPECT_EQ(ascii_upper('z'), 'Z');
    EXPECT_EQ(ascii_upper('\xE9'), '\xE9');
    EXPECT_EQ(hex_digit_value('f'), 15);
    EXPECT_EQ(hex_digit_value('G'), -1);
}

TEST(Text, UrlPasswordsAreShownAsStars) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://bob:pw@h/f", "http://bob:***@h/f"},
        {"https://bob:p@ss:w@h:8443/f?a=b", "https://bob:***@h:8443/f?a=b"}, // the host follows the last "@"
        {"http://bob@h/f", "http://bob@h/f"},                               // a user without password
        {"http://h/f?to=a:b@c", "http://h/f?to=a:b@c"},                     // not in the authority
        {"http://h:80/a:b@c#x:y@z", "http://h:80/a:b@c#x:y@z"},
        {"not a url", "not a url"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(zavri::url_for_display(in), out) << in;
}
