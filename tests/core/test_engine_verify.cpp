// The engine's check of finished bytes before they take the destination's
// name, over one connection and segmented, against the real test server.

#include "core/DownloadEngine.h"
#include "core/DownloadError.h"
#include "core/HttpClient.h"

#include "support/EngineRecorder.h"
#include "support/FileBytes.h"
#include "support/TempDir.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>

using namespace zavri;
using namespace zavri::test;
namespace fs = std::filesystem;

namespace {

// The 64-bit type makes 17 * MiB, which is 17825792, the same width as the size field it fills.
constexpr std::int64_t MiB = 1 << 20;

struct VerifyCase {
    const char* name;
    long long threads;
    std::int64_t size;
    bool accept;
};

// GoogleTest finds this through argument-dependent lookup when it prints a parameter; without it a
// failing case would show the struct as raw bytes.
void PrintTo(const VerifyCase& c, std::ostream* os)
{
    *os << c.name;
}

class EngineVerify : public ::testing::TestWithParam<VerifyCase> {
protected:
    // Runs once, before the first fixture is built, so the HTTP setup is in place before a server
    // or an engine exists.
    static void SetUpTestSuite() { http_global_init(); }
    TestServer server;
    TempDir dir;
    EngineRecorder recorder;
};

} // namespace

TEST_P(EngineVerify, JudgesTheCompletePartialFileBeforeTheReplace) {
    const VerifyCase c = GetParam();
    // The 7 has to match the one given to TestServer::content below, or the comparison would fail
    // for a correct transfer.
    server.serve("/f.bin", c.size, 7);
    const fs::path dest = dir / "out.bin";
    write_bytes(dest, "old"); // an existing destination survives a refusal

    // Declared before the engine because the check writes to it by reference while run() is
    // working. It keeps one entry per call, so its size shows how often the check ran.
    std::vector<std::pair<std::string, std::int64_t>> seen;
    EngineOptions o;
    o.parts_dir = dir / "parts";
    o.verify_before_replace = [&](const fs::path& partial) {
        seen.emplace_back(partial.filename().string(), size_of(partial));
        // Comparing the bytes first means a segmented case also proves that its pieces were joined
        // in the right order. A difference carries its own message, so it can't pass for the
        // expected refusal.
        if (read_bytes(partial) != TestServer::content(c.size, 7))
            throw DownloadError(ErrorKind::Protocol, "bytes differ from the server's");
        if (!c.accept)
            throw DownloadError(ErrorKind::Checksum, "SHA-256 mismatch");
    };
    DownloadEngine engine(1, server.url("/f.bin"), dest.string(), c.threads, recorder.callbacks(), o);
    engine.run();

    const std::string partial = "out.bin.zavri.part"; // one partial file for either transfer
    // An ASSERT, because the next lines index seen[0].
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, partial);
    EXPECT_EQ(seen[0].second, c.size);
    const EngineEvent end = recorder.terminal();
    if (c.accept) {
        EXPECT_EQ(end.name, "completed");
        EXPECT_EQ(read_bytes(dest), TestServer::content(c.size, 7));
    } else {
        // A Checksum error removes the partial file and the parts folder, while the old
        // destination keeps its bytes.
        EXPECT_EQ(end.name, "failed");
        EXPECT_EQ(end.text, "SHA-256 mismatch");
        EXPECT_EQ(read_bytes(dest), "old");
        EXPECT_FALSE(fs::exists(dir / partial));
        EXPECT_FALSE(fs::exists(engine.parts_root()));
    }
}

// The last argument turns each name into the end of a test name, so the names must be unique and
// hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Transfers, EngineVerify,
                         ::testing::Values(VerifyCase{"SingleAccepted", 1, 300000, true},
                                           VerifyCase{"SingleRefused", 1, 300000, false},
                                           VerifyCase{"SegmentedAccepted", 2, 17 * MiB, true},
                                           VerifyCase{"SegmentedRefused", 2, 17 * MiB, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Any other error from the check fails the run but keeps the partial data for
// a later start, as every other failure does.
TEST(EngineVerifyOther, AnotherKindKeepsThePartialData) {
    http_global_init();
    TestServer server;
    TempDir dir;
    EngineRecorder recorder;
    server.serve("/f.bin", 1000);
    EngineOptions o;
    o.parts_dir = dir / "parts";
    o.verify_before_replace = [](const fs::path&) { throw DownloadError(ErrorKind::Disk, "cannot read it back"); };
    DownloadEngine engine(1, server.url("/f.bin"), (dir / "o").string(), 1, recorder.callbacks(), o);
    engine.run();
    EXPECT_EQ(recorder.terminal().text, "cannot read it back");
    // All 1000 bytes are still there under the partial name, next to the destination and not
    // inside the parts folder.
    EXPECT_EQ(size_of(dir / "o.zavri.part"), 1000);
    EXPECT_FALSE(fs::exists(dir / "o"));
}
