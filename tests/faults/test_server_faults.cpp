// Servers that misbehave during a real zavri-get run. A fault either heals
// through the segment retries, or ends the run with a clear message while the
// partial data stays sound and resumable and an existing destination stays as
// it was; a run without the fault then completes with the right bytes.

#include "faults/FaultSupport.h"

#include <functional>

using namespace zavri;
using namespace zavri::test;

namespace {

// That is 16,777,216 + 250,000 = 17,027,216 bytes. The cuts and stalls in the table come at
// 100,000 to 5,000,000 bytes, so each of them falls inside a body.
constexpr std::int64_t SIZE = 16 * 1024 * 1024 + 250000; // two segments
constexpr std::uint64_t SEED = 42;
// Written to the destination before the runs. A failing run must leave it there byte for byte, and
// a completed one must replace it.
const std::string OLD = "the file that was here before";

// One row of the table: a fault, how zavri-get is run against it, and how that run must end.
struct Case {
    // Becomes the last part of the test's name, so it must be unique in the table and made of
    // letters and digits only; the free wording goes into name.
    const char* id;
    const char* name;
    int connections;
    // Applied after the optional broken first run, so it meets the run under test and not the one
    // that prepares the partial data.
    std::function<void(TestServer&, const std::string& path)> fault;
    int exit_code;           // 0: the fault heals; else the kind's exit status
    // Looked for in stderr only when exit_code is not 0; rows that heal have nothing to match.
    std::string message;     // part of the stderr line on failure
    bool partial_first = false; // a broken first run leaves a partial temporary file
    // Passed to every run of the row, the rerun without the fault included, and placed before the
    // URL.
    std::vector<std::string> extra_args = {};
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failure would print the parameter as raw bytes.
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

// Takes the server first, so that a row's lambda can pass its own two arguments straight on and
// stay short.
void with(TestServer& s, const std::string& path, const std::function<void(Resource&)>& change)
{
    s.update(path, change);
}

// The table is built at the first call and lives until the program ends, so the returned reference
// stays valid.
const std::vector<Case>& cases()
{
    static const std::vector<Case> table = {
        {"ClosedMidBodySingle", "closed mid-body, one connection", 1,
         [](TestServer& s, const std::string& p) { with(s, p, [](Resource& r) { r.close_after = 3'000'000; r.close_when = match::not_probe(); }); },
         EXIT_NETWORK, "transfer closed"},
        {"ResetMidBodySingle", "TCP reset mid-body, one connection", 1,
         [](TestServer& s, const std::string& p) {
             // The match leaves out the probe but sets no count, so the retries are cut as well
             // and the run has to give up. The rows that heal limit the count with first_of.
             with(s, p, [](Resource& r) { r.close_after = 3'000'000; r.reset = true; r.close_when = match::not_probe(); });
         },
         EXIT_NETWORK, "reset"},
        {"ClosedOnTwoSegmentRequests", "closed mid-body on two segment requests", 2,
         [](TestServer& s, const std::string& p) {
             // Only the first two transfer requests are cut, each after 100,000 bytes. Later ones
             // are answered in full, so the retries can finish the segments.
             with(s, p, [](Resource& r) { r.close_after = 100'000; r.close_when = match::first_of(2, match::not_probe()); });
         },
         0, ""},
        {"ResetOnTwoSegmentRequests", "TCP reset on two segment requests", 2,
         [](TestServer& s, const std::string& p) {
             with(s, p, [](Resource& r) {
                 r.close_after = 100'000;
                 r.reset = true;
                 r.close_when = match::first_of(2, match::not_probe());
             });
         },
         0, ""},
        {"Status503OnSomeSegments", "503 on some segment requests", 2,
         [](TestServer& s, const std::string& p) {
             // Three refusals over two segments mean that at least one segment is refused twice,
             // so a single retry is not enough to heal this row.
             with(s, p, [](Resource& r) { r.statuses.push_back({match::first_of(3, match::not_probe()), 503}); });
         },
         0, ""},
        {"RangesOnlyForTheProbeSegments", "ranges honoured by the probe only, segments", 2,
         [](TestServer& s, const std::string& p) { with(s, p, [](Resource& r) { r.honour_first = 1; }); }, EXIT_PROTOCOL,
         "Server stopped honoring Range requests (HTTP 200)"},
        {"RangesOnlyForTheProbeResume", "ranges honoured by the probe only, resume starts over", 1,
         [](TestServer& s, const std::string& p) { with(s, p, [](Resource& r) { r.honour_first = 1; }); }, 0, "",
         true},
        {"WrongContentRangeSegments", "wrong Content-Range on segment answers", 2,
         [](TestServer& s, const std::string& p) { with(s, p, [](Resource& r) { r.range_start_shift = 7; }); }, EXIT_PROTOCOL,
         "Server sent the wrong range for segment"},
        {"WrongContentRangeResume", "wrong Content-Range on the resume answer", 1,
         [](TestServer& s, const std::string& p) { with(s, p, [](Resource& r) { r.range_start_shift = 7; }); }, EXIT_PROTOCOL,
         "Server resumed at the wrong place", true},
        {"BodyShorterThanLength", "body shorter than its Content-Length", 1,
         [](TestServer& s, const std::string& p) { with(s, p, [](Resource& r) { r.body_delta = -1000; }); }, EXIT_NETWORK,
         "transfer closed"},
        {"BodyLongerThanLength", "body longer than its Content-Length", 1,
         [](TestServer& s, const std::string& p) { with(s, p, [](Resource& r) { r.body_delta = 1000; }); }, 0, ""},
        {"CloseDelimitedBodyTooLong", "close-delimited body longer than the size", 1,
         [](TestServer& s, const std::string& p) {
             // Without a Content-Length the end of the body is the end of the connection, so the
             // client cannot tell the 1000 extra bytes from real ones until it compares sizes:
             // 17,028,216 against 17,027,216. With a length, as in the row above, the surplus lies
             // outside the answer and the run succeeds.
             with(s, p, [](Resource& r) {
                 r.body_delta = 1000;
                 r.length_mode = Resource::Length::CloseDelimited;
             });
         },
         EXIT_PROTOCOL, "Final size mismatch: expected " + std::to_string(SIZE) + ", got " + std::to_string(SIZE + 1000)},
        {"StallSingle", "stall longer than the read time-out, one connection", 1,
         [](TestServer& s, const std::string& p) {
             // The 6 second pause outlasts the 1 second read time-out given in extra_args, and it
             // meets every transfer request, so retrying does not help.
             with(s, p, [](Resource& r) {
                 r.stall_after = 2'000'000;
                 r.stall_for = std::chrono::milliseconds(6000);
                 r.stall_when = match::not_probe();
             });
         },
         EXIT_NETWORK, "Read timed out", false, {"--read-timeout", "1"}},
        {"StallOneSegmentHeals", "stall on one segment request heals", 2,
         [](TestServer& s, const std::string& p) {
             // Here only the first transfer request stalls. Its time-out after 1 second leads to a
             // retry that the server answers without a pause.
             with(s, p, [](Resource& r) {
                 r.stall_after = 500'000;
                 r.stall_for = std::chrono::milliseconds(6000);
                 r.stall_when = match::first_of(1, match::not_probe());
             });
         },
         0, "", false, {"--read-timeout", "1"}},
        {"Status416OnResume", "416 on resume", 1,
         [](TestServer& s, const std::string& p) {
             with(s, p, [](Resource& r) {
                 // Only a request that is not the probe and carries a Range header gets the 416,
                 // so it is the resume itself that is refused.
                 r.statuses.push_back({[](const RecordedRequest& q) { return !q.is_probe() && !q.header("Range").empty(); }, 416});
             });
         },
         EXIT_HTTP_STATUS, "416", true},
    };
    return table;
}

} // namespace

class ServerFault : public ::testing::TestWithParam<Case> {};

// Each row runs up to three times against one sandbox: an optional broken run that leaves partial
// data, the run with the fault, and after a failure a run without it.
TEST_P(ServerFault, HealsOrFailsClearlyWithDataKept)
{
    const Case& c = GetParam();
    SCOPED_TRACE(c.name);
    TestServer server;
    {
        const std::string path = "/f.bin";
        server.serve(path, SIZE, SEED);
        Sandbox box;
        const std::string url = server.url(path);
        const fs::path dest = box.downloads / "f.bin";
        const fs::path root = box.parts_root(url, dest.string());
        { std::ofstream(dest, std::ios::binary) << OLD; }
        // Builds a new list at each call, so the broken first run can add options of its own
        // without changing the later runs.
        const auto args = [&] {
            std::vector<std::string> a{"-q", "-c", std::to_string(c.connections)};
            a.insert(a.end(), c.extra_args.begin(), c.extra_args.end());
            a.push_back(url);
            a.push_back(dest.string());
            return a;
        };

        std::int64_t partial_before = 0;
        std::string partial_bytes;
        if (c.partial_first) {
            // The cut at 5,000,000 bytes leaves a partial file for the faulty run to resume from.
            server.update(path, [](Resource& r) { r.close_after = 5'000'000; r.close_when = match::not_probe(); });
            // Without retries, so that the break leaves partial data behind.
            auto once = args();
            once.insert(once.begin(), {"--retry", "0"});
            const auto broken = box.run(once);
            // Fatal, because without this failure there is no partial file and the row would test
            // a fresh download instead of a resume.
            ASSERT_EQ(broken.exit_code, EXIT_NETWORK) << describe(broken);
            partial_before = size_or_zero(dest.string() + ".zavri.part");
            ASSERT_GT(partial_before, 0);
            partial_bytes = read_all(dest.string() + ".zavri.part");
            // Puts the plain resource back, so that the cut of the first run does not mix with the
            // row's own fault.
            server.serve(path, SIZE, SEED);
        }

        c.fault(server, path);
        server.clear_requests();
        const auto faulty = box.run(args(), 90s);
        EXPECT_EQ(faulty.exit_code, c.exit_code) << describe(faulty);
        // A healed run is judged by the content alone; how many requests it took does not matter.
        if (c.exit_code == 0) {
            EXPECT_EQ(sha_of(dest), TestServer::content_sha256(SIZE, SEED));
        } else {
            EXPECT_NE(faulty.err.find("zavri-get: "), std::string::npos) << faulty.err;
            EXPECT_NE(faulty.err.find(c.message), std::string::npos) << faulty.err;
            // This has to come before the rerun, which completes the download and takes the
            // partial data away.
            expect_partial_data_sound(root, dest, SIZE, SEED);
            EXPECT_EQ(read_all(dest), OLD) << "the destination changed on a failure";
            if (c.partial_first) { // a refused resume leaves the temporary file as it was
                EXPECT_EQ(read_all(dest.string() + ".zavri.part"), partial_bytes);
            }

            // The same download without the fault picks up what is on disk.
            const auto expected = missing_ranges(root, dest, SIZE, c.connections);
            // The missing ranges were worked out just before, while the record of the failed run
            // still lay on disk. They are what the rerun's requests are compared with.
            server.serve(path, SIZE, SEED);
            // Drops the faulty run's requests, which would otherwise be counted as asked by the
            // rerun.
            server.clear_requests();
            const auto rerun = box.run(args());
            EXPECT_EQ(rerun.exit_code, 0) << describe(rerun);
            expect_asked_exactly(transfer_ranges(server, path), expected, SIZE);
            EXPECT_EQ(sha_of(dest), TestServer::content_sha256(SIZE, SEED));
        }
        std::error_code ec;
        // Checked for both outcomes, since a failing row has also been completed by its rerun at
        // this point. Neither working file may outlive a completed download.
        EXPECT_FALSE(fs::exists(dest.string() + ".zavri.part", ec));
        EXPECT_FALSE(fs::exists(dest.string() + ".zavri.merging", ec));
    }
}

// Names each test after its id, as in
// Table/ServerFault.HealsOrFailsClearlyWithDataKept/StallSingle, so that a single row can be
// picked with a filter.
INSTANTIATE_TEST_SUITE_P(Table, ServerFault, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.id); });

TEST(ServerFaults, RedirectLoopFailsAndWritesNothing)
{
    TestServer server;
    server.redirect_loop("/loop");
    Sandbox box;
    const auto r = box.run({"-q", server.url("/loop"), box.downloads.str()});
    EXPECT_EQ(r.exit_code, EXIT_NETWORK) << describe(r);
    EXPECT_NE(r.err.find("redirect"), std::string::npos) << r.err;
    // The run was given only the folder, so the whole tree is checked: no file of whatever name
    // may have been left in it.
    EXPECT_TRUE(tree(box.downloads.path()).empty());
}
