#pragma once
// A child process with captured standard output and error (POSIX only). The
// owning thread starts, signals and waits; one reader thread per process
// collects both streams, and the output accessors lock against it.

#ifndef _WIN32

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace zavri::test {

// Set in the child before exec.
struct ProcessLimits {
    // RLIMIT_FSIZE in bytes, with SIGXFSZ ignored so that a write past it
    // fails with EFBIG as on a full disk; -1 leaves the limit alone.
    long long max_file_size = -1;
    // RLIMIT_NOFILE (soft and hard): descriptors the child may hold; -1 leaves it.
    long long max_open_files = -1;
};

class Process {
public:
    using Limits = ProcessLimits;

    // Starts exe with args. env entries are added to (or replace in) the
    // current environment; an empty value removes the variable. The child's
    // standard input reads stdin_file (empty: /dev/null).
    Process(std::string exe, std::vector<std::string> args,
            std::map<std::string, std::string> env = {}, std::string working_dir = {},
            Limits limits = {}, std::string stdin_file = {});
    // Kills a child that still runs (SIGKILL) and reaps it.
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    void send_signal(int signal);
    // Waits until stderr (or stdout) contains needle; false on timeout or exit.
    bool wait_for_stderr(const std::string& needle, std::chrono::milliseconds timeout);
    bool wait_for_stdout(const std::string& needle, std::chrono::milliseconds timeout);
    // Exit code, or 128 + signal number when a signal ended it; nothing when
    // it still runs after timeout.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(120));
    bool running();

    std::string out() const;
    std::string err() const;

    struct Result {
        int exit_code = -1; // -1: killed after the timeout
        std::string out;
        std::string err;
    };
    // Runs to the end (SIGKILL after timeout).
    static Result run(const std::string& exe, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env = {},
                      std::chrono::milliseconds timeout = std::chrono::seconds(120));

private:
    void read_loop(int out_fd, int err_fd);
    bool wait_for(std::string Process::*stream, const std::string& needle,
                  std::chrono::milliseconds timeout);
    bool reap(bool block);

    pid_t pid_ = -1;
    std::optional<int> exit_code_;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_;
    std::string err_;
    bool streams_closed_ = false;
};

} // namespace zavri::test

#endif
