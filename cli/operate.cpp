/*
 * Runs one zavri-get command from parsed options to exit status. The local inputs are read and
 * checked first, then the process is set up and a missing password asked for, and only then are
 * the downloads planned and run, either through the queue or as one stream to standard output.
 * Failures that stop the run before downloads start travel as RunError, which carries the exit
 * status and is turned into a message at the outermost function. When a cookie jar is named, one
 * cookie store collects what the servers set during the run and is saved at the end.
 */
#include "cli/operate.h"

#include "cli/CookieStore.h"
#include "cli/DownloadQueue.h"
#include "cli/Reporter.h"
#include "cli/console.h"
#include "cli/download_plan.h"
#include "cli/exit_codes.h"
#include "cli/help_text.h"
#include "cli/proxy_option.h"
#include "cli/stdout_stream.h"
#include "cli/terminal_text.h"
#include "core/DownloadError.h"
#include "core/HostConnectionLimiter.h"
#include "core/HttpClient.h"
#include "core/Preferences.h"
#include "core/allocator.h"
#include "core/process_limits.h"
#include "core/config.h"
#include "core/proxy.h"
#include "core/settings.h"
#include "core/supported_url.h"
#include "core/utf8_path.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace zavri::cli {

namespace {

// A failure before any download starts, with its exit status.
struct RunError : std::runtime_error {
    RunError(int code, const std::string& message) : std::runtime_error(message), code(code) {}
    int code;
};

// Cookie files and checksum lists are small; anything larger is not one.
// An input list has no limit: it is read as standard input is.
constexpr std::size_t MAX_LIST_BYTES = 16u << 20;

std::string read_local(const std::string& name, std::size_t limit)
{
    if (name == "-")
        return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    std::ifstream in(utf8_path(name), std::ios::binary);
    // ENOENT stands in when the failed open left errno at 0, which would otherwise read as a
    // success message.
    if (!in)
        throw std::system_error(errno ? errno : ENOENT, std::generic_category());
    std::string text;
    char block[65536];
    // The last block is usually short: read() then reports failure, but gcount() still counts the
    // bytes it got. A file of 70000 bytes comes as 65536 and then 4464, and the next read gives 0
    // and ends the loop.
    while (in.read(block, sizeof block) || in.gcount() > 0) {
        text.append(block, static_cast<std::size_t>(in.gcount()));
        // Checked after each block, so a huge file is given up at most one block past the limit.
        if (text.size() > limit)
            throw std::runtime_error("larger than 16 MiB");
    }
    return text;
}

// A local file named by an option, or a usage error naming it.
std::string read_option_file(const char* option, const std::string& name, std::size_t limit = MAX_LIST_BYTES)
{
    try {
        return read_local(name, limit);
    } catch (const std::exception& e) {
        throw RunError(EXIT_USAGE, std::string(option) + " " + name + ": " + e.what());
    }
}

// The cookies of a Netscape-format file named by an option.
std::vector<Cookie> read_cookie_file(const char* option, const std::string& name)
{
    try {
        // A RunError from reading the file passes the catch below untouched, as it is not an
        // invalid_argument; only the parser's errors are given the option's name here.
        return parse_cookie_jar(read_option_file(option, name));
    } catch (const std::invalid_argument& e) {
        throw RunError(EXIT_USAGE, std::string(option) + " " + name + ": " + e.what());
    }
}

// Collects the whole answer in memory. An error status throws before its body could be taken for a
// list, and the size is checked as the data comes in, so it does not depend on a length the server
// states.
std::string fetch_list(const std::string& url, const NetworkOptions& network)
{
    HttpClient client(network, 1);
    std::string body;
    client.get(
        url, {std::string("User-Agent: ") + USER_AGENT},
        [](const HttpClient::Head& head) {
            if (head.status >= 400)
                throw DownloadError(ErrorKind::HttpStatus, http_status_message(head.status, head.reason));
            return true;
        },
        [&](const char* data, std::size_t size) {
            body.append(data, size);
            if (body.size() > MAX_LIST_BYTES)
                throw DownloadError(ErrorKind::Protocol, "larger than 16 MiB");
        });
    return body;
}

std::vector<ListedChecksum> load_checksum_list(const CliOptions& o, const PlanInputs& inputs)
{
    const std::string& source = o.checksum_file;
    std::string text;
    if (is_supported_url(source)) {
        // Works on a copy, so that the headers and the origin made for the list's URL do not reach
        // the downloads, which get their own in plan_downloads.
        NetworkOptions network = o.network;
        network.extra_headers = request_headers(o, inputs, source);
        network.credentials_origin = HostConnectionLimiter::origin_of(source);
        try {
            text = fetch_list(source, network);
        } catch (const DownloadError& e) {
            // Keeps the kind of failure in the exit status: a 404 for the list ends the run with
            // 4, as it would for a download. The handler below has no kind to go by and gives 1.
            throw RunError(exit_code_for(e.kind()), "--checksum-file " + source + ": " + e.what());
        } catch (const std::exception& e) {
            throw RunError(EXIT_FAILED, "--checksum-file " + source + ": " + e.what());
        }
    } else {
        text = read_option_file("--checksum-file", source);
    }
    try {
        return parse_checksum_list(text);
    } catch (const std::invalid_argument& e) {
        throw RunError(EXIT_USAGE, "--checksum-file " + source + ": " + e.what());
    }
}

std::shared_ptr<HostConnectionLimiter> host_limiter(const CliOptions& o, const AppPaths& paths)
{
    int cap = 0;
    // Tests whether the option was given, not its value, so that --max-per-host 0 lifts the cap
    // even when the settings have one.
    if (o.max_per_host) {
        cap = *o.max_per_host;
    } else {
        // The window's preference serves zavri-get too, so that both keep to
        // what the user allowed one server; it is read as the window reads it.
        cap = Preferences::from(load_settings(paths.SETTINGS_PATH)).max_threads_per_host;
    }
    return std::make_shared<HostConnectionLimiter>(cap);
}

// What the options name on the local side, read before anything starts:
// every usage error shows here, before the first request.
PlanInputs read_inputs(const CliOptions& o)
{
    if (!o.network.proxy.empty()) {
        try {
            // Called only for its exception; the result is not needed yet. A proxy text that
            // cannot be used thus fails here and not at the first request.
            curl_proxy(o.network.proxy);
        } catch (const std::exception& e) {
            throw RunError(EXIT_USAGE, name_proxy_option(e.what()));
        }
    }
    if (!o.network.ca_file.empty()) {
        std::error_code ec;
        if (!fs::is_regular_file(utf8_path(o.network.ca_file), ec))
            throw RunError(EXIT_USAGE, "--ca-file " + o.network.ca_file + ": " +
                                           (ec ? ec.message() : std::string("no such file")));
    }
    PlanInputs inputs;
    std::error_code ec;
    // On failure the path is empty, and plan_downloads then leaves relative destinations as they
    // are.
    inputs.current_dir = path_utf8(fs::current_path(ec));
    // Taken once, so that every cookie read below is judged against the same second.
    inputs.now = static_cast<std::int64_t>(std::time(nullptr));
    if (!o.input_file.empty()) {
        // npos lifts the size limit for the input list.
        const std::string text = read_option_file("-i", o.input_file, std::string::npos);
        try {
            inputs.listed = parse_input_list(text);
        } catch (const std::invalid_argument& e) {
            throw RunError(EXIT_USAGE, (o.input_file == "-" ? std::string("standard input") : o.input_file) + ": " +
                                           e.what());
        }
    }
    const std::size_t count = o.urls.size() + inputs.listed.size();
    // Counts the command line and the list together, so one URL in each is already too many for a
    // single digest.
    if (o.checksum && count > 1)
        throw RunError(EXIT_USAGE, "--checksum names one file's digest; for several downloads give "
                                   "checksum= lines in the input list or --checksum-file");
    // An empty list is no failure: the message is shown, the exit status is 0 and no usage text
    // follows.
    if (count == 0)
        throw RunError(EXIT_OK, "the input list names no URL");
    // put_cookie lets the later of two cookies with the same domain, path and name win. The files
    // therefore count in the order given, and the --cookie-jar file, read last, wins over them.
    for (const auto& file : o.cookie_files)
        for (auto& cookie : read_cookie_file("-b/--load-cookies", file))
            put_cookie(inputs.jar, std::move(cookie), inputs.now);
    // The jar is read first when it is there, as curl reads it with -b.
    if (!o.cookie_jar.empty() && fs::exists(utf8_path(o.cookie_jar), ec))
        for (auto& cookie : read_cookie_file("--cookie-jar", o.cookie_jar))
            put_cookie(inputs.jar, std::move(cookie), inputs.now);
    return inputs;
}

RetryPolicy retry_policy(const CliOptions& o)
{
    RetryPolicy policy;
    policy.retries = o.retries;
    policy.first_delay = o.retry_delay;
    // Doubling stops at a minute, unless the first wait was longer already.
    policy.max_delay = std::max<RetryPolicy::Delay>(o.retry_delay, std::chrono::seconds(60));
    return policy;
}

// Does the slow and failing work of the file path: it may fetch the checksum list, so it needs the
// HTTP set-up and the password that run() takes care of before. The list is loaded before the
// folder is made, so a bad list leaves no new folder behind.
QueueSettings queue_settings(const CliOptions& o, const PlanInputs& inputs, const AppPaths& paths)
{
    QueueSettings settings;
    if (!o.checksum_file.empty())
        settings.checksum_list = load_checksum_list(o, inputs);
    if (!o.directory.empty()) {
        std::error_code ec;
        // A folder that already exists is no error here.
        fs::create_directories(utf8_path(o.directory), ec);
        if (ec)
            throw RunError(EXIT_LOCAL_FILE, "-d " + o.directory + ": " + ec.message());
    }
    settings.jobs = o.jobs;
    settings.connections = o.connections;
    settings.parts_dir = paths.PARTS_DIR;
    settings.max_bytes_per_sec = o.limit_rate;
    settings.existing = o.existing;
    settings.host_limiter = host_limiter(o, paths);
    settings.json = o.json;
    settings.json_ascii = is_terminal(stdout);
    settings.terminal_width = terminal_width();
    settings.interrupts = [] { return interrupt_count(); };
    settings.output_closed = [] { return stdout_closed(); };
    settings.retry = retry_policy(o);
    settings.verbose = o.verbose;
    return settings;
}

int run(const CliOptions& o)
{
    PlanInputs inputs = read_inputs(o);
    AppPaths paths;
    // Output to standard output never uses the paths: only queue_settings reads them, on the other
    // branch.
    if (!o.to_stdout) {
        try {
            paths = prepare_app_paths();
        } catch (const std::exception& e) {
            throw RunError(EXIT_FAILED, e.what());
        }
    }
    return_large_blocks_at_once();
    raise_open_file_limit();
    http_global_init();
    install_interrupt_handlers();
    // Asked after read_inputs, so that nobody types a password for a command that fails on a bad
    // option. It has to be set before plan_downloads and the checksum list, as both build headers
    // from it.
    if (o.user_name && !o.password) {
        inputs.password = read_password("Password for " + terminal_safe(*o.user_name) + ": ");
        if (!inputs.password)
            throw RunError(EXIT_USAGE, "--user " + *o.user_name +
                                           ": no password given, and no terminal to ask for it");
    }
    // Shown with --quiet as well.
    if (o.network.insecure)
        std::fputs("zavri-get: warning: -k/--insecure: certificates are not checked; anyone on the way can read "
                   "and change what is downloaded\n",
                   stderr);
    std::optional<CookieStore> cookies;
    if (!o.cookie_jar.empty())
        cookies.emplace(inputs.jar, [] { return static_cast<std::int64_t>(std::time(nullptr)); });

    Reporter::Config config;
    config.quiet = o.quiet;
    config.numbered = o.urls.size() + inputs.listed.size() > 1;
    config.progress_line = !o.quiet && is_terminal(stderr);
    config.stdout_terminal = is_terminal(stdout);
    Reporter reporter(config);
    std::vector<QueueItem> items = plan_downloads(o, inputs);
    // The callback holds a reference to the store. The store is declared before the items and the
    // queue, so it outlives both; moving it below them would leave the callback with a dangling
    // reference.
    if (cookies)
        for (auto& item : items)
            item.network.on_set_cookie = [&cookies](const std::string& url, std::string_view value) {
                cookies->add(url, value);
            };
    int rc = EXIT_OK;
    if (o.to_stdout) {
        StreamSettings stream;
        stream.retry = retry_policy(o);
        stream.max_bytes_per_sec = o.limit_rate;
        stream.verbose = o.verbose;
        stream.interrupts = [] { return interrupt_count(); };
        binary_stdout();
        // front() is valid, as read_inputs refuses a run without a URL.
        rc = stream_to_output(items.front(), stream, reporter);
    } else {
        QueueSettings settings = queue_settings(o, inputs, paths);
        DownloadQueue queue(std::move(items), std::move(settings), reporter);
        rc = queue.run();
    }
    // Saved even when downloads failed, so that cookies set along the way are kept. A failed save
    // changes the exit status only if all else went well: 0 becomes 7, while a 4 stays 4.
    if (cookies) {
        const std::string error = cookies->save(utf8_path(o.cookie_jar));
        if (!error.empty()) {
            reporter.error(0, "--cookie-jar " + o.cookie_jar + ": " + error);
            if (rc == EXIT_OK)
                rc = EXIT_LOCAL_FILE;
        }
    }
    return rc;
}

} // namespace

// The one place that turns a RunError into output. The message may hold file names and URLs, so it
// goes through terminal_safe first. The synopsis follows only for status 2, where the command
// itself was wrong. Other exceptions pass on to the caller.
int run_downloads(const CliOptions& options)
{
    try {
        return run(options);
    } catch (const RunError& e) {
        std::fprintf(stderr, "zavri-get: %s\n", terminal_safe(e.what()).c_str());
        if (e.code == EXIT_USAGE)
            std::fputs(usage_text().c_str(), stderr);
        return e.code;
    }
}

} // namespace zavri::cli
