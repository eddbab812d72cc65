// Faults on the client's side: a full disk during the transfer and during the
// merge, a destination below a regular file, a destination folder that goes
// away mid-download. Each ends in a clear failure (or heals where nothing was
// lost), the partial data stays sound and resumable, and the destination only
// ever changes by the final replace.

#include "faults/FaultSupport.h"

#include <thread>

using namespace zavri;
using namespace zavri::test;

namespace {

constexpr std::int64_t SIZE = 16 * 1024 * 1024 + 250000; // two segments
constexpr std::uint64_t SEED = 9;
const std::string OLD = "the file that was here before";

bool wait_for_size(const fs::path& file, std::int64_t at_least, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (size_or_zero(file) < at_least) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

} // namespace

// The file-size limit stands in for a full disk: writes past it fail with EFBIG.
TEST(ClientFaults, DiskFullDuringTheTransferKeepsWhatFitAndResumes)
{
    TestServer server;
    server.serve("/f.bin", SIZE, SEED);
    for (const int connections : {1, 2}) {
        SCOPED_TRACE("connections " + std::to_string(connections));
        Sandbox box;
        const std::string url = server.url("/f.bin");
        const fs::path dest = box.downloads / "f.bin";
        const fs::path root = box.parts_root(url, dest.string());
        { std::ofstream(dest, std::ios::binary) << OLD; }
        const std::vector<std::string> args{"-q", "-c", std::to_string(connections), url, dest.string()};

        const auto full = box.run(args, 90s, Process::Limits{3'000'000});
        EXPECT_EQ(full.exit_code, 1) << describe(full);
        EXPECT_NE(full.err.find("File too large"), std::string::npos) << full.err;
        EXPECT_EQ(read_all(dest), OLD);
        expect_partial_data_sound(root, dest, SIZE, SEED);
        const auto expected = missing_ranges(root, dest, SIZE, connections);
        EXPECT_NE(expected.front(), "") << "nothing was kept";

        server.clear_requests();
        const auto rerun = box.run(args);
        EXPECT_EQ(rerun.exit_code, 0) << describe(rerun);
        EXPECT_EQ(sorted(transfer_ranges(server, "/f.bin")), sorted(expected));
        EXPECT_EQ(sha_of(dest), TestServer::content_sha256(SIZE, SEED));
    }
}

TEST(ClientFaults, DiskFullDuringTheMergeKeepsTheSegmentsAndMergesLater)
{
    TestServer server;
    server.serve("/m.bin", SIZE, SEED);
    Sandbox box;
    const std::string url = server.url("/m.bin");
    const fs::path dest = box.downloads / "m.bin";
    const fs::path root = box.parts_root(url, dest.string());
    { std::ofstream(dest, std::ios::binary) << OLD; }
    const std::vector<std::string> args{"-q", "-c", "2", url, dest.string()};

    // Every segment file fits below the limit; the merged file does not.
    const auto full = box.run(args, 90s, Process::Limits{16 * 1024 * 1024 + 100000});
    EXPECT_EQ(full.exit_code, 1) << describe(full);
    EXPECT_NE(full.err.find("File too large"), std::string::npos) << full.err;
    EXPECT_EQ(read_all(dest), OLD);
    expect_partial_data_sound(root, dest, SIZE, SEED);
    EXPECT_TRUE(missing_ranges(root, dest, SIZE, 2).empty()) << "segments were lost";

    server.clear_requests();
    const auto rerun = box.run(args);
    EXPECT_EQ(rerun.exit_code, 0) << describe(rerun);
    EXPECT_TRUE(transfer_ranges(server, "/m.bin").empty()) << "complete segments were fetched again";
    EXPECT_EQ(sha_of(dest), TestServer::content_sha256(SIZE, SEED));
    EXPECT_FALSE(fs::exists(dest.string() + ".zavri.merging"));
    EXPECT_FALSE(fs::exists(root));
}

TEST(ClientFaults, DestinationBelowARegularFileFailsAndLeavesItAlone)
{
    TestServer server;
    server.serve("/f.bin", 100000, SEED);
    Sandbox box;
    const fs::path blocker = box.downloads / "blocker";
    { std::ofstream(blocker, std::ios::binary) << OLD; }
    for (const std::string connections : {"1", "2"}) {
        const auto r = box.run({"-q", "-c", connections, server.url("/f.bin"), (blocker / "sub" / "f.bin").string()});
        EXPECT_EQ(r.exit_code, 1) << describe(r);
        EXPECT_NE(r.err.find("Not a directory"), std::string::npos) << r.err;
        EXPECT_EQ(read_all(blocker), OLD);
        EXPECT_EQ(tree(box.downloads.path()).size(), 1u);
    }
}

// The temporary file of a single-connection download lives in the folder, so
// it goes with it and the run must fail rather than claim a file it lost;
// segments live in the parts directory, so a segmented run still completes.
TEST(ClientFaults, DestinationFolderRemovedMidDownload)
{
    TestServer server;
    server.serve("/f.bin", SIZE, SEED);
    server.update("/f.bin", [](Resource& r) { r.rate = 8 * 1024 * 1024; });
    for (const int connections : {1, 2}) {
        SCOPED_TRACE("connections " + std::to_string(connections));
        Sandbox box;
        const std::string url = server.url("/f.bin");
        const fs::path folder = box.downloads / "sub";
        fs::create_directories(folder);
        const fs::path dest = folder / "f.bin";
        const fs::path root = box.parts_root(url, dest.string());
        const std::vector<std::string> args{"-q", "-c", std::to_string(connections), url, dest.string()};

        auto p = box.start(args);
        const fs::path watched = connections == 1 ? fs::path(dest.string() + ".zavri.part") : root / "segment_001.part";
        ASSERT_TRUE(wait_for_size(watched, 1, 20s)) << p->err();
        fs::remove_all(folder);
        const auto code = p->wait(60s);
        if (connections == 1) {
            EXPECT_EQ(code, 1) << p->err();
            EXPECT_NE(p->err().find("No such file or directory"), std::string::npos) << p->err();
            EXPECT_FALSE(fs::exists(dest));
        } else {
            EXPECT_EQ(code, 0) << p->err();
            EXPECT_EQ(sha_of(dest), TestServer::content_sha256(SIZE, SEED));
        }
        const auto rerun = box.run(args);
        EXPECT_EQ(rerun.exit_code, 0) << describe(rerun);
        EXPECT_EQ(sha_of(dest), TestServer::content_sha256(SIZE, SEED));
    }
}
