// The URL probe against the real test server, and the file-name rules.

#include "core/HttpClient.h"
#include "core/network.h"

#include "support/TestServer.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

using namespace zavri;
using namespace zavri::test;

namespace {

// Turns the outcome of a probe into text, so that a test can search the message or compare it with
// "(no error)". Only std::runtime_error is caught; an exception of another type reaches GoogleTest
// and fails the test.
std::string probe_error(const std::string& url, const NetworkOptions& options = {}) {
    try {
        probe_url(url, options);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no error)";
}

// Each test gets a server of its own, so request logs and byte counts start empty.
class Probe : public ::testing::Test {
protected:
    static void SetUpTestSuite() { http_global_init(); }
    TestServer server;
};

// A total of 0 stands for a size the answer didn't give.
struct SizeCase {
    const char* name;
    Resource resource;
    std::int64_t total;
    bool ranges;
};

Resource sized(std::int64_t size) {
    Resource r;
    r.size = size;
    return r;
}

// Takes the resource by value, edits that copy and returns it, so a table row can describe its
// variation in place.
template <typename F>
Resource with(Resource r, F change) {
    change(r);
    return r;
}

} // namespace

TEST_F(Probe, SizeAndRangeSupport) {
    // Range support is reported only for a 206 whose Content-Range gives a total above 0. Where
    // that total is missing, 0 or unreadable, the result is size 0 and no ranges, even though the
    // resource holds 5000 bytes. The upper-case row expects 77, which shows that the header
    // decides and not the real length.
    const SizeCase cases[] = {
        {"206 with total", sized(1048576), 1048576, true},
        {"200 with Content-Length", with(sized(5000), [](Resource& r) { r.honour_range = false; }), 5000, false},
        {"206 with * total", with(sized(5000), [](Resource& r) { r.content_range_value = "bytes 0-0/*"; }), 0, false},
        {"206 with total 0", with(sized(5000), [](Resource& r) { r.content_range_value = "bytes 0-0/0"; }), 0, false},
        {"206 without Content-Range", with(sized(5000), [](Resource& r) { r.omit_content_range = true; }), 0, false},
        {"206 with an unmatched Content-Range",
         with(sized(5000), [](Resource& r) { r.content_range_value = "bytes 0-0"; }), 0, false},
        {"206 with upper-case unit", with(sized(5000), [](Resource& r) { r.content_range_value = "BYTES  0-0/77"; }),
         77, true},
        {"200 without any size",
         with(sized(5000),
              [](Resource& r) {
                  // Both settings are needed: the first brings a 200 with no Content-Range, and
                  // chunked transfer carries no Content-Length.
                  r.honour_range = false;
                  r.length_mode = Resource::Length::Chunked;
              }),
         0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.set("/f.bin", c.resource);
        const auto result = probe_url(server.url("/f.bin"));
        EXPECT_EQ(result.total_size, c.total);
        EXPECT_EQ(result.supports_ranges, c.ranges);
        EXPECT_EQ(result.final_url, server.url("/f.bin"));
        EXPECT_EQ(result.filename, "f.bin");
    }
}

TEST_F(Probe, NegativeContentLengthFailsNamingIt) {
    // libcurl refuses a negative Content-Length as a broken answer before the
    // probe sees it. Reading it anyway (CURLOPT_IGNORE_CONTENT_LENGTH) would make
    // every redirect on the way wait for its connection to close.
    Resource r = sized(5000);
    r.honour_range = false;
    // A body that ends with the connection has no length of its own, which leaves the header added
    // below as the only Content-Length.
    r.length_mode = Resource::Length::CloseDelimited;
    r.extra_headers = {{"Content-Length", "-5"}};
    server.set("/neg", r);
    try {
        probe_url(server.url("/neg"));
        ADD_FAILURE() << "the probe accepted a negative Content-Length";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("Content-Length"), std::string::npos) << e.what();
    }
}

