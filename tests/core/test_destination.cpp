// Choosing a destination: numbered free names, the server's dates, and an
// engine that finds a file at its destination. What zavri-get makes of the
// rule on disk is tested with whole runs (tests/cli/test_existing_files.cpp).

#include "core/Destination.h"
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

TEST(Destination, NumberedNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"report.pdf", "report (2).pdf"},
        {"README", "README (2)"},
        {"_profile", "_profile (2)"},
        {".profile", ".profile (2)"},   // a leading dot opens no suffix
        {"a.b.c", "a.b (2).c"},         // the last suffix only
        {"a.tar.gz", "a (2).tar.gz"},   // a compressed archive keeps both, as browsers do
        {"a.TAR.XZ", "a (2).TAR.XZ"},
        {"disk.img.zst", "disk (2).img.zst"},
        {"notes.backup.gz", "notes.backup (2).gz"}, // a long inner suffix is part of the name
        {"x.gz", "x (2).gz"},
        {"name.", "name (2)."},
    };
    for (const auto& [name, second] : cases)
        EXPECT_EQ(Destination::numbered(name, 2), second) << name;
    EXPECT_EQ(Destination::numbered("a.tar.gz", 0), "a.tar.gz");
}

TEST(Destination, HttpDates) {
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Tue, 29 Feb 2028 23:59:59 GMT", 1835481599},
        {"sun, 06 nov 1994 08:49:37 GMT", 784111777},
        {"Sun, 06 Nov 1994 08:49:37 +0100", std::nullopt}, // only GMT is an HTTP date
        {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 8:49:37 GMT", std::nullopt},
        {"", std::nullopt},
        {"1994-11-06T08:49:37Z", std::nullopt},
    };
    for (const auto& [text, seconds] : cases)
        EXPECT_EQ(Destination::parse_http_date(text), seconds) << text;
}

// A complete partial file is finished without a request only while nothing
// stands at its destination: a file that appeared there meanwhile is judged
// with the server's answer, and a dead server then fails the run with the
// file untouched.
TEST(Destination, CompletePartialNeverReplacesAFileWithoutAsking) {
    http_global_init();
    TestServer server;
    server.serve("/f.bin", 50000, 3);
    TempDir dir("zavri-dest"), parts("zavri-dest-parts");
    const fs::path dest = dir / "f.bin";
    const auto run = [&](bool typed, bool refuse_at_end) {
        EngineOptions options;
        options.parts_dir = parts.path();
        options.destination_typed = typed;
        if (refuse_at_end) // the bytes are complete, the run fails before the rename
            options.verify_before_replace = [](const fs::path&) { throw DownloadError(ErrorKind::Disk, "held back"); };
        EngineRecorder recorder;
        DownloadEngine engine(7, server.url("/f.bin"), dest.string(), 1, recorder.callbacks(), options);
        engine.run();
        return recorder.terminal();
    };
    ASSERT_EQ(run(false, true).text, "held back");
    ASSERT_EQ(fs::file_size(dir / "f.bin.zavri.part"), 50000u);
    write_bytes(dest, "mine");
    Resource gone;
    gone.statuses = {{match::all(), 404}};
    server.set("/f.bin", gone);
    EXPECT_EQ(run(false, false).name, "failed");
    EXPECT_TRUE(read_bytes(dest) == "mine"); // untouched
    EXPECT_EQ(run(true, false).name, "failed");
    EXPECT_TRUE(read_bytes(dest) == "mine"); // untouched
}
