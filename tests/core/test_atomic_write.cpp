// The one small-file writer: what it leaves at the name, with which mode, and
// what it does to links and left-overs planted where it writes.
#include "core/atomic_write.h"

#include "support/FileBytes.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <system_error>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;

namespace zavri {
namespace {

using test::read_bytes;
using test::write_bytes;

TEST(AtomicWrite, ReplacesTheTextAndNeverWritesThroughALink)
{
    test::TempDir dir{"zavri-atomic"};
    const fs::path target = dir / "record.json";
    const fs::path victim = dir / "victim";
    write_bytes(victim, "the user's own bytes");

    write_file_atomically(target, "first\n");
    EXPECT_EQ(read_bytes(target), "first\n");
    write_file_atomically(target, "second\n", {.sync_folder = true});
    EXPECT_EQ(read_bytes(target), "second\n");

    // A link at the temporary name and one at the name itself: both are
    // replaced, what they lead to stays as it was.
    fs::create_symlink(victim, target.string() + ".new");
    write_file_atomically(target, "third\n", {.temp_suffix = ".new"});
    EXPECT_EQ(read_bytes(target), "third\n");
    fs::remove(target);
    fs::create_symlink(victim, target);
    write_file_atomically(target, "fourth\n");
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(read_bytes(target), "fourth\n");
    EXPECT_EQ(read_bytes(victim), "the user's own bytes");
    EXPECT_FALSE(fs::exists(fs::symlink_status(target.string() + ".new")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(target.string() + ".tmp")));
}

TEST(AtomicWrite, AFailureNamesTheFileAndLeavesNothing)
{
    test::TempDir dir{"zavri-atomic"};
    const fs::path target = dir / "missing-folder" / "entry";
    try {
        write_file_atomically(target, "text");
        ADD_FAILURE() << "wrote into a folder that is not there";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        EXPECT_NE(std::string(e.what()).find("entry"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));

    // A folder where the file should be: the old entry stays, no temporary is left.
    const fs::path folder = dir / "taken";
    fs::create_directories(folder / "inside");
    EXPECT_THROW(write_file_atomically(folder, "text"), std::system_error);
    EXPECT_TRUE(fs::is_directory(folder / "inside"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder.string() + ".tmp")));
}

#ifndef _WIN32
TEST(AtomicWrite, NewFileTakesTheModeAskedFor)
{
    test::TempDir dir{"zavri-atomic"};
    const mode_t old_mask = ::umask(022);
    for (const int mode : {0600, 0644}) {
        const fs::path target = dir / ("m" + std::to_string(mode));
        write_bytes(target, "old"); // a replacement takes the asked mode, not the old file's
        ::chmod(target.c_str(), 0666);
        write_file_atomically(target, "new", {.mode = mode});
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, static_cast<mode_t>(mode)) << std::oct << mode;
    }
    ::umask(old_mask);
}
#endif

} // namespace
} // namespace zavri
