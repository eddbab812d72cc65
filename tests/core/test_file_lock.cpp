// The advisory lock behind "one engine per download".

#include "core/FileLock.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <system_error>

using zavri::FileLock;
using zavri::test::TempDir;

TEST(FileLock, ExcludesASecondHolderUntilReleasedAndRemovesItsFile)
{
    TempDir dir;
    const auto path = dir / "a.lock";
    {
        FileLock first(path);
        ASSERT_TRUE(first.acquired());
        // A held lock is reported through acquired(), not by an exception.
        FileLock second(path); // same process, other open file: still excluded
        EXPECT_FALSE(second.acquired());
        FileLock other(dir / "b.lock");
        EXPECT_TRUE(other.acquired());
        first.release();
        EXPECT_FALSE(std::filesystem::exists(path));
        // The earlier release removed the file, so this holder has to create it again.
        FileLock third(path);
        EXPECT_TRUE(third.acquired());
    }
    // Neither remaining holder was released by hand; their destructors removed both files when the
    // block ended.
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(dir / "b.lock"));
}

TEST(FileLock, ALockFileThatCannotBeCreatedThrows)
{
    TempDir dir;
    // The parent folder doesn't exist, so opening fails with an error.
    EXPECT_THROW(FileLock(dir / "missing" / "a.lock"), std::system_error);
}
