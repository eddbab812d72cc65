// Moving a download to another URL: which answers count as the same file, and
// the controller carrying partial data over to a new address (or deleting it)
// against the real engine and the test server.
#include "core/AddressChange.h"
#include "core/ControlFile.h"
#include "core/DownloadController.h"
#include "core/DownloadEngine.h"
#include "core/DownloadError.h"
#include "core/FileLock.h"
#include "core/network.h"

#include "support/FileBytes.h"
#include "support/CoreEventLoop.h"
#include "support/TempDir.h"
#include "support/TestServer.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zavri::test::Resource;
using zavri::test::TempDir;
using zavri::test::TestServer;

namespace zavri {
namespace {

using test::ensure_app;
using test::wait_until;

// The size reasons expected in the rule cases spell this value out as 4.0 MB (4194304 bytes), so a
// change here must be made in those strings too.
constexpr std::int64_t SIZE = 4 * 1048576;
// Together with the size this picks the served bytes: the final file is compared with the content
// generated from the same pair, and SEED + 1 gives a file of equal length but other bytes.
constexpr std::uint64_t SEED = 7;

// ---- which answers are the same file (no server: records and answers as values) ----

struct SameFileCase {
    const char* name;
    // An empty optional means the header was absent when the download was recorded; the etag and
    // lm fields below hold what the new address answers.
    std::optional<std::string> rec_etag, rec_lm;
    std::int64_t probe_size;
    std::optional<std::string> etag, lm;
    bool ranges;
    std::vector<std::string> expected; // the reasons' beginnings; empty: the same file
};

TEST(AddressChangeRule, SameSizeAndValidatorOrTheReasonsWhyNot)
{
    const std::string lm1 = "Mon, 01 Jun 2026 10:00:00 GMT", lm2 = "Tue, 02 Jun 2026 10:00:00 GMT";
    // Reasons are compared by position, so the row with two of them fixes their order: size first,
    // then ranges. In the "other size" row one extra byte still rounds to 4.0 MB, so the text has
    // to carry the exact byte counts to show any difference.
    const std::vector<SameFileCase> cases = {
        {"same strong ETag", "\"v1\"", std::nullopt, SIZE, "\"v1\"", std::nullopt, true, {}},
        {"same ETag, Last-Modified ignored", "\"v1\"", lm1, SIZE, "\"v1\"", lm2, true, {}},
        {"same Last-Modified, no ETag", std::nullopt, lm1, SIZE, std::nullopt, lm1, true, {}},
        {"ETag only on the record, same Last-Modified", "\"v1\"", lm1, SIZE, std::nullopt, lm1, true, {}},
        {"other ETag", "\"v1\"", lm1, SIZE, "\"v2\"", lm1, true, {"ETag: \"v1\" recorded, \"v2\" at the new address"}},
        {"other Last-Modified", std::nullopt, lm1, SIZE, std::nullopt, lm2, true,
         {"Last-Modified: " + lm1 + " recorded, " + lm2 + " at the new address"}},
        {"ETag gone, no Last-Modified", "\"v1\"", std::nullopt, SIZE, std::nullopt, std::nullopt, true,
         {"ETag: \"v1\" recorded, none at the new address"}},
        {"weak ETags vouch for no bytes", "W/\"v1\"", std::nullopt, SIZE, "W/\"v1\"", std::nullopt, true,
         {"The server named no version"}},
        {"other size", "\"v1\"", std::nullopt, SIZE + 1, "\"v1\"", std::nullopt, true,
         {"Size: 4.0 MB (4194304 bytes) recorded, 4.0 MB (4194305 bytes) at the new address"}},
        {"unknown size", "\"v1\"", std::nullopt, 0, "\"v1\"", std::nullopt, false,
         {"Size: 4.0 MB recorded, unknown at the new address", "The new address does not serve byte ranges"}},
        {"no ranges", "\"v1\"", std::nullopt, SIZE, "\"v1\"", std::nullopt, false,
         {"The new address does not serve byte ranges"}},
    };
    TempDir tmp{"zavri-address-rule"};
    const fs::path parts = tmp.path() / "parts";
    const std::string url = "http://127.0.0.1:1/old.bin";
    const std::string dest = (tmp.path() / "out.bin").string();
    // The folder name is derived from id, URL and destination. The same three values go to
    // AddressChange below, which is how it finds this folder.
    const fs::path dir = parts / DownloadEngine::parts_dir_name(1, url, dest);
    fs::create_directories(dir);
    for (const SameFileCase& c : cases) {
        SCOPED_TRACE(c.name);
        ControlFile record;
        record.url = url;
        record.final_url = url;
        // The record holds the key form of the destination, not the raw path.
        record.destination = DownloadEngine::destination_key(dest);
        record.total = SIZE;
        record.etag = c.rec_etag;
        record.last_modified = c.rec_lm;
        record.ranges.add(0, 1000);
        // Each case overwrites the record of the one before, so no validator leaks from row to
        // row.
        record.write(dir / ControlFile::NAME);
        ProbeResult probe;
        probe.final_url = "http://127.0.0.1:1/new.bin";
        probe.filename = "new.bin";
        probe.total_size = c.probe_size;
        probe.supports_ranges = c.ranges;
        probe.etag = c.etag;
        probe.last_modified = c.lm;

        // Built only after the record is on disk, so that it sees this case's values.
        const AddressChange change(parts, 1, url, dest);
        ASSERT_TRUE(change.record());
        EXPECT_EQ(change.folder(), dir);
        const std::vector<std::string> why = change.differences(probe);
        // The counts must match before the loop indexes both lists with the same i.
        ASSERT_EQ(why.size(), c.expected.size()) << (why.empty() ? "" : why.front());
        // rfind with position 0 matches only at the start, so a reason may go on after the
        // expected text but may not begin differently.
        for (std::size_t i = 0; i < why.size(); ++i)
            EXPECT_EQ(why[i].rfind(c.expected[i], 0), 0u) << why[i];
        // keep is tried only where a refusal is expected. A case that counts as the same file
        // never calls it, so the folder stays in place for the next row.
        if (!why.empty()) {
            EXPECT_THROW(change.keep("http://127.0.0.1:1/new.bin", probe), DownloadError);
            EXPECT_TRUE(fs::exists(dir / ControlFile::NAME)); // refused: nothing moved
        }
    }

    // Without a record, bytes on disk vouch for nothing; without any bytes
    // there is nothing to mix, whatever the new address answers.
    fs::remove_all(dir);
    // This answer names no ETag and no Last-Modified, yet the first check finds no differences,
    // because there are no old bytes it could be mixed with.
    ProbeResult any;
    any.total_size = SIZE;
    any.supports_ranges = true;
    EXPECT_TRUE(AddressChange(parts, 1, url, dest).differences(any).empty());
    // Partial bytes lie beside the destination under this suffix, apart from the record's folder,
    // so they can exist without a record.
    test::write_bytes(dest + ".zavri.part", "partial bytes");
    const auto why = AddressChange(parts, 1, url, dest).differences(any);
    ASSERT_EQ(why.size(), 1u);
    EXPECT_EQ(why[0], "No record vouches for the partial data");
}

// ---- the controller against the engine and the server ----

class AddressChangeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ensure_app();
        // Built here and not in the member list, so that ensure_app has run first.
        c = std::make_unique<DownloadController>(tmp.path() / "zavri.db", EngineOptions{.parts_dir = parts});
    }
    void TearDown() override
    {
        for (const auto& [id, engine] : c->live_engines())
            engine->cancel();
        // The wait lets the cancelled engines leave the controller before the fixture's members
        // are destroyed.
        EXPECT_TRUE(wait_until([&] { return c->live_engines().empty(); }));
    }

