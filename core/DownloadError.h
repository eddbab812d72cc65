#pragma once
// A failure with the text the user sees and its kind. Thrown on any thread,
// caught on the thread that runs the download.

#include "core/ErrorKind.h"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace zavri {

class DownloadError : public std::runtime_error {
public:
    DownloadError(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    // A failure that an answer's status caused, with how long the server
    // asked to wait before asking again (its Retry-After), if it said so.
    DownloadError(ErrorKind kind, const std::string& message, long http_status,
                  std::optional<std::chrono::seconds> retry_after = std::nullopt)
        : std::runtime_error(message), kind_(kind), http_status_(http_status), retry_after_(retry_after)
    {
    }
    ErrorKind kind() const noexcept { return kind_; }
    // The status of the answer that caused it; 0 when no answer did.
    long http_status() const noexcept { return http_status_; }
    std::optional<std::chrono::seconds> retry_after() const noexcept { return retry_after_; }

private:
    ErrorKind kind_;
    long http_status_ = 0;
    std::optional<std::chrono::seconds> retry_after_;
};

// The kind of a local file operation's failure by its errno: no descriptor
// left (EMFILE, ENFILE) is the process's own limit, LocalFile, never the
// disk's; every other error is Disk.
ErrorKind local_failure_kind(int error);
// The same for an error code: by its errno when it is one, else Disk.
ErrorKind local_failure_kind(const std::error_code& error);

} // namespace zavri
