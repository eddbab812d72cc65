#pragma once
// Thrown by the pause and cancel gate when a stop was requested. Carries nothing.

#include <exception>

namespace zavri {

class DownloadCancelled : public std::exception {
public:
    const char* what() const noexcept override { return "Download cancelled"; }
};

} // namespace zavri
