// Hostile input from servers. Names from Content-Disposition and from URLs,
// saved through a folder destination, must never put a file outside that
// folder nor a different file than the one reported in path_changed, never a
// hidden file nor one whose name steers a terminal; names the file system (or
// ZAVRI's partial data) would take otherwise end in a clear failure. Hostile size headers and huge
// headers end in a sound result or a clear failure, never a wrong file
// reported as complete.

#include "faults/FaultSupport.h"

#include "core/DownloadEngine.h"
#include "core/HttpClient.h"

#include <set>

using namespace zavri;
using namespace zavri::test;

namespace {

constexpr std::int64_t SIZE = 50000;

struct NameCase {
    std::string path;                 // URL path as sent (percent-encoded)
    std::optional<std::string> disposition;
    std::optional<std::string> name;  // the file that must appear; nothing: the run must fail
    std::string message = {};         // part of the failure message
};

std::string repeat(char c, std::size_t n)
{
    return std::string(n, c);
}

std::vector<NameCase> name_cases()
{
    const auto cd = [](std::string v) { return std::optional<std::string>(std::move(v)); };
    return {
        // Traversal and absolute forms keep only their last component.
        {"/u.bin", cd("attachment; filename=\"../x.bin\""), "x.bin"},
        {"/u.bin", cd("attachment; filename=\"..\\\\x.bin\""), "x.bin"},
        {"/u.bin", cd("attachment; filename=\"../../../../../../tmp/x.bin\""), "x.bin"},
        {"/u.bin", cd("attachment; filename=\"/etc/x.bin\""), "x.bin"},
        {"/u.bin", cd("attachment; filename=\"C:\\\\Windows\\\\x.bin\""), "x.bin"},
        {"/u.bin", cd("attachment; filename=\"\\\\\\\\server\\\\share\\\\x.bin\""), "x.bin"},
        {"/u.bin", cd("attachment; filename*=UTF-8''..%2F..%2Fx.bin"), "x.bin"},
        {"/u.bin", cd("attachment; filename*=UTF-8''..%5C..%5Cx.bin"), "x.bin"},
        {"/u.bin", cd("attachment; filename*=UTF-8''%2Fetc%2Fx.bin"), "x.bin"},
        {"/u.bin", cd("attachment; filename=\"x/\""), "x"},
        // Drive letters: only Windows reads a drive in "C:x".
        {"/u.bin", cd("attachment; filename=\"C:x.bin\""), "C:x.bin"},
        // Nothing left, or only dots and blanks: the URL's name, then the default.
        {"/u.bin", cd("attachment; filename*=UTF-8''%2E%2E"), "u.bin"},
        {"/u.bin", cd("attachment; filename=\"..\""), "u.bin"},
        {"/u.bin", cd("attachment; filename=\".\""), "u.bin"},
        {"/u.bin", cd("attachment; filename=\"   \""), "u.bin"},
        {"/u.bin", cd("attachment; filename=\" . \""), "u.bin"},
        {"/u.bin", cd("attachment; filename=\"\\\\\\\\\""), "u.bin"},
        {"/d/%2E%2E", cd("attachment; filename=\"/\""), "download.bin"},
        // Never a hidden file: a leading dot becomes "_".
        {"/u.bin", cd("attachment; filename=\"...\""), "_.."},
        {"/u.bin", cd("attachment; filename=.bashrc"), "_bashrc"},
        {"/u.bin", cd("attachment; filename*=UTF-8''%2E%2E%2F.ssh%2Fauthorized_keys"), "authorized_keys"},
        {"/home/.profile", std::nullopt, "_profile"},
        // Control characters (NUL, which would cut the path short, and newline
        // included) become "_"; other characters stay.
        {"/u.bin", cd("attachment; filename*=UTF-8''a%00b.bin"), "a_b.bin"},
        {"/u.bin", cd("attachment; filename*=UTF-8''%00"), "_"},
        {"/u.bin", cd("attachment; filename*=UTF-8''a%01%1F%7Fb%0A.bin"), "a___b_.bin"},
        {"/u.bin", cd("attachment; filename*=UTF-8''c1%C2%9B.bin%E2%80%AE"), "c1_.bin\xE2\x80\xAE"},
        // ZAVRI's own partial-data names are refused.
        {"/u.bin", cd("attachment; filename=\"big.bin.zavri.part\""), std::nullopt, "partial data"},
        {"/u.bin", cd("attachment; filename=\"big.bin.ZAVRI.merging\""), std::nullopt, "partial data"},
        {"/d/x.zavri.part", std::nullopt, std::nullopt, "partial data"},
        // Reserved on Windows only.
        {"/u.bin", cd("attachment; filename=\"CON\""), "CON"},
        {"/u.bin", cd("attachment; filename=\"aux.txt\""), "aux.txt"},
        {"/u.bin", cd("attachment; filename=\"lpt1\""), "lpt1"},
        // Length: 240 bytes fit with their partial data; a name with no room for it
        // beside it fails before any transfer.
        {"/u.bin", cd("attachment; filename=\"" + repeat('n', 240) + "\""), repeat('n', 240)},
        {"/u.bin", cd("attachment; filename=\"" + repeat('n', 256) + "\""), std::nullopt, "too long"},
        {"/u.bin", cd("attachment; filename*=UTF-8''" + repeat('m', 300)), std::nullopt, "too long"},
        // From the URL.
        {"/d/..%2Fx.bin", std::nullopt, "x.bin"},
        {"/d/%2E%2E%2F%2E%2E%2Fx.bin", std::nullopt, "x.bin"},
        {"/d/%2E%2E%5C%2E%2E%5Cx.bin", std::nullopt, "x.bin"},
        {"/d/C:%5Cx.bin", std::nullopt, "x.bin"},
        {"/d/%2E%2E", std::nullopt, "download.bin"},
        {"/d/%2E", std::nullopt, "download.bin"},
        {"/d/%2F", std::nullopt, "d"},
        {"/d/%2E%2E/", std::nullopt, "download.bin"},
        {"/d/a%00b.bin", std::nullopt, "a_b.bin"},
        {"/d/%20%20", std::nullopt, "  "},
        {"/d/" + repeat('u', 300), std::nullopt, std::nullopt, "too long"},
    };
}

struct Outcome {
    std::vector<std::string> path_changed;
    std::string end;      // "completed", "failed" or "cancelled"
    std::string detail;   // the completed path or the failure message
};

Outcome run_engine(const std::string& url, const fs::path& folder, const fs::path& parts, int connections)
{
    Outcome o;
    EngineCallbacks cb;
    cb.path_changed = [&](const std::string& p) { o.path_changed.push_back(p); };
    cb.completed = [&](const std::string& p, double) { o.end = "completed"; o.detail = p; };
    cb.failed = [&](ErrorKind, const std::string& m) { o.end = "failed"; o.detail = m; };
    cb.cancelled = [&] { o.end = "cancelled"; };
    DownloadEngine engine(1, url, folder.string(), connections, cb, EngineOptions{.parts_dir = parts});
    engine.run();
    return o;
}

std::string printable(const std::string& s)
{
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f) {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", c);
            out += b;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out.size() > 80 ? out.substr(0, 80) + "…" : out;
}

} // namespace

