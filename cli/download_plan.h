#pragma once
// Turns the parsed command line and what it named (the input list, the cookie
// file, the password) into the downloads to run, each with its destination,
// digest and request headers. Pure functions; any thread.

#include "cli/DownloadQueue.h"
#include "cli/cookie_jar.h"
#include "cli/input_list.h"
#include "cli/options.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zavri::cli {

struct PlanInputs {
    std::vector<DownloadItem> listed;     // from -i, after the command line's URLs
    std::vector<Cookie> jar;              // from --cookie-jar
    std::optional<std::string> password;  // for --user NAME without one
    std::string current_dir;              // the folder when neither DEST nor -d is given
    std::int64_t now = 0;                 // seconds since 1970, for cookie expiry
};

// The downloads in input order: the command line's URLs, then the list's.
// A list's relative dest= lies inside -d DIR when that is given; every
// destination is made absolute against current_dir. Cookies and
// credentials are bound to each URL's own origin.
std::vector<QueueItem> plan_downloads(const CliOptions& options, const PlanInputs& inputs);

// The header lines of one URL's requests: the options' lines, then one Cookie
// line from --cookie values and the jar's matching cookies, then HTTP Basic
// credentials.
std::vector<std::string> request_headers(const CliOptions& options, const PlanInputs& inputs,
                                         const std::string& url);

} // namespace zavri::cli
