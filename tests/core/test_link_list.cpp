// Text read as links, one a line: what counts as a link, what is listed as
// no link, and what is neither; the scheme rule under it.
#include "core/link_list.h"
#include "core/supported_url.h"

#include <gtest/gtest.h>

namespace zavri {
namespace {

TEST(LinkLines, OneLinkALineEachOnceAndTheRestListed)
{
    // The input mixes three line endings: "\r\n", "\n" and the lone "\r" after the mailto line.
    // Blank lines and the # line go into neither list, and the last line counts without an ending.
    const LinkLines got = read_link_lines("  HTTPS://a.example/x.iso  \r\n"
                                          "# a comment in a file of links\n"
                                          "\n\t\n"
                                          "http://b.example/y?z=1#f\n"
                                          "HTTPS://a.example/x.iso \n" // again: added once
                                          "http://\n"
                                          "http:///path-without-host\n"
                                          "http://c.example/two words\n"
                                          "mailto:someone@example.com\r"
                                          "https://d.example/last");
    // Blanks around a link are cut before duplicates are compared, so the second x.iso line adds
    // nothing. The scheme keeps the case it was written in.
    EXPECT_EQ(got.links, (std::vector<std::string>{"HTTPS://a.example/x.iso", "http://b.example/y?z=1#f",
                                                    "https://d.example/last"}));
    EXPECT_EQ(got.invalid, (std::vector<std::string>{"http://", "http:///path-without-host",
                                                      "http://c.example/two words", "mailto:someone@example.com"}));
}

TEST(LinkLines, SeveralLines)
{
    // Only lines with text count, so a final line break or blank lines around one link don't make
    // it several.
    EXPECT_FALSE(has_several_lines("https://a.example/x\n"));
    EXPECT_FALSE(has_several_lines("\n  \nhttps://a.example/x\r\n\n"));
    EXPECT_TRUE(has_several_lines("https://a.example/x\rhttps://b.example/y"));
}

TEST(SupportedUrl, HttpAndHttpsInAnyCaseOnly)
{
    for (const char* url : {"http://x", "https://x", "hTtP://x", "HTTPS://a.example/f.iso", "http://"})
        EXPECT_TRUE(is_supported_url(url)) << url;
    // Leading blanks are refused here, so a caller has to trim first.
    for (const char* url : {"", "ftp://x", "file:///etc/passwd", "see http://x", "  http://x", "http:/x", "https:x",
                            "httpss://x", "http", "mailto:a@b"})
        EXPECT_FALSE(is_supported_url(url)) << url;
}

} // namespace
} // namespace zavri
