#pragma once
// What kind of failure ended a download. Plain enum and a pure function; any
// thread.

#include <exception>

namespace zavri {

// The kind decides retry against fail in the engine and the exit status of
// zavri-get; the user sees the message, never the kind's name.
enum class ErrorKind {
    Network,    // connect, TLS, reset, time-out: the transport failed
    HttpStatus, // the server answered with an error status
    Protocol,   // an answer that breaks the rules: wrong Content-Range, sizes that disagree
    Disk,       // writing or replacing local data failed (full, no permission)
    LocalFile,  // a local path is unusable: link planted, name too long, folder missing
    Cancelled,  // the user stopped it
    Checksum,   // the bytes arrived but their digest is not the one asked for
    Setting,    // a setting or option the download was given cannot be used (a proxy text)
};

// The kind of any failure: a DownloadError's own; a history that cannot be
// written or a failed system call is local data (Disk); anything else counts
// as the network's.
ErrorKind kind_of(const std::exception& e);

} // namespace zavri
