#pragma once
// zavri-get's command line as a value: parse_arguments turns the argument list
// into CliOptions or a usage error, and starts nothing. Pure functions; any
// thread.

#include "cli/checksum.h"
#include "core/Destination.h"
#include "core/NetworkOptions.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zavri::cli {

struct CliOptions {
    std::vector<std::string> urls; // from the command line, in order
    std::string dest;              // DEST of "URL DEST", or -o FILE; empty: none
    bool to_stdout = false;        // DEST or -o is "-": the body goes to standard output
    std::string input_file;        // -i; "-" reads standard input
    std::string directory;         // -d, --output-dir; empty: the current folder
    int connections = 0;           // per download; 0 = Auto
    int jobs = 3;                  // downloads at once
    bool quiet = false;
    bool json = false;
    bool verbose = false; // -v: every request's and answer's head on standard error
    // Attempts after a download's first one for failures that may pass by
    // themselves (RetryPolicy), each waiting twice as long as the one before.
    int retries = 3;
    std::chrono::milliseconds retry_delay{1000};
    // Time-outs, CA file, proxy, and the header lines of -H, --user-agent and
    // --referer in the order given. Cookies and credentials are added per URL.
    NetworkOptions network;
    std::vector<std::string> cookies;      // --cookie values holding "=", in order
    std::vector<std::string> cookie_files; // -b FILE and --load-cookies, read in order
    // --cookie-jar: read first when it exists, written at the end with the
    // cookies the servers set.
    std::string cookie_jar;
    std::optional<std::string> user_name;
    std::optional<std::string> password; // only when given after "NAME:"
    std::optional<int> max_per_host;     // 0: no cap
    std::int64_t limit_rate = 0;         // bytes per second per download; 0: none
    std::optional<Checksum> checksum;
    std::string checksum_file; // a URL (http/https) or a local path
    // --no-clobber / --overwrite; by default a server's name never replaces a
    // file and a DEST typed as a file is replaced.
    ExistingFilePolicy existing = ExistingFilePolicy::Default;
};

struct ParseResult {
    enum class Action { Run, Help, Version, Usage };
    Action action = Action::Run;
    CliOptions options;
    // For Usage: what is wrong, without the program's name; empty when the
    // usage text alone says it (no URL at all).
    std::string error;
};

// The arguments after the program's name. Long options take their value as
// the next argument or after "=", short ones as the next argument or glued
// ("-j4"), and short ones combine as getopt combines them ("-qj4" is "-q -j 4");
// "--" ends the options. Every URL given is checked here (url_problem), so a
// URL that cannot be fetched is a usage error before anything starts.
ParseResult parse_arguments(const std::vector<std::string>& args);

// Overwrites, in the argument strings themselves, the PASSWORD of every
// "--user NAME:PASSWORD" (and "-u", glued, combined or "=" forms) with '*', so that the
// process list shows no password once the options are read. args are the
// arguments after the program's name; the strings keep their length.
void blank_passwords(char** args, int count);

// Every option, for the help text's and the completions' checks: short name
// ("" when none), long name, and whether it takes a value.
struct OptionName {
    std::string short_name;
    std::string long_name;
    bool takes_value = false;
};
std::vector<OptionName> option_names();

// Seconds accepted by the time-out options.
inline constexpr double MIN_TIMEOUT_SECONDS = 0.001;
inline constexpr double MAX_TIMEOUT_SECONDS = 86400;

// "500K", "4M", "1.5G", "800": bytes per second with binary suffixes (K, M, G,
// either case). Nothing for anything else, for 0 or less and for overflow.
std::optional<std::int64_t> parse_rate(const std::string& text);

} // namespace zavri::cli
