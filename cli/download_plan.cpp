/*
 * Builds the list of downloads the queue or the stream runs. plan_downloads settles a destination
 * for each URL, first those of the command line and then those of the input list, and passes both
 * through one helper. That helper calls request_headers once per URL, because the jar's cookies
 * depend on the URL they are sent to. A password asked at the terminal must be in the inputs
 * before this runs, since it is encoded into the headers here.
 */
#include "cli/download_plan.h"

#include "core/HostConnectionLimiter.h"
#include "core/utf8_path.h"

#include <QByteArray>

namespace zavri::cli {

std::vector<std::string> request_headers(const CliOptions& options, const PlanInputs& inputs,
                                         const std::string& url)
{
    std::vector<std::string> lines = options.network.extra_headers;
    std::string cookies;
    // The --cookie values and the jar's share one header line: "a=1" and "b=2" with "c=3" from the
    // jar give "Cookie: a=1; b=2; c=3". With neither, no line is added.
    for (const auto& value : options.cookies)
        cookies += (cookies.empty() ? "" : "; ") + value;
    const std::string from_jar = cookie_header_value(inputs.jar, url, inputs.now);
    if (!from_jar.empty())
        cookies += (cookies.empty() ? "" : "; ") + from_jar;
    if (!cookies.empty())
        lines.push_back("Cookie: " + cookies);
    if (options.user_name) {
        // A password from the command line wins over one that was asked for; with neither, the
        // pair ends in the colon.
        const std::string pair = *options.user_name + ":" + options.password.value_or(inputs.password.value_or(""));
        lines.push_back("Authorization: Basic " + QByteArray::fromStdString(pair).toBase64().toStdString());
    }
    return lines;
}

std::vector<QueueItem> plan_downloads(const CliOptions& options, const PlanInputs& inputs)
{
    // Every path printed is absolute, so that a script may change folders
    // before it uses them; a relative one lies in the current folder.
    const auto absolute = [&](const std::string& path) {
        const auto p = utf8_path(path);
        // When the current folder is unknown, a relative path stays as it was given.
        return p.is_absolute() || inputs.current_dir.empty() ? path : path_utf8(utf8_path(inputs.current_dir) / p);
    };
    const std::string folder = options.directory.empty() ? inputs.current_dir : options.directory;
    std::vector<QueueItem> out;
    const auto add = [&](const std::string& url, const std::string& dest, const std::optional<Checksum>& own) {
        QueueItem item;
        item.url = url;
        item.dest = absolute(dest);
        // A digest from the input list wins over --checksum.
        item.checksum = own ? own : options.checksum;
        item.network = options.network;
        // This replaces the header lines just copied with the options; none is lost, as
        // request_headers starts from the same ones.
        item.network.extra_headers = request_headers(options, inputs, url);
        item.network.credentials_origin = HostConnectionLimiter::origin_of(url);
        out.push_back(std::move(item));
    };
    for (const auto& url : options.urls)
        add(url, options.dest.empty() ? folder : options.dest, std::nullopt);
    for (const auto& listed : inputs.listed) {
        std::string dest = folder;
        if (!listed.dest.empty()) {
            const auto path = utf8_path(listed.dest);
            // With -d out, "a.zip" becomes "out/a.zip", and add() then puts the current folder
            // before it. Without -d the path goes on unchanged, and an absolute one ignores -d.
            dest = path.is_absolute() || options.directory.empty() ? listed.dest
                                                                   : path_utf8(utf8_path(options.directory) / path);
        }
        add(listed.url, dest, listed.checksum);
    }
    return out;
}

} // namespace zavri::cli