TEST_F(Probe, OptionalFieldsFollowTheirHeaders) {
    Resource r = sized(10);
    // The quotes are part of an entity tag and must come back with it.
    r.etag = "\"v1\"";
    r.last_modified = "Wed, 21 Oct 2015 07:28:00 GMT";
    r.content_type = "application/zip";
    server.set("/a.zip", r);
    auto result = probe_url(server.url("/a.zip"));
    EXPECT_EQ(result.etag, "\"v1\"");
    EXPECT_EQ(result.last_modified, "Wed, 21 Oct 2015 07:28:00 GMT");
    EXPECT_EQ(result.content_type, "application/zip");

    // The second probe of the same address shows that a missing header leaves its field unset,
    // with nothing carried over from the first answer.
    server.update("/a.zip", [](Resource& res) {
        res.etag.reset();
        res.last_modified.reset();
    });
    result = probe_url(server.url("/a.zip"));
    EXPECT_FALSE(result.etag);
    EXPECT_FALSE(result.last_modified);
}

TEST_F(Probe, SendsExactlyItsThreeHeadersAndNeverReadsTheBody) {
    Resource big = sized(std::int64_t(1) << 30);
    big.honour_range = false; // a 200 answer with the whole gibibyte behind it
    server.set("/big.iso", big);
    const auto result = probe_url(server.url("/big.iso"));
    // The size comes from Content-Length, as a 200 has no Content-Range.
    EXPECT_EQ(result.total_size, std::int64_t(1) << 30);
    EXPECT_FALSE(result.supports_ranges);
    // Only what the socket buffers took before the probe hung up.
    EXPECT_LT(server.bytes_sent("/big.iso"), 64 << 20);

    const auto log = server.requests("/big.iso");
    // A single GET has to do, with no HEAD request before it.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].header("User-Agent"), "ZAVRI/2.0.8 (+Quelvane Velloran)");
    // Asking for the first byte alone is enough to learn the full size: a server with range
    // support answers with a total, as in "bytes 0-0/1048576".
    EXPECT_EQ(log[0].header("Range"), "bytes=0-0");
    // Without this a server could compress the body, and the reported size would no longer be that
    // of the file.
    EXPECT_EQ(log[0].header("Accept-Encoding"), "identity");
    // Anything else is the client's own default.
    const std::set<std::string> allowed = {"host", "accept", "user-agent", "range", "accept-encoding"};
    // Header names don't depend on case, so they are lowered before the lookup. The cast to
    // unsigned char matters because tolower is undefined for negative values other than EOF.
    for (const auto& [name, value] : log[0].headers) {
        std::string lower;
        for (char ch : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_TRUE(allowed.count(lower)) << name << ": " << value;
    }
}

TEST_F(Probe, FailuresNameTheirCause) {
    server.set("/empty", sized(0)); // a range server answers 416 for an empty resource
    EXPECT_NE(probe_error(server.url("/empty")).find("416"), std::string::npos) << probe_error(server.url("/empty"));

    for (int status : {400, 403, 404, 500, 503}) {
        Resource r = sized(100);
        // The rule matches all requests, so it also covers the second probe made to build the
        // failure message.
        r.statuses.push_back({match::all(), status});
        server.set("/e", r);
        EXPECT_NE(probe_error(server.url("/e")).find(std::to_string(status)), std::string::npos)
            << status << ": " << probe_error(server.url("/e"));
    }
    // A path the server does not know.
    EXPECT_NE(probe_error(server.url("/nothing-here")).find("404"), std::string::npos);

    Resource bad_length = sized(100);
    bad_length.honour_range = false;
    // Keeps the server from adding a valid length next to the malformed one.
    bad_length.length_mode = Resource::Length::CloseDelimited;
    bad_length.extra_headers = {{"Content-Length", "12abc"}};
    server.set("/bad-length", bad_length);
    EXPECT_NE(probe_error(server.url("/bad-length")).find("12abc"), std::string::npos)
        << probe_error(server.url("/bad-length"));

    // Nothing listens on a port that was just freed.
    int free_port;
    {
        TestServer gone;
        free_port = gone.port();
    }
    EXPECT_FALSE(probe_error("http://127.0.0.1:" + std::to_string(free_port) + "/x").empty());
    // A scheme that isn't supported and text that is no URL must both end in an exception, not in
    // an empty result.
    EXPECT_NE(probe_error("ftp://127.0.0.1/x"), "(no error)");
    EXPECT_NE(probe_error("not a url"), "(no error)");
}

TEST(ContentLength, Grammar) {
    // Blanks around the number are ignored, a sign is allowed, and an empty value reads as 0. The
    // parser accepts -3 although libcurl turns such an answer away earlier.
    const std::pair<const char*, std::int64_t> accepted[] = {
        {"", 0}, {"5000", 5000}, {"  42 ", 42}, {"+7", 7}, {"-3", -3}, {"\t9\t", 9}, {"0", 0},
    };
    for (const auto& [text, value] : accepted) EXPECT_EQ(parse_content_length(text), value) << "'" << text << "'";
    // The last text is above the 64-bit maximum, 9223372036854775807, and is refused, not cut down
    // to it. Each error has to quote the text it refused.
    for (const char* text : {"abc", "12a", "1 2", "+", "-", "0x10", "1.5", "99999999999999999999"}) {
        try {
            parse_content_length(text);
            ADD_FAILURE() << "accepted '" << text << "'";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
        }
    }
}

TEST(ContentRange, Grammar) {
    EXPECT_EQ(parse_content_range_total("bytes 0-0/1048576"), 1048576);
    EXPECT_EQ(parse_content_range_total("Bytes\t0-0/12"), 12);
    EXPECT_EQ(parse_content_range_total("x bytes 1-2/30 y"), 30); // first match anywhere
    EXPECT_FALSE(parse_content_range_total("bytes 0-0/*"));
    // The unit and the range need white space between them; a tab does as well, as shown above.
    EXPECT_FALSE(parse_content_range_total("bytes0-0/5"));
    EXPECT_FALSE(parse_content_range_total("bytes 0-/5"));
    EXPECT_FALSE(parse_content_range_total(""));

    const auto r = parse_content_range("bytes 100-199/1000");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->start, 100);
    EXPECT_EQ(r->end, 199);
    EXPECT_EQ(r->total, 1000);
    const auto star = parse_content_range("bytes 5-9/*");
    ASSERT_TRUE(star);
    // An unknown total reads as -1 when the start and end are known, whereas
    // parse_content_range_total returns no value for the same star.
    EXPECT_EQ(star->total, -1);
    // This is the form sent with a 416. It has no start or end, so there is no range to return.
    EXPECT_FALSE(parse_content_range("bytes */1000"));
}

