/*
 * Wraps the terminal and signal calls of Windows and POSIX behind one set of functions. Signals
 * normally just raise a counter that the rest of the program polls. On POSIX the password prompt
 * shares its descriptor and the saved terminal settings with the signal handler through two
 * globals, so the order in which they are set and reset matters.
 */
#include "cli/console.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace zavri::cli {

namespace {

std::atomic<int> g_interrupts{0};

#ifndef _WIN32
// The terminal's settings while a password prompt has echo off, so that an
// interrupt can give the echo back before the process ends.
std::atomic<int> g_prompt_fd{-1};
// Valid for the handler only while g_prompt_fd is not negative, so it must be filled before that
// descriptor is published.
termios g_saved_termios{};
#endif

// Runs at any point of the program, so it keeps to atomics and calls allowed in a signal handler.
extern "C" void on_interrupt(int)
{
#ifndef _WIN32
    const int fd = g_prompt_fd.load();
    if (fd >= 0) {
        tcsetattr(fd, TCSANOW, &g_saved_termios); // async-signal-safe
        static const char nl = '\n';
        [[maybe_unused]] const auto n = ::write(fd, &nl, 1);
        // A single interrupt is enough during the prompt, as nothing polls the counter while the
        // read waits. _Exit runs no destructors or exit handlers.
        std::_Exit(130);
    }
#endif
    // fetch_add returns the count before the increment: 0 for the first signal, which only counts,
    // and 1 for the second, which exits.
    if (g_interrupts.fetch_add(1) >= 1)
        std::_Exit(130); // a second signal: leave at once
}

} // namespace

bool is_terminal(std::FILE* stream)
{
#ifdef _WIN32
    return _isatty(_fileno(stream)) != 0;
#else
    return isatty(fileno(stream)) != 0;
#endif
}

std::size_t terminal_width()
{
#ifdef _WIN32
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info))
        return static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
#else
    winsize size{};
    // Some terminals report 0 columns when they don't know their size; the default of 80 then
    // applies.
    if (ioctl(fileno(stderr), TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
#endif
    return 80;
}

namespace {

#ifdef _WIN32
std::optional<std::string> read_console_password(const std::string& prompt)
{
    // CONIN$ and CONOUT$ name the console itself, so the prompt works even when the standard
    // streams are redirected.
    HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
    HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE) {
        if (in != INVALID_HANDLE_VALUE)
            CloseHandle(in);
        if (out != INVALID_HANDLE_VALUE)
            CloseHandle(out);
        return std::nullopt;
    }
    DWORD mode = 0;
    GetConsoleMode(in, &mode);
    // Line input lets the user edit before Enter; processed input keeps Ctrl-C a signal, not a
    // character of the password.
    SetConsoleMode(in, (mode & ~ENABLE_ECHO_INPUT) | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT);
    DWORD written = 0;
    WriteConsoleA(out, prompt.data(), static_cast<DWORD>(prompt.size()), &written, nullptr);
    std::wstring line;
    wchar_t ch = 0;
    DWORD got = 0;
    while (ReadConsoleW(in, &ch, 1, &got, nullptr) && got == 1 && ch != L'\n') {
        if (ch != L'\r')
            line += ch;
    }
    SetConsoleMode(in, mode);
    WriteConsoleA(out, "\r\n", 2, &written, nullptr);
    CloseHandle(in);
    CloseHandle(out);
    std::string utf8;
    // The conversion call treats a length of zero as an error, so an empty password skips it.
    // Converting the whole line at once keeps surrogate pairs, which arrive as two units,
    // together.
    if (!line.empty()) {
        const int n = WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), nullptr, 0,
                                          nullptr, nullptr);
        utf8.resize(static_cast<std::size_t>(n));
        WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), utf8.data(), n, nullptr,
                            nullptr);
    }
    return utf8;
}
#else
std::optional<std::string> read_tty_password(const std::string& prompt)
{
    // O_NOCTTY keeps the open from making this terminal the controlling one, and O_CLOEXEC keeps
    // the descriptor out of programs started by exec.
    const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return std::nullopt;
    termios quiet{};
    if (tcgetattr(fd, &g_saved_termios) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    quiet = g_saved_termios;
    quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHOE | ECHOK | ECHONL));
    quiet.c_lflag |= ICANON;
    // Published before echo goes off, so that an interrupt at any moment from here on finds
    // settings to restore.
    g_prompt_fd = fd;
    // TCSAFLUSH also discards unread input, so keys pressed before the prompt don't end up in the
    // password.
    tcsetattr(fd, TCSAFLUSH, &quiet);
    [[maybe_unused]] auto n = ::write(fd, prompt.data(), prompt.size());
    std::string line;
    char ch = 0;
    for (;;) {
        const auto got = ::read(fd, &ch, 1);
        if (got < 0 && errno == EINTR)
            continue;
        // End of input and read errors end the line as Enter does; what was typed so far is
        // returned.
        if (got != 1 || ch == '\n')
            break;
        line += ch;
    }
    tcsetattr(fd, TCSAFLUSH, &g_saved_termios);
    // Reset only after echo is back and before the descriptor is closed, so the handler never uses
    // a closed one. A signal between the two steps merely restores the settings twice.
    g_prompt_fd = -1;
    n = ::write(fd, "\n", 1);
    ::close(fd);
    return line;
}
#endif

} // namespace

std::optional<std::string> read_password(const std::string& prompt)
{
#ifdef _WIN32
    return read_console_password(prompt);
#else
    return read_tty_password(prompt);
#endif
}

void install_interrupt_handlers()
{
    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);
#ifdef SIGBREAK
    std::signal(SIGBREAK, on_interrupt);
#endif
}

int interrupt_count()
{
    return g_interrupts.load();
}

void ignore_broken_pipe()
{
#ifndef _WIN32
    std::signal(SIGPIPE, SIG_IGN);
#endif
}

void binary_stdout()
{
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);
#endif
}

bool stdout_closed()
{
#ifdef _WIN32
    return false;
#else
    // The writing end of a pipe whose readers are all gone polls as POLLERR,
    // a socket whose peer left as POLLHUP; nothing is asked for, so a full
    // pipe does not count.
    pollfd p{STDOUT_FILENO, 0, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
#endif
}

} // namespace zavri::cli
