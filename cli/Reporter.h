#pragma once
// Everything zavri-get prints: status and error lines and the live progress
// line on standard error, results and --json lines on standard output.
// Thread-safe: engine and segment threads report while the main thread draws;
// one mutex orders the lines, so no line is ever cut by another.

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

namespace zavri::cli {

class Reporter {
public:
    struct Config {
        bool quiet = false;         // no status lines and notices; errors still show
        bool numbered = false;      // prefix lines with "[n] " (several downloads)
        bool progress_line = false; // draw the live line (standard error is a terminal)
        bool stdout_terminal = false;
    };

    explicit Reporter(Config config, std::FILE* out = stdout, std::FILE* err = stderr);
    Reporter(const Reporter&) = delete;
    Reporter& operator=(const Reporter&) = delete;

    const Config& config() const { return config_; }

    // "[n] text" (or "text" for a single download), unless quiet.
    void status(int number, const std::string& text);
    // "zavri-get: [n] text"; shown even when quiet.
    void error(int number, const std::string& text);
    // "zavri-get: text", unless quiet.
    void notice(const std::string& text);
    // One result line on standard output (a final path). Escaped only when
    // standard output is a terminal: a script gets the path exactly.
    void result(const std::string& line);
    // One --json line on standard output, flushed at once.
    void json(const std::string& line);
    // Whether a line for standard output could not be written (a closed
    // pipe, a full disk behind a redirection): the run must end, with status
    // 23. Lines after that are not tried.
    bool output_failed() const { return output_failed_.load(); }
    // Marks standard output as gone, when found out without writing.
    void set_output_failed() { output_failed_.store(true); }
    // One line of -v's account of the requests on standard error ("[n] "
    // before it with several downloads); shown even when quiet, since -v
    // asks for it.
    void trace(int number, const std::string& line);
    // Redraws the live line; nothing unless progress_line is on.
    void progress(const std::string& line);
    void clear_progress();

private:
    void clear_locked();
    void write_out(const std::string& line);
    std::string prefix(int number) const;

    Config config_;
    std::FILE* out_;
    std::FILE* err_;
    std::mutex mutex_;
    bool line_shown_ = false;
    std::atomic<bool> output_failed_{false};
};

} // namespace zavri::cli