TEST_F(Probe, FollowsRedirectsAndReportsTheFinalUrl) {
    server.serve("/files/real.bin", 2000);
    // Three hops lead to the file, which is one more than the limit of 2 set further down.
    server.redirect_chain("/go", 3, "/files/real.bin");
    const auto result = probe_url(server.url("/go"));
    EXPECT_EQ(result.final_url, server.url("/files/real.bin"));
    EXPECT_EQ(result.filename, "real.bin");
    EXPECT_EQ(result.total_size, 2000);
    const auto final_request = server.requests("/files/real.bin");
    ASSERT_EQ(final_request.size(), 1u);
    // The range and the client name must survive the redirects; without the range the last server
    // would answer with the whole file.
    EXPECT_EQ(final_request[0].header("Range"), "bytes=0-0");
    EXPECT_EQ(final_request[0].header("User-Agent"), "ZAVRI/2.0.8 (+Quelvane Velloran)");

    NetworkOptions limited;
    limited.max_redirects = 2;
    EXPECT_NE(probe_error(server.url("/go"), limited), "(no error)");
    // Only http and https are followed.
    for (const char* elsewhere : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/x"}) {
        Resource away;
        away.redirect_to = elsewhere;
        server.set("/away", away);
        EXPECT_NE(probe_error(server.url("/away")), "(no error)") << elsewhere;
    }
    // With no limit given in the options, the default one must end the loop. Requests to both
    // paths are added up because the loop may pass through either.
    server.redirect_loop("/loop");
    const auto loop = probe_error(server.url("/loop"));
    EXPECT_NE(loop, "(no error)");
    EXPECT_LE(server.request_count("/loop") + server.request_count("/loop/loop"), 30);
}

