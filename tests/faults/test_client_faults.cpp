// Faults on the client's side: a full disk during the transfer, a destination
// below a regular file, a destination folder that goes away mid-download. Each ends in a clear failure (or heals where nothing was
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
        EXPECT_EQ(full.exit_code, EXIT_DISK) << describe(full);
        EXPECT_NE(full.err.find("File too large"), std::string::npos) << full.err;
        EXPECT_EQ(read_all(dest), OLD);
        expect_partial_data_sound(root, dest, SIZE, SEED);
        const auto expected = missing_ranges(root, dest, SIZE, connections);
        EXPECT_LT(expected.size(), SIZE) << "nothing was kept";

        server.clear_requests();
        const auto rerun = box.run(args);
        EXPECT_EQ(rerun.exit_code, 0) << describe(rerun);
        expect_asked_exactly(transfer_ranges(server, "/f.bin"), expected, SIZE);
        EXPECT_EQ(sha_of(dest), TestServer::content_sha256(SIZE, SEED));
    }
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
        EXPECT_EQ(r.exit_code, EXIT_LOCAL_FILE) << describe(r);
        EXPECT_NE(r.err.find("Not a directory"), std::string::npos) << r.err;
        EXPECT_EQ(read_all(blocker), OLD);
        EXPECT_EQ(tree(box.downloads.path()).size(), 1u);
    }
}

// The partial file lives in the folder, so it goes with it and the run must
// fail rather than claim a file it lost, over one connection or several.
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
        const fs::path watched = fs::path(dest.string() + ".zavri.part");
        ASSERT_TRUE(wait_for_size(watched, 1, 20s)) << p->err();
        fs::remove_all(folder);
        const auto code = p->wait(60s);
        EXPECT_EQ(code, EXIT_DISK) << p->err();
        EXPECT_NE(p->err().find("No such file or directory"), std::string::npos) << p->err();
        EXPECT_FALSE(fs::exists(dest));
        const auto rerun = box.run(args);
        EXPECT_EQ(rerun.exit_code, 0) << describe(rerun);
        EXPECT_EQ(sha_of(dest), TestServer::content_sha256(SIZE, SEED));
    }
}