TEST(BadInput, HostileNamesStayInsideTheFolder)
{
    http_global_init();
    TestServer server;
    int tried = 0, inside = 0;
    for (const NameCase& c : name_cases()) {
        for (const int connections : {1, 2}) {
            SCOPED_TRACE(printable(c.path) + " " + printable(c.disposition.value_or("")) + " connections " +
                         std::to_string(connections));
            ++tried;
            Resource r;
            r.size = SIZE;
            r.seed = 3;
            r.content_disposition = c.disposition;
            server.set(c.path.substr(0, c.path.find('?')), r);
            TempDir root("zavri-names");
            TempDir parts("zavri-names-parts");
            const fs::path folder = root / "dl";
            fs::create_directories(folder);
            const Outcome o = run_engine(server.url(c.path), folder, parts.path(), connections);

            // Whatever happened, nothing exists beside the folder.
            bool stayed_inside = true;
            for (const auto& [rel, size] : tree(root.path()))
                if (rel != "dl" && rel.rfind("dl/", 0) != 0) {
                    ADD_FAILURE() << "written outside the folder: " << printable(rel);
                    stayed_inside = false;
                }
            if (stayed_inside)
                ++inside;

            std::set<std::string> in_folder;
            for (const auto& [rel, size] : tree(folder))
                in_folder.insert(rel);
            if (c.name) {
                ASSERT_EQ(o.end, "completed") << printable(o.detail);
                const std::string expected = (folder / *c.name).string();
                ASSERT_EQ(o.path_changed.size(), 1u);
                EXPECT_EQ(o.path_changed[0], expected) << printable(o.path_changed[0]);
                EXPECT_EQ(o.detail, expected);
                EXPECT_EQ(in_folder, std::set<std::string>{*c.name});
                EXPECT_EQ(sha_of(expected), TestServer::content_sha256(SIZE, 3));
            } else {
                EXPECT_EQ(o.end, "failed");
                EXPECT_NE(o.detail.find(c.message), std::string::npos) << printable(o.detail);
                EXPECT_TRUE(in_folder.empty()) << printable(*in_folder.begin());
            }
        }
    }
    std::printf("hostile names: %d tried, %d with nothing written outside the folder\n", tried, inside);
}