TEST_F(Probe, NameComesFromTheServerOrTheFinalUrl) {
    Resource r = sized(10);
    // Only the last component of the offered name is kept, so the "../../" can't lead out of the
    // download folder.
    r.content_disposition = "attachment; filename=\"../../report 2024.pdf\"";
    server.set("/download", r);
    // The header's name wins over "download" from the address.
    EXPECT_EQ(probe_url(server.url("/download?id=7")).filename, "report 2024.pdf");
    server.serve("/dir/data.tar.gz", 10);
    server.redirect_chain("/short", 1, "/dir/data.tar.gz");
    EXPECT_EQ(probe_url(server.url("/short")).filename, "data.tar.gz");
}

// The first usable parameter wins, whether filename or filename*, and filename* counts only as
// UTF-8 with an empty language tag. Names are percent-decoded, with "+" left alone, then cut to
// the part after the last slash or backslash and trimmed. If nothing usable is left, the URL path
// gives the name, and after that "download.bin". In a URL the query and fragment go first, and
// decoding comes before the cut, so a%2Fb.bin gives b.bin. The invalid byte %FF becomes U+FFFD,
// the bytes EF BF BD.
TEST(FilenameFromHeaders, Table) {
    struct Case {
        const char* disposition; // nullptr: no header
        const char* url;
        const char* expected;
    };
    const Case cases[] = {
        {"attachment; filename=\"report.pdf\"", "http://h/x/y.bin", "report.pdf"},
        {"attachment; filename=plain.txt; size=3", "http://h/y.bin", "plain.txt"},
        {"ATTACHMENT; FILENAME=\"Up.TXT\"", "http://h/y.bin", "Up.TXT"},
        {"attachment; filename*=UTF-8''na%C3%AFve%20file.txt", "http://h/y.bin", "na\xC3\xAFve file.txt"},
        {"attachment; filename*=utf-8''lower.txt", "http://h/y.bin", "lower.txt"},
        {"attachment; filename=\"first.txt\"; filename*=UTF-8''second.txt", "http://h/y.bin", "first.txt"},
        {"attachment; filename*=UTF-8''second.txt; filename=\"first.txt\"", "http://h/y.bin", "second.txt"},
        {"attachment; filename*=ISO-8859-1''latin.txt; filename=\"plain.txt\"", "http://h/y.bin", "plain.txt"},
        {"attachment; filename*=UTF-8'en'tagged.txt", "http://h/y.bin", "y.bin"},
        {"attachment; filename*=UTF-8''%FFx.txt", "http://h/y.bin", "\xEF\xBF\xBDx.txt"},
        {"attachment; filename=\"a%20b+c.txt\"", "http://h/y.bin", "a b+c.txt"},
        {"attachment; filename=\"  spaced.txt  \"", "http://h/y.bin", "spaced.txt"},
        {"attachment; filename=\"a/b/c.txt\"", "http://h/y.bin", "c.txt"},
        {"attachment; filename=\"..\\..\\evil.exe\"", "http://h/y.bin", "evil.exe"},
        {"attachment; filename=\"dir/\"", "http://h/y.bin", "dir"},
        {"attachment; filename=\"..\"", "http://h/y.bin", "y.bin"},
        {"attachment; filename=\".\"", "http://h/y.bin", "y.bin"},
        {"attachment; filename=\"   \"", "http://h/y.bin", "y.bin"},
        {"attachment; filename=\"\"", "http://h/y.bin", "y.bin"},
        {"attachment; filename=\"%2E%2E\"", "http://h/y.bin", "y.bin"},
        {"attachment", "http://h/y.bin", "y.bin"},
        {nullptr, "http://h/dir/file.iso", "file.iso"},
        {nullptr, "http://h/dir/sub/", "sub"},
        {nullptr, "http://h/", "download.bin"},
        {nullptr, "http://h", "download.bin"},
        {nullptr, "http://h/a%2Fb.bin", "b.bin"},
        {nullptr, "http://h/a%5Cb.bin", "b.bin"},
        {nullptr, "http://h/f.bin?name=x.zip#frag", "f.bin"},
        {nullptr, "http://h/f.bin#x/y.zip", "f.bin"},
        {nullptr, "http://h/dir/?q=a.zip", "dir"},
        {nullptr, "http://h/f.bin;jsessionid=1", "f.bin"},
        {nullptr, "http://h/x/..", "download.bin"},
        {nullptr, "http://h/%2E%2E", "download.bin"},
        {nullptr, "http://h/my%20file%2B1.txt", "my file+1.txt"},
        {nullptr, "http://h/caf%C3%A9.txt", "caf\xC3\xA9.txt"},
    };
    for (const auto& c : cases) {
        HeaderMap headers;
        // Present in each row, so the rows without a disposition still pass a map that isn't
        // empty.
        headers["Content-Type"] = "application/octet-stream";
        if (c.disposition) headers["content-disposition"] = c.disposition; // looked up without regard to case
        EXPECT_EQ(_filename_from_headers(c.url, headers), c.expected)
            << (c.disposition ? c.disposition : "(none)") << " / " << c.url;
    }
}

