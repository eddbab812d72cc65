#pragma once
// zavri-get's exit statuses, one per kind of failure. Constants and pure
// functions; any thread. The README's table lists the same numbers: scripts
// rely on them, so a number never changes meaning.

#include "core/ErrorKind.h"

#include <optional>

namespace zavri::cli {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;      // a failure of no known kind
inline constexpr int EXIT_USAGE = 2;       // bad options, input list or option value (a proxy text)
inline constexpr int EXIT_NETWORK = 3;
inline constexpr int EXIT_HTTP_STATUS = 4;
inline constexpr int EXIT_PROTOCOL = 5;
inline constexpr int EXIT_DISK = 6;
inline constexpr int EXIT_LOCAL_FILE = 7;
inline constexpr int EXIT_CHECKSUM = 8;
inline constexpr int EXIT_WRITE_ERROR = 23;  // standard output could not be written (a closed pipe); partial data kept
inline constexpr int EXIT_INTERRUPTED = 130; // SIGINT/SIGTERM; partial data kept

// The status for a failure of that kind; EXIT_FAILED when the kind is unknown.
int exit_code_for(std::optional<ErrorKind> kind);

// The kind's name in --json output ("network", "http_status", ...); "unknown"
// when there is none.
const char* kind_name(std::optional<ErrorKind> kind);

} // namespace zavri::cli