    // The file with a version, served slowly at `path`.
    void serve(const std::string& path, const std::string& etag, std::int64_t rate)
    {
        Resource r;
        r.size = SIZE;
        r.seed = SEED;
        r.etag = etag;
        r.rate = rate;
        server.set(path, r);
    }

    // A single-connection download of /old.bin stopped with some of its bytes on disk.
    std::int64_t stopped_with_partial_data(const std::string& destination)
    {
        serve("/old.bin", "\"v1\"", 256 * 1024);
        const std::int64_t id = c->add_download(server.url("/old.bin"), destination, 1);
        c->start(id);
        // Stopping just after 100000 of 4194304 bytes leaves a real remainder to fetch, and the
        // reduced rate gives time to catch the transfer midway.
        EXPECT_TRUE(wait_until([&] { return c->db.get(id)->downloaded > 100000; }));
        c->stop(id);
        // Both conditions matter: the row must say Stopped and the engine must be gone, since an
        // address change is refused while an engine holds the download.
        EXPECT_TRUE(wait_until([&] { return c->engine(id) == nullptr && c->db.get(id)->status == "Stopped"; }));
        return id;
    }

    // The first byte the transfer asked the server for at path.
    std::int64_t first_byte_asked(const std::string& path) const
    {
        for (const auto& r : server.requests(path)) {
            if (r.is_probe())
                continue;
            const std::string range = r.header("Range");
            // For example "bytes=1000-" gives 1000, as stoll stops at the dash. A request without
            // such a range starts at 0.
            return range.rfind("bytes=", 0) == 0 ? std::stoll(range.substr(6)) : 0;
        }
        // No transfer request was seen; -1 fails both the "greater than 0" and the "equal to 0"
        // checks of the callers.
        return -1;
    }

