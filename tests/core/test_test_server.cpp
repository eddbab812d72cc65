// The shared test server itself: if it served wrong ranges, every network test
// would test the fixture instead of the product.

#include "support/GeneratedContent.h"
#include "support/Sha256.h"
#include "support/TestServer.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using namespace zavri::test;

namespace {

// The transfer result and the HTTP status are separate: fetch does not make libcurl fail on error
// statuses, so a 416 or 503 still comes with CURLE_OK. The status stays 0 when no response
// arrived.
struct Reply {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string headers;
    std::string body;
    std::string error;
};

// Serves as both body and header callback. The data has no terminating zero, so its length is
// passed on. Returning anything but size * n would make libcurl abort the transfer.
std::size_t append(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// A plain libcurl GET, independent of the product's client.
Reply fetch(const std::string& url, const std::vector<std::string>& headers = {}, const std::string& ca = {},
            long timeout_s = 20) {
    Reply reply;
    CURL* curl = curl_easy_init();
    // Zeroed, so a transfer without an error message leaves an empty string. libcurl writes into
    // it during the transfer, so it has to live until the handle is cleaned up.
    char error[CURL_ERROR_SIZE] = {};
    curl_slist* list = nullptr;
    // libcurl copies each string but not the list itself, which therefore is freed only after the
    // transfer.
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, append);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    // This limits the whole transfer in seconds, body included, which is what ends the stalled
    // download in BodyFaults.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_s);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (!ca.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    reply.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    reply.error = error;
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return reply;
}

// The line break pins the end of the value: "Content-Length: 500" does not match "Content-Length:
// 5000". The comparison is case-sensitive.
bool has_header_line(const std::string& headers, const std::string& line) {
    return headers.find(line + "\r\n") != std::string::npos;
}

} // namespace

TEST(TestServer, GeneratedContentIsAddressableByOffset) {
    const auto whole = GeneratedContent::bytes(7, 0, 1000);
    EXPECT_EQ(GeneratedContent::bytes(7, 333, 100), whole.substr(333, 100));
    EXPECT_NE(GeneratedContent::bytes(8, 0, 1000), whole);
    EXPECT_EQ(GeneratedContent::sha256(7, 1000), Sha256::of(whole));
}

TEST(TestServer, ServesRangesAndRecordsRequests) {
    TestServer server;
    const std::int64_t size = 5'000'000;
    server.serve("/f.bin", size, 3);

    // The query is not part of the resource's path: this request is found under "/f.bin", while
    // its logged target keeps "?x=1".
    auto full = fetch(server.url("/f.bin?x=1"), {"X-Test: one"});
    ASSERT_EQ(full.code, CURLE_OK) << full.error;
    EXPECT_EQ(full.status, 200);
    EXPECT_TRUE(has_header_line(full.headers, "Content-Length: 5000000"));
    EXPECT_EQ(Sha256::of(full.body), TestServer::content_sha256(size, 3));

    auto probe = fetch(server.url("/f.bin"), {"Range: bytes=0-0"});
    EXPECT_EQ(probe.status, 206);
    EXPECT_TRUE(has_header_line(probe.headers, "Content-Range: bytes 0-0/5000000"));
    EXPECT_EQ(probe.body, GeneratedContent::bytes(3, 0, 1));

    // An open range runs to the last byte, offset 4999999, so 5000000 - 3000000 = 2000000 bytes
    // come back.
    auto tail = fetch(server.url("/f.bin"), {"Range: bytes=3000000-"});
    EXPECT_EQ(tail.status, 206);
    EXPECT_TRUE(has_header_line(tail.headers, "Content-Range: bytes 3000000-4999999/5000000"));
    EXPECT_EQ(tail.body, GeneratedContent::bytes(3, 3000000, 2000000));

    auto middle = fetch(server.url("/f.bin"), {"Range: bytes=10-19"});
    EXPECT_TRUE(has_header_line(middle.headers, "Content-Range: bytes 10-19/5000000"));
    EXPECT_EQ(middle.body, GeneratedContent::bytes(3, 10, 10));

    // Offsets end at 4999999, so this start is the first one that cannot be satisfied.
    auto beyond = fetch(server.url("/f.bin"), {"Range: bytes=5000000-"});
    EXPECT_EQ(beyond.status, 416);
    EXPECT_TRUE(has_header_line(beyond.headers, "Content-Range: bytes */5000000"));

    // Requests are logged in the order sent, the refused one included. Indexes start at 0, so
    // log[2] is the tail request.
    const auto log = server.requests("/f.bin");
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(server.request_count("/f.bin"), 5);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].target, "/f.bin?x=1");
    // The header was sent as "X-Test": lookup by name ignores case.
    EXPECT_EQ(log[0].header("x-test"), "one");
    EXPECT_FALSE(log[0].has_header("Range"));
    EXPECT_TRUE(log[1].is_probe());
    EXPECT_EQ(log[2].header("Range"), "bytes=3000000-");
    EXPECT_EQ(log[2].index, 2);
}

