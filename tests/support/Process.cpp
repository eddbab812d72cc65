/*
 * Runs a child with its output piped back to this process. The constructor forks, sets up the
 * child and starts reader_, whose read_loop() appends to out_ and err_ under mutex_ and signals
 * changed_, on which wait_for() sleeps. reap() alone calls waitpid and sets exit_code_, which has
 * no lock and belongs to the owning thread. Once wait() has returned a code, the reader has ended
 * and the output is complete.
 */
#ifndef _WIN32

#include "support/Process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zavri::test {

Process::Process(std::string exe, std::vector<std::string> args,
                 std::map<std::string, std::string> env, std::string working_dir, Limits limits,
                 std::string stdin_file) {
    // Build argv and envp before fork: the child may only call async-signal-safe functions.
    std::vector<std::string> arg_storage;
    arg_storage.push_back(exe);
    for (auto& a : args) arg_storage.push_back(std::move(a));
    // Pointers are taken only after arg_storage is complete: a later push_back could move the
    // strings and leave argv dangling.
    std::vector<char*> argv;
    for (auto& a : arg_storage) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        const auto eq = entry.find('=');
        if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // The caller's entries win over inherited ones: A with an empty value drops A, A with 1 sets
    // A=1 whether or not it existed.
    for (auto& [k, v] : env) {
        if (v.empty()) merged.erase(k);
        else merged[k] = v;
    }
    std::vector<std::string> env_storage;
    for (auto& [k, v] : merged) env_storage.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);

    const char* stdin_path = stdin_file.empty() ? "/dev/null" : stdin_file.c_str();
    int out_pipe[2], err_pipe[2];
    // These descriptors close on exec, but the copies that dup2 makes below do not carry the flag,
    // so the program keeps the pipes only as its standard output and error.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid_ == 0) {
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        // Opened before chdir, so a relative stdin_file is resolved against the parent's
        // directory, while a relative exe is resolved against working_dir.
        const int input = open(stdin_path, O_RDONLY);
        if (input >= 0) dup2(input, STDIN_FILENO);
        // The test runner may ignore or block signals; the child starts clean.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        if (limits.max_open_files >= 0) {
            const rlimit files{static_cast<rlim_t>(limits.max_open_files), static_cast<rlim_t>(limits.max_open_files)};
            if (setrlimit(RLIMIT_NOFILE, &files) != 0) _exit(125);
        }
        if (limits.max_file_size >= 0) {
            const rlimit fsize{static_cast<rlim_t>(limits.max_file_size), static_cast<rlim_t>(limits.max_file_size)};
            if (setrlimit(RLIMIT_FSIZE, &fsize) != 0) _exit(125);
            signal(SIGXFSZ, SIG_IGN); // an ignored signal stays ignored across exec
        }
        // The exit code names the failed step: 125 for a limit, 126 for chdir, 127 for execve.
        // _exit skips the exit handlers and stream buffers copied from the parent.
        if (!working_dir.empty() && chdir(working_dir.c_str()) != 0) _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // The parent must drop its write ends, or the reader would never see end of file.
    close(out_pipe[1]);
    close(err_pipe[1]);
    reader_ = std::thread([this, o = out_pipe[0], e = err_pipe[0]] { read_loop(o, e); });
}

Process::~Process() {
    // Kill and reap come before the join, since the reader runs until the pipes close. A known
    // exit_code_ means the pid is already reaped and may have been reused, so it is not signalled.
    if (!exit_code_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        reap(true);
    }
    if (reader_.joinable()) reader_.join();
}

void Process::read_loop(int out_fd, int err_fd) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int open_count = 2;
    char buffer[65536];
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // poll reports nothing for a negative descriptor, so a closed stream is skipped while
            // the other goes on. POLLHUP counts too, because the end of the pipe is learnt from
            // read() returning 0.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                if (n < 0 && errno == EINTR) continue;
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
                continue;
            }
            std::lock_guard guard(mutex_);
            (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
            changed_.notify_all();
        }
    }
    std::lock_guard guard(mutex_);
    streams_closed_ = true;
    changed_.notify_all();
}

void Process::send_signal(int signal) {
    if (!exit_code_ && pid_ > 0) ::kill(pid_, signal);
}

bool Process::wait_for(std::string Process::*stream, const std::string& needle,
                       std::chrono::milliseconds timeout) {
    std::unique_lock guard(mutex_);
    // The predicate also holds once the streams are closed, so the text is searched again, with
    // the lock still held, to tell a match from an end.
    return changed_.wait_for(guard, timeout, [&] {
        return (this->*stream).find(needle) != std::string::npos || streams_closed_;
    }) && (this->*stream).find(needle) != std::string::npos;
}

bool Process::wait_for_stderr(const std::string& needle, std::chrono::milliseconds timeout) {
    return wait_for(&Process::err_, needle, timeout);
}

bool Process::wait_for_stdout(const std::string& needle, std::chrono::milliseconds timeout) {
    return wait_for(&Process::out_, needle, timeout);
}

bool Process::reap(bool block) {
    // A child can be reaped only once, so later calls answer from exit_code_. With WNOHANG a
    // running child makes waitpid return 0, which is not pid_, hence false.
    if (exit_code_) return true;
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r != pid_) return false;
    // A normal exit keeps its code; SIGKILL, signal 9, gives 128 + 9 = 137.
    if (WIFEXITED(status)) exit_code_ = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) exit_code_ = 128 + WTERMSIG(status);
    else exit_code_ = -1;
    return true;
}

bool Process::running() { return !reap(false); }

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!reap(false)) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The reader ends once the child and any grandchildren closed the pipes.
    if (reader_.joinable()) reader_.join();
    return exit_code_;
}

std::string Process::out() const {
    std::lock_guard guard(mutex_);
    return out_;
}

std::string Process::err() const {
    std::lock_guard guard(mutex_);
    return err_;
}

Process::Result Process::run(const std::string& exe, const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env,
                             std::chrono::milliseconds timeout) {
    Process process(exe, args, env);
    Result result;
    if (auto code = process.wait(timeout)) {
        result.exit_code = *code;
    } else {
        // wait() reaps the killed child and joins the reader, so the output up to the kill is
        // collected; result.exit_code stays -1 instead of 137 to mark the timeout.
        process.send_signal(SIGKILL);
        process.wait();
    }
    result.out = process.out();
    result.err = process.err();
    return result;
}

} // namespace zavri::test

#endif
