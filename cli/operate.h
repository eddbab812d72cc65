#pragma once
// One zavri-get run after its options were parsed: reads what they name, asks
// for a missing password, and runs the downloads. Main thread only.

#include "cli/options.h"

namespace zavri::cli {

// The exit status (see exit_codes.h). Prints every message itself.
int run_downloads(const CliOptions& options);

} // namespace zavri::cli