// Size headers and header sizes the grammars must survive. Every case ends
// either with the right bytes or with a clear failure; none reports a wrong
// file as complete.
TEST(BadInput, HostileSizeHeadersAndHugeHeaders)
{
    TestServer server;
    struct SizeCase {
        const char* name;
        std::function<void(Resource&)> change;
        int exit_code;       // ANY: either outcome
        std::string message; // on failure a part of it; on success the file name, if it matters
    };
    const auto no_ranges = [](Resource& r, std::string length) {
        r.honour_range = false;
        r.length_mode = Resource::Length::CloseDelimited;
        r.extra_headers = {{"Content-Length", std::move(length)}};
    };
    const std::string huge(100 * 1024, 'h');
    constexpr int ANY = -1; // success with the right bytes, or a clear failure
    const std::string TOO_LONG = "a header line is longer than 100 KB";
    const std::vector<SizeCase> cases = {
        // The probe passes it on as an unknown size; the transfer's own client may
        // then refuse the header. Either end is sound.
        {"Content-Length negative", [&](Resource& r) { no_ranges(r, "-5"); }, ANY, "Content-Length"},
        {"Content-Length not a number", [&](Resource& r) { no_ranges(r, "12abc"); }, EXIT_PROTOCOL, "Invalid Content-Length: '12abc'"},
        {"Content-Length beyond 64 bits", [&](Resource& r) { no_ranges(r, "99999999999999999999"); }, EXIT_PROTOCOL,
         "Invalid Content-Length"},
        {"Content-Length at the 64-bit limit", [&](Resource& r) { no_ranges(r, "9223372036854775807"); }, EXIT_NETWORK,
         "transfer closed"},
        {"Content-Length hex", [&](Resource& r) { no_ranges(r, "0x10"); }, EXIT_PROTOCOL, "Invalid Content-Length"},
        {"Content-Range without total", [](Resource& r) { r.content_range_value = "bytes 0-0/"; }, 0, ""},
        {"Content-Range with =", [](Resource& r) { r.content_range_value = "bytes=0-0/50000"; }, 0, ""},
        {"Content-Range negative total", [](Resource& r) { r.content_range_value = "bytes 0-0/-5"; }, 0, ""},
        {"Content-Range exponent", [](Resource& r) { r.content_range_value = "bytes 0-0/5e4"; }, EXIT_PROTOCOL,
         "Final size mismatch: expected 5, got 50000"},
        {"Content-Range total beyond 64 bits",
         [](Resource& r) { r.content_range_value = "bytes 0-0/99999999999999999999"; }, EXIT_PROTOCOL, "Content-Range"},
        {"Content-Range start beyond 64 bits",
         [](Resource& r) { r.content_range_value = "bytes 99999999999999999999-0/50000"; }, 0, ""},
        {"Content-Range empty", [](Resource& r) { r.content_range_value = ""; }, 0, ""},
        {"Content-Range of 100 KB", [&](Resource& r) { r.content_range_value = "bytes " + huge; }, EXIT_PROTOCOL, TOO_LONG},
        {"a header of 100 KB", [&](Resource& r) { r.extra_headers = {{"X-Padding", huge}}; }, EXIT_PROTOCOL, TOO_LONG},
        {"Content-Disposition of 100 KB",
         [&](Resource& r) { r.content_disposition = "attachment; x=" + huge + "; filename=\"n.bin\""; }, EXIT_PROTOCOL,
         TOO_LONG},
        {"Content-Disposition of 90 KB",
         [&](Resource& r) { r.content_disposition = "attachment; x=" + std::string(90 * 1024, 'h') + "; filename=\"n.bin\""; },
         0, "n.bin"},
        {"Content-Range of 90 KB",
         [&](Resource& r) { r.content_range_value = std::string(90 * 1024, ' ') + "bytes 0-0/50000"; }, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Resource r;
        r.size = SIZE;
        r.seed = 4;
        c.change(r);
        server.set("/s.bin", r);
        Sandbox box;
        const auto result = box.run({"-q", "-c", "1", server.url("/s.bin"), box.downloads.str()}, 60s);
        if (c.exit_code != ANY) {
            EXPECT_EQ(result.exit_code, c.exit_code) << describe(result);
        }
        if (result.exit_code == 0) {
            const fs::path file = fs::path(result.out.substr(0, result.out.find('\n')));
            EXPECT_EQ(file.parent_path(), box.downloads.path()) << result.out;
            if (c.exit_code == 0 && !c.message.empty()) {
                EXPECT_EQ(file.filename(), c.message);
            }
            EXPECT_EQ(sha_of(file), TestServer::content_sha256(SIZE, 4));
        } else {
            EXPECT_GE(result.exit_code, EXIT_NETWORK) << describe(result); // a failure of a known kind
            EXPECT_NE(result.err.find("zavri-get: "), std::string::npos) << result.err;
            EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        }
    }
}

// 3xx answers that libcurl does or does not follow, with a body. An answer it
// does not follow (no usable Location) is the final one: its body is the file.
// One it follows has its body skipped. Neither may crash, and the probe reads
// no body of either.
TEST(BadInput, RedirectsWithABody)
{
    TestServer server;
    // More than one block, so that body bytes are written while the answer runs.
    constexpr std::int64_t BODY = 3 * 1024 * 1024 + 17;
    server.serve("/real.bin", BODY, 6);
    struct RedirectCase {
        const char* name;
        std::string location;
        int status;
        std::uint64_t expected_seed; // the body that must arrive
    };
    const std::vector<RedirectCase> cases = {
        {"empty Location", "", 302, 5},
        {"blank Location", "   ", 302, 5},
        {"empty Location, 307", "", 307, 5},
        {"empty Location, 301", "", 301, 5},
        {"Location followed, body skipped", "/real.bin", 302, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Resource r;
        r.size = BODY;
        r.seed = 5;
        r.redirect_to = c.location;
        r.redirect_status = c.status;
        r.redirect_with_body = true;
        server.set("/moved.bin", r);
        Sandbox box;
        const auto result = box.run({"-q", "-c", "4", server.url("/moved.bin"), box.downloads.str()}, 60s);
        ASSERT_EQ(result.exit_code, 0) << describe(result);
        const fs::path file = fs::path(result.out.substr(0, result.out.find('\n')));
        EXPECT_EQ(sha_of(file), TestServer::content_sha256(BODY, c.expected_seed));
    }

    // The probe stops at the head even when a gibibyte follows it.
    Resource big;
    big.size = std::int64_t(1) << 30;
    big.redirect_to = "";
    big.redirect_with_body = true;
    server.set("/big-moved.bin", big);
    http_global_init();
    const auto probe = probe_url(server.url("/big-moved.bin"));
    EXPECT_EQ(probe.total_size, std::int64_t(1) << 30);
    EXPECT_EQ(probe.final_url, server.url("/big-moved.bin"));
    EXPECT_LT(server.bytes_sent("/big-moved.bin"), 64 << 20);
}
