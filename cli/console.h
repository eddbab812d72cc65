#pragma once
// What zavri-get needs of the terminal and the process: whether a stream is a
// terminal, its width, a password read without echo, and the interrupt
// signals. The platform's calls stay inside console.cpp. Threads: the
// interrupt count may be read from any thread; everything else on the main
// thread.

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>

namespace zavri::cli {

bool is_terminal(std::FILE* stream);

// Columns of the terminal behind standard error; 80 when unknown.
std::size_t terminal_width();

// Shows prompt on the controlling terminal and reads one line there with
// echo off, whatever standard input is. Nothing when there is no terminal.
// An interrupt while it waits restores the echo and ends the process (130).
std::optional<std::string> read_password(const std::string& prompt);

// SIGINT and SIGTERM (Ctrl-C and Ctrl-Break on Windows consoles) count up;
// a second one ends the process at once with status 130.
void install_interrupt_handlers();
int interrupt_count();

// A write to a closed pipe fails with EPIPE instead of ending the process,
// so that the downloads stop with their data kept (no-op on Windows, where
// there is no such signal).
void ignore_broken_pipe();

// Standard output takes bytes as they are (Windows would turn "\n" into
// "\r\n"); nothing elsewhere.
void binary_stdout();

// Whether standard output leads to a pipe or socket whose reading end is
// gone ("| head -1" that has ended), found out without writing to it.
// False when it cannot tell (a file, a terminal, Windows).
bool stdout_closed();

} // namespace zavri::cli
