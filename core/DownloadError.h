#pragma once
// A failure with the text the user sees and its kind. Thrown on any thread,
// caught on the thread that runs the download.

#include "core/ErrorKind.h"

#include <stdexcept>
#include <string>

namespace zavri {

class DownloadError : public std::runtime_error {
public:
    DownloadError(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    ErrorKind kind() const noexcept { return kind_; }

private:
    ErrorKind kind_;
};

} // namespace zavri
