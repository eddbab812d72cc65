/*
 * Writes the program's output to two streams, with one mutex so that lines from several threads
 * never mix. Lines for standard error first erase the live progress line, which has no newline of
 * its own and would otherwise run into them. Lines for standard output go through write_out(),
 * where the first failure stops all later writes.
 */
#include "cli/Reporter.h"

#include "cli/terminal_text.h"

namespace zavri::cli {

Reporter::Reporter(Config config, std::FILE* out, std::FILE* err) : config_(config), out_(out), err_(err) {}

std::string Reporter::prefix(int number) const
{
    return config_.numbered ? "[" + std::to_string(number) + "] " : std::string();
}

// The caller must hold mutex_, which also guards line_shown_. The sequence returns to column one
// and erases to the end of the line.
void Reporter::clear_locked()
{
    if (line_shown_) {
        std::fputs("\r\033[K", err_);
        line_shown_ = false;
    }
}

void Reporter::status(int number, const std::string& text)
{
    if (config_.quiet)
        return;
    std::lock_guard<std::mutex> guard(mutex_);
    clear_locked();
    std::fprintf(err_, "%s%s\n", prefix(number).c_str(), terminal_safe(text).c_str());
}

void Reporter::error(int number, const std::string& text)
{
    std::lock_guard<std::mutex> guard(mutex_);
    clear_locked();
    std::fprintf(err_, "zavri-get: %s%s\n", prefix(number).c_str(), terminal_safe(text).c_str());
}

void Reporter::notice(const std::string& text)
{
    if (config_.quiet)
        return;
    std::lock_guard<std::mutex> guard(mutex_);
    clear_locked();
    std::fprintf(err_, "zavri-get: %s\n", terminal_safe(text).c_str());
}

void Reporter::result(const std::string& line)
{
    write_out(config_.stdout_terminal ? terminal_safe(line) : line);
}

void Reporter::json(const std::string& line)
{
    write_out(line);
}

void Reporter::write_out(const std::string& line)
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (output_failed_.load())
        return;
    // The flush makes a closed pipe or full disk show up on this line, not at some later write
    // when the buffer empties.
    if (std::fputs(line.c_str(), out_) == EOF || std::fputc('\n', out_) == EOF || std::fflush(out_) == EOF)
        output_failed_.store(true);
}

void Reporter::trace(int number, const std::string& line)
{
    std::lock_guard<std::mutex> guard(mutex_);
    clear_locked();
    std::fprintf(err_, "%s%s\n", prefix(number).c_str(), terminal_safe(line).c_str());
}

void Reporter::progress(const std::string& line)
{
    if (!config_.progress_line)
        return;
    std::lock_guard<std::mutex> guard(mutex_);
    // Ends without a newline, so the next redraw or clear_locked() can overwrite the text in
    // place.
    std::fprintf(err_, "\r\033[K%s", terminal_safe(line).c_str());
    std::fflush(err_);
    line_shown_ = true;
}

void Reporter::clear_progress()
{
    std::lock_guard<std::mutex> guard(mutex_);
    clear_locked();
    std::fflush(err_);
}

} // namespace zavri::cli
