// LD_PRELOAD shim for bench/gui: every fsync and fdatasync of the process
// takes SLOW_SYNC_MS (default 10) longer, as on a busy disk, and the calls
// are counted, all of them and those of the history's files (zavri.db*);
// "syncs=N history_syncs=M" is written to the file SYNC_COUNT_FILE names (if
// any) when the process ends, also through _exit.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <string.h>

static atomic_long syncs;
static atomic_long history_syncs;

static void delay(int fd)
{
    const char* ms = getenv("SLOW_SYNC_MS");
    const long wait = ms ? atol(ms) : 10;
    atomic_fetch_add(&syncs, 1);
    char link[64];
    char target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n > 0) {
        target[n] = 0;
        if (strstr(target, "/zavri.db"))
            atomic_fetch_add(&history_syncs, 1);
    }
    if (wait > 0) {
        struct timespec t = {wait / 1000, (wait % 1000) * 1000000L};
        nanosleep(&t, NULL);
    }
}

static void report(void)
{
    const char* file = getenv("SYNC_COUNT_FILE");
    if (!file)
        return;
    FILE* out = fopen(file, "w");
    if (!out)
        return;
    fprintf(out, "syncs=%ld history_syncs=%ld\n", atomic_load(&syncs), atomic_load(&history_syncs));
    fclose(out);
}

int fsync(int fd)
{
    static int (*real)(int);
    if (!real)
        real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    delay(fd);
    return real(fd);
}

int fdatasync(int fd)
{
    static int (*real)(int);
    if (!real)
        real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    delay(fd);
    return real(fd);
}

// The probes leave through _exit: count there too.
void _exit(int status)
{
    static void (*real)(int);
    if (!real)
        real = (void (*)(int))dlsym(RTLD_NEXT, "_exit");
    report();
    real(status);
    __builtin_unreachable();
}

void _Exit(int status)
{
    _exit(status);
}
