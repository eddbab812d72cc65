// A running download's partial file belongs to it alone: no second download,
// from any data folder and under any name, truncates or replaces it, and the
// final rename puts in place only the file the engine wrote.

#include "faults/FaultSupport.h"

#include <csignal>
#include <functional>
#include <thread>

using namespace zavri;
using namespace zavri::test;

namespace {

constexpr std::int64_t SIZE = 8 * 1024 * 1024 + 4321;

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

fs::path partial_of(const fs::path& dest)
{
    fs::path p = dest;
    p += ".zavri.part";
    return p;
}

} // namespace

// The first download is held still (SIGSTOP) while a second one, which would
// otherwise write into its partial file or over it, runs to its end.
TEST(PartialOwnership, ASecondDownloadNeverTakesARunningOnesPartialFile)
{
    TestServer server;
    Resource slow;
    slow.size = SIZE;
    slow.seed = 21;
    slow.rate = 2 * 1024 * 1024;
    server.set("/big.bin", slow);
    Resource named; // another file, whose server names it after the running one's partial file
    named.size = SIZE;
    named.seed = 22;
    named.content_disposition = "attachment; filename=\"big.bin.zavri.part\"";
    server.set("/other", named);

    struct Case {
        const char* name;
        bool other_home; // the second run has a data folder of its own
        std::function<std::vector<std::string>(const std::string& downloads)> second;
    };
    const Case cases[] = {
        {"the same destination from another data folder", true,
         [&](const std::string& d) { return std::vector<std::string>{"-q", server.url("/big.bin"), d + "/big.bin"}; }},
        {"the partial file's name typed as the destination", false,
         [&](const std::string& d) {
             return std::vector<std::string>{"-q", server.url("/other"), d + "/big.bin.zavri.part"};
         }},
        {"the partial file's name given by the server", false,
         [&](const std::string& d) { return std::vector<std::string>{"-q", server.url("/other"), d}; }},
    };
    for (const auto& c : cases) {
        for (const int connections : {1, 3}) {
            SCOPED_TRACE(std::string(c.name) + ", connections " + std::to_string(connections));
            Sandbox box, other;
            const fs::path dest = box.downloads / "big.bin";
            auto first = box.start({"-q", "-c", std::to_string(connections), server.url("/big.bin"), dest.string()});
            ASSERT_TRUE(wait_until([&] { return size_or_zero(partial_of(dest)) > 0; }, 20s)) << first->err();
            first->send_signal(SIGSTOP);
            std::this_thread::sleep_for(200ms);
            const std::string before = read_all(partial_of(dest));
            const auto files_before = tree(box.downloads.path());

            auto args = c.second(box.downloads.str());
            args.insert(args.begin() + 1, {"-c", std::to_string(connections)});
            const auto second = (c.other_home ? other : box).run(args, 60s);
            EXPECT_EQ(second.exit_code, EXIT_LOCAL_FILE) << describe(second);
            EXPECT_TRUE(read_all(partial_of(dest)) == before) << "the running download's partial file changed";
            EXPECT_EQ(tree(box.downloads.path()), files_before);

            first->send_signal(SIGCONT);
            EXPECT_EQ(first->wait(60s), 0) << first->err();
            EXPECT_EQ(sha_of(dest), TestServer::content_sha256(SIZE, 21));
        }
    }
}

// A regular file moved over the partial file mid-run is not put in place of
// the destination, and the download says so.
TEST(PartialOwnership, AFileMovedOverThePartialFileIsNeitherRenamedNorTouched)
{
    TestServer server;
    Resource slow;
    slow.size = SIZE;
    slow.seed = 23;
    slow.rate = 4 * 1024 * 1024;
    server.set("/swap.bin", slow);
    for (const int connections : {1, 3}) {
        SCOPED_TRACE("connections " + std::to_string(connections));
        Sandbox box;
        const fs::path dest = box.downloads / "swap.bin";
        const std::string url = server.url("/swap.bin");
        auto run = box.start({"-q", "-c", std::to_string(connections), url, dest.string()});
        ASSERT_TRUE(wait_until([&] { return size_or_zero(partial_of(dest)) > 0; }, 20s)) << run->err();
        const fs::path mine = box.downloads / "mine.txt";
        const std::string text(SIZE, 'm'); // even of the expected size
        {
            std::ofstream out(mine, std::ios::binary);
            out << text;
        }
        fs::rename(mine, partial_of(dest));

        EXPECT_EQ(run->wait(60s), EXIT_LOCAL_FILE) << run->err();
        EXPECT_NE(run->err().find("was replaced by another file during the download"), std::string::npos) << run->err();
        EXPECT_FALSE(fs::exists(dest));
        EXPECT_TRUE(read_all(partial_of(dest)) == text) << "the moved file was touched";
        EXPECT_FALSE(ControlFile::read(box.parts_root(url, dest.string()) / ControlFile::NAME).has_value())
            << "a record still vouches for what lies at the partial file's name";
    }
}