TEST(UrlFileNameRule, Table) {
    // Trailing slashes and backslashes are dropped before the last component is taken, so "a\b\/"
    // gives "b". Blanks stay, unlike in names from a header, and "..." is an ordinary name.
    const std::pair<const char*, const char*> named[] = {
        {"name.txt", "name.txt"}, {"a/b", "b"}, {"a\\b", "b"}, {"a/b//", "b"}, {"a\\b\\/", "b"},
        {"/abs/path.txt", "path.txt"}, {"...", "..."}, {" x ", " x "}, {"..x", "..x"},
    };
    for (const auto& [in, out] : named) EXPECT_EQ(url_file_name_rule(in), std::optional<std::string>(out)) << in;
    // When the last component is "." or "..", there is no name at all; "a/.." doesn't fall back to
    // "a".
    for (const char* none : {"", ".", "..", "/", "\\", "a/..", "x\\.", "///"})
        EXPECT_FALSE(url_file_name_rule(none)) << none;
}

TEST(ProbeTls, CertificatesAreVerified) {
    http_global_init();
    TestServer trusted(TestServer::Tls::Trusted);
    trusted.serve("/secure.bin", 4096);
    // Names the test authority for the probes that use these options; the probe without them
    // further down has to fail on the certificate.
    NetworkOptions trust;
    trust.ca_file = TestServer::ca_file();
    const auto result = probe_url(trusted.url("/secure.bin"), trust);
    EXPECT_EQ(result.total_size, 4096);
    EXPECT_TRUE(result.supports_ranges);
    // Without the test CA the system store alone does not know the issuer.
    EXPECT_NE(probe_error(trusted.url("/secure.bin")).find("certificate"), std::string::npos);

    // These are probed with the test authority supplied, so a refusal can't be blamed on leaving
    // that option out. The words looked for tell the three causes apart.
    const std::pair<TestServer::Tls, const char*> refused[] = {
        {TestServer::Tls::SelfSigned, "self-signed certificate"},
        {TestServer::Tls::Expired, "certificate has expired"},
        {TestServer::Tls::WrongHost, "subject name"},
    };
    for (const auto& [kind, words] : refused) {
        TestServer bad(kind);
        bad.serve("/secure.bin", 4096);
        const auto message = probe_error(bad.url("/secure.bin"), trust);
        EXPECT_NE(message.find(words), std::string::npos) << message;
        // The handshake fails before HTTP starts, so the server must not have received a request.
        EXPECT_EQ(bad.request_count("/secure.bin"), 0);
    }
}
