// zavri-get: fetch URLs with the download engine, from a terminal or a script.
// The options are read in options.cpp, the downloads run in operate.cpp and
// DownloadQueue.cpp; exit statuses are listed in exit_codes.h.

#include "cli/console.h"
#include "cli/exit_codes.h"
#include "cli/help_text.h"
#include "cli/operate.h"
#include "cli/options.h"
#include "cli/terminal_text.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    using namespace zavri::cli;
    // A closed pipe is a write error of the run, not its sudden end.
    ignore_broken_pipe();
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const ParseResult parsed = parse_arguments(args);
    if (argc > 1)
        blank_passwords(argv + 1, argc - 1);
    int rc = EXIT_OK;
    switch (parsed.action) {
    case ParseResult::Action::Help:
        std::fputs(help_text().c_str(), stdout);
        break;
    case ParseResult::Action::Version:
        std::fputs(version_text().c_str(), stdout);
        break;
    case ParseResult::Action::Usage:
        if (!parsed.error.empty())
            std::fprintf(stderr, "zavri-get: %s\n", terminal_safe(parsed.error).c_str());
        std::fputs(usage_text().c_str(), stderr);
        std::fputs("Try 'zavri-get --help' for more.\n", stderr);
        rc = EXIT_USAGE;
        break;
    case ParseResult::Action::Run:
        rc = run_downloads(parsed.options);
        break;
    }
    std::fflush(nullptr);
    // Segment workers are detached; do not run static destructors beneath them.
    std::_Exit(rc);
}
