#pragma once
// The size and time-left texts shared by the window and the command line. Pure
// functions; any thread.

#include <string>

namespace zavri {

// A byte count or speed as "<value with one decimal> <unit>", units B to TB in
// steps of 1024; negative and NaN values count as 0.
std::string size_text(double value);

// Seconds left as MM:SS, or HH:MM:SS from one hour on; "—" for zero, negative
// or non-finite values.
std::string eta_text(double seconds);

} // namespace zavri
