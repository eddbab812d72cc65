// Samples the disk space allocated to the files under some directories and
// prints the largest total seen, for the transfer benchmark. Benchmark tool
// only (Linux), not part of the product.
//
//   disk_peak INTERVAL_MS DIR...
//
// Every INTERVAL_MS it adds up st_blocks × 512 of every regular file below
// the DIRs (links are not followed; directories that do not exist yet count as
// empty). On SIGTERM or SIGINT it prints the peak in bytes and exits 0.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

volatile sig_atomic_t stop = 0;

void on_signal(int) { stop = 1; }

std::int64_t allocated(int dirfd)
{
    DIR* d = fdopendir(dirfd);
    if (!d) {
        close(dirfd);
        return 0;
    }
    std::int64_t sum = 0;
    while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        struct stat st{};
        if (fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // deleted while we looked
        if (S_ISREG(st.st_mode)) {
            sum += static_cast<std::int64_t>(st.st_blocks) * 512;
        } else if (S_ISDIR(st.st_mode)) {
            const int sub = openat(dirfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
            if (sub >= 0)
                sum += allocated(sub);
        }
    }
    closedir(d);
    return sum;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: disk_peak INTERVAL_MS DIR...\n");
        return 2;
    }
    const long interval_ms = std::atol(argv[1]);
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    std::int64_t peak = 0;
    const timespec pause{interval_ms / 1000, (interval_ms % 1000) * 1000000};
    while (!stop) {
        std::int64_t total = 0;
        for (int i = 2; i < argc; ++i) {
            const int fd = open(argv[i], O_RDONLY | O_DIRECTORY);
            if (fd >= 0)
                total += allocated(fd);
        }
        if (total > peak)
            peak = total;
        nanosleep(&pause, nullptr);
    }
    std::printf("%lld\n", static_cast<long long>(peak));
    return 0;
}