TEST(TestServer, SwitchesChangeAnswers) {
    TestServer server;
    Resource r;
    r.size = 1000;
    r.honour_first = 1; // the probe is honoured, later ranges are not
    r.content_disposition = "attachment; filename=\"a.txt\"";
    r.statuses.push_back({match::range("bytes=5-"), 503});
    server.set("/r", r);

    EXPECT_EQ(fetch(server.url("/r"), {"Range: bytes=0-0"}).status, 206);
    // The probe used up the one honoured range, so this gets the whole 1000 bytes with status 200,
    // as from a server without range support.
    auto ignored = fetch(server.url("/r"), {"Range: bytes=10-"});
    EXPECT_EQ(ignored.status, 200);
    EXPECT_EQ(ignored.body.size(), 1000u);
    EXPECT_TRUE(has_header_line(ignored.headers, "Content-Disposition: attachment; filename=\"a.txt\""));
    EXPECT_EQ(fetch(server.url("/r"), {"Range: bytes=5-"}).status, 503);

    server.update("/r", [](Resource& res) {
        res.statuses.clear();
        // A value of -1 lifts the limit, so ranges are honoured again however many requests came
        // before.
        res.honour_first = -1;
        res.range_start_shift = 100;
    });
    auto shifted = fetch(server.url("/r"), {"Range: bytes=10-"});
    // The requested start 10 is shifted by 100, and the header and body agree on it: offsets 110
    // to 999 are 890 bytes.
    EXPECT_TRUE(has_header_line(shifted.headers, "Content-Range: bytes 110-999/1000"));
    EXPECT_EQ(shifted.body, GeneratedContent::bytes(1, 110, 890));

    server.update("/r", [](Resource& res) {
        res.range_start_shift = 0;
        res.length_mode = Resource::Length::Chunked;
    });
    auto chunked = fetch(server.url("/r"));
    EXPECT_EQ(chunked.body, TestServer::content(1000));
    // A chunked answer carries no length up front; libcurl removes the chunk framing, so the body
    // still compares equal.
    EXPECT_EQ(chunked.headers.find("Content-Length"), std::string::npos);

    server.redirect_chain("/hop", 3, "/r");
    auto redirected = fetch(server.url("/hop"), {"Range: bytes=0-0"});
    EXPECT_EQ(redirected.status, 302); // this client does not follow
    EXPECT_EQ(server.request_count("/hop"), 1);
}

