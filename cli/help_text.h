#pragma once
// The texts of --help, --version and a usage error. Pure functions; any thread.

#include <string>

namespace zavri::cli {

// The two synopsis lines shown after a usage error.
std::string usage_text();
// Everything --help prints: the synopsis, then the options by group.
std::string help_text();
// "zavri-get VERSION" and the libcurl it runs on.
std::string version_text();

} // namespace zavri::cli
