#include "core/process_limits.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The soft limit goes up to the hard one, at most the cap, and never down.
// In a child process: a hard limit lowered there cannot be raised again.
TEST(OpenFileLimit, SoftLimitRisesToTheHardOneWithinTheCap)
{
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rlimit low{256, 1500};
        if (setrlimit(RLIMIT_NOFILE, &low) != 0)
            _exit(10);
        rlimit now{};
        if (zavri::raise_open_file_limit(1000) != 1000 || getrlimit(RLIMIT_NOFILE, &now) != 0 || now.rlim_cur != 1000)
            _exit(11); // the cap below the hard limit
        if (zavri::raise_open_file_limit(65536) != 1500 || getrlimit(RLIMIT_NOFILE, &now) != 0 || now.rlim_cur != 1500
            || now.rlim_max != 1500)
            _exit(12); // the hard limit below the cap
        if (zavri::raise_open_file_limit(300) != 1500 || getrlimit(RLIMIT_NOFILE, &now) != 0 || now.rlim_cur != 1500)
            _exit(13); // never lowered
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
#endif