TEST(TestServer, BodyFaults) {
    TestServer server;
    Resource r;
    r.size = 200000;
    r.close_after = 50000;
    // Only the first request is cut, at 50000 of 200000 bytes, so the same resource then serves a
    // complete second download.
    r.close_when = match::first(1);
    server.set("/drop", r);

    auto dropped = fetch(server.url("/drop"));
    EXPECT_EQ(dropped.code, CURLE_PARTIAL_FILE) << dropped.error;
    EXPECT_EQ(dropped.body.size(), 50000u);
    auto second = fetch(server.url("/drop"));
    EXPECT_EQ(second.code, CURLE_OK) << second.error;
    EXPECT_EQ(second.body.size(), 200000u);

    server.update("/drop", [](Resource& res) {
        // The first request is already spent, so the fault must now match every one. A reset shows
        // up as a receive error, unlike the early close above.
        res.close_when = match::all();
        res.reset = true;
    });
    auto reset = fetch(server.url("/drop"));
    EXPECT_EQ(reset.code, CURLE_RECV_ERROR) << reset.error;

    Resource stall;
    stall.size = 1000;
    stall.stall_after = 100;
    stall.stall_for = std::chrono::seconds(30);
    server.set("/stall", stall);
    const auto started = std::chrono::steady_clock::now();
    auto timed_out = fetch(server.url("/stall"), {}, {}, 1);
    EXPECT_EQ(timed_out.code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(timed_out.body.size(), 100u);
    // The stall lasts 30 seconds and the client gives up after 1, so staying under 10 shows that
    // the fetch did not wait it out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(TestServer, TlsWithTheTestCa) {
    TestServer trusted(TestServer::Tls::Trusted);
    trusted.serve("/t", 10000);
    auto ok = fetch(trusted.url("/t"), {}, TestServer::ca_file());
    ASSERT_EQ(ok.code, CURLE_OK) << ok.error;
    EXPECT_EQ(ok.body, TestServer::content(10000));

    for (auto kind : {TestServer::Tls::SelfSigned, TestServer::Tls::Expired, TestServer::Tls::WrongHost}) {
        TestServer bad(kind);
        bad.serve("/t", 10);
        auto refused = fetch(bad.url("/t"), {}, TestServer::ca_file());
        EXPECT_NE(refused.code, CURLE_OK);
        // The client knows the test CA here too, so it is the certificate that is refused. That
        // happens in the handshake, before any HTTP request is sent, hence the count of 0.
        EXPECT_EQ(bad.request_count("/t"), 0);
    }
}

#ifndef _WIN32
#include "support/Process.h"
#include "support/TempDir.h"

#include <csignal>
#include <filesystem>

TEST(TestSupport, ProcessCapturesStreamsExitCodesAndSignals) {
    TempDir home;
    // The child shell expands $HOME, so its output shows that the given environment reached it.
    auto done = Process::run("/bin/sh", {"-c", "echo \"out $HOME\"; echo err >&2; exit 3"}, {{"HOME", home.str()}});
    EXPECT_EQ(done.exit_code, 3);
    EXPECT_EQ(done.out, "out " + home.str() + "\n");
    EXPECT_EQ(done.err, "err\n");

    // With exec, sleep takes over the shell's process, so the signal hits it directly. Waiting for
    // "ready" makes sure the shell is running first.
    Process sleeper("/bin/sh", {"-c", "echo ready >&2; exec sleep 30"});
    ASSERT_TRUE(sleeper.wait_for_stderr("ready", std::chrono::seconds(10)));
    EXPECT_TRUE(sleeper.running());
    sleeper.send_signal(SIGINT);
    // Death by a signal is reported the way shells do it: SIGINT is 2, giving 130.
    EXPECT_EQ(sleeper.wait(std::chrono::seconds(10)), 128 + SIGINT);
    EXPECT_TRUE(std::filesystem::exists(ZAVRI_GET_EXE));
}

TEST(TestSupport, TempDirIsRemoved) {
    std::filesystem::path kept;
    {
        TempDir dir;
        kept = dir.path();
        std::filesystem::create_directories(dir / "a" / "b");
        // Without write permission on "a", an ordinary user cannot delete "b" inside it, which
        // makes this tree harder to remove than a plain one.
        std::filesystem::permissions(dir / "a", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        EXPECT_TRUE(std::filesystem::is_directory(kept));
    }
    // The inner scope has ended, so the destructor of dir has run; only the copied path is left to
    // check.
    EXPECT_FALSE(std::filesystem::exists(kept));
}
#endif