    // Declaration order counts: parts is computed from tmp, and destruction runs in reverse, so
    // the controller goes before the server and the folder.
    TempDir tmp{"zavri-address"};
    fs::path parts = tmp.path() / "parts";
    TestServer server;
    std::unique_ptr<DownloadController> c;
};

TEST_F(AddressChangeTest, SameFileAtTheNewAddressContinuesFromThePartialData)
{
    // The first destination is a folder: the parts directory was named after
    // it, and is found through its record once the destination is a file.
    const std::int64_t id = stopped_with_partial_data(tmp.str());
    const std::string file = (tmp.path() / "old.bin").string();
    ASSERT_EQ(c->db.get(id)->output_path, file);
    const std::int64_t kept = test::size_of(file + ".zavri.part");
    ASSERT_GT(kept, 0);
    server.update("/old.bin", [](Resource& r) { r.statuses = {{test::match::all(), 403}}; }); // the link expired

    // Same ETag, size and seed as the old address, so the bytes already on disk fit this file.
    serve("/new.bin", "\"v1\"", 0);
    const ProbeResult probe = probe_url(server.url("/new.bin"));
    EXPECT_TRUE(c->address_differences(id, probe).empty());
    // Not while an engine holds the download: the record must not change under it.
    {
        // The lock's name still comes from the folder given as destination, not from the resolved
        // file. It is released at the end of this block, which lets the next change succeed.
        FileLock engine_lock(parts / (DownloadEngine::parts_dir_name(id, server.url("/old.bin"), tmp.str()) + ".lock"));
        ASSERT_TRUE(engine_lock.acquired());
        EXPECT_THROW(c->change_address(id, server.url("/new.bin"), probe, true), DownloadError);
        EXPECT_EQ(c->db.get(id)->url, server.url("/old.bin"));
    }
    c->change_address(id, server.url("/new.bin"), probe, true);
    // Counted after the change, so the comparison at the end shows that the resumed transfer never
    // went back to the old address.
    const int asked_old = server.request_count("/old.bin");
    EXPECT_EQ(c->db.get(id)->url, server.url("/new.bin"));
    // The moved folder is named after the new URL and the resolved file, no longer after the
    // destination folder.
    const auto moved = ControlFile::read(parts / DownloadEngine::parts_dir_name(id, server.url("/new.bin"), file) /
                                         ControlFile::NAME);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->url, server.url("/new.bin"));

    c->start(id);
    ASSERT_TRUE(wait_until([&] { return c->db.get(id)->status == "Completed"; })) << c->db.get(id)->error;
    EXPECT_GT(first_byte_asked("/new.bin"), 0);
    EXPECT_EQ(test::read_bytes(file), TestServer::content(SIZE, SEED));
    EXPECT_EQ(server.request_count("/old.bin"), asked_old);
}

TEST_F(AddressChangeTest, AnotherFileStartsAgainFromZeroOnlyWhenAsked)
{
    const std::string file = (tmp.path() / "out.bin").string();
    const std::int64_t id = stopped_with_partial_data(file);
    serve("/other.bin", "\"v2\"", 0);
    // Only the ETag can reveal this difference, because the size is equal.
    server.update("/other.bin", [](Resource& r) { r.seed = SEED + 1; }); // other bytes, same size
    const ProbeResult probe = probe_url(server.url("/other.bin"));

    const std::vector<std::string> why = c->address_differences(id, probe);
    ASSERT_EQ(why.size(), 1u);
    EXPECT_EQ(why[0], "ETag: \"v1\" recorded, \"v2\" at the new address");
    // Asking to keep the data is refused, and the checks after it show that the stored URL and the
    // partial file are untouched.
    EXPECT_THROW(c->change_address(id, server.url("/other.bin"), probe, true), DownloadError);
    EXPECT_EQ(c->db.get(id)->url, server.url("/old.bin"));
    EXPECT_GT(test::size_of(file + ".zavri.part"), 0);

    // With false the partial data is given up: the progress returns to 0 and the part file is
    // deleted before the transfer starts.
    c->change_address(id, server.url("/other.bin"), probe, false);
    EXPECT_EQ(c->db.get(id)->url, server.url("/other.bin"));
    EXPECT_EQ(c->db.get(id)->downloaded, 0);
    EXPECT_FALSE(fs::exists(file + ".zavri.part"));
    c->start(id);
    ASSERT_TRUE(wait_until([&] { return c->db.get(id)->status == "Completed"; })) << c->db.get(id)->error;
    EXPECT_EQ(first_byte_asked("/other.bin"), 0);
    // A full comparison would expose any bytes of the old file left at the front.
    EXPECT_EQ(test::read_bytes(file), TestServer::content(SIZE, SEED + 1));
}

} // namespace
} // namespace zavri
