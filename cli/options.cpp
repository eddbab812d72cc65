#include "cli/options.h"

#include "cli/url_check.h"
#include "core/text.h"
#include "core/utf8_path.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace zavri::cli {

namespace {

enum class Opt {
    Help, Version, Connections, Quiet, ConnectTimeout, ReadTimeout, CaFile, Input, Jobs, Directory,
    Checksum, ChecksumFile, Header, UserAgent, Referer, Cookie, CookieJar, LoadCookies, User, Proxy, LimitRate,
    MaxPerHost, Json, NoClobber, Overwrite, Output, RemoteName, OutputDir, Insecure, CaCert, Retry, Tries,
    RetryDelay, Verbose,
};

struct OptionDef {
    Opt id;
    const char* short_name;
    const char* long_name;
    bool takes_value;
};

constexpr OptionDef OPTIONS[] = {
    {Opt::Help, "-h", "--help", false},
    {Opt::Version, "-V", "--version", false},
    {Opt::Connections, "-c", "--connections", true},
    {Opt::Quiet, "-q", "--quiet", false},
    {Opt::ConnectTimeout, "", "--connect-timeout", true},
    {Opt::ReadTimeout, "", "--read-timeout", true},
    {Opt::CaFile, "", "--ca-file", true},
    {Opt::CaCert, "", "--cacert", true},
    {Opt::Insecure, "-k", "--insecure", false},
    {Opt::Input, "-i", "--input-file", true},
    {Opt::Jobs, "-j", "--jobs", true},
    {Opt::Directory, "-d", "--dir", true},
    {Opt::OutputDir, "", "--output-dir", true},
    {Opt::Output, "-o", "--output", true},
    {Opt::RemoteName, "-O", "--remote-name", false},
    {Opt::NoClobber, "-nc", "--no-clobber", false},
    {Opt::Overwrite, "", "--overwrite", false},
    {Opt::Checksum, "", "--checksum", true},
    {Opt::ChecksumFile, "", "--checksum-file", true},
    {Opt::Header, "-H", "--header", true},
    {Opt::UserAgent, "-A", "--user-agent", true},
    {Opt::Referer, "-e", "--referer", true},
    {Opt::Cookie, "-b", "--cookie", true},
    {Opt::CookieJar, "", "--cookie-jar", true},
    {Opt::LoadCookies, "", "--load-cookies", true},
    {Opt::User, "-u", "--user", true},
    {Opt::Proxy, "-x", "--proxy", true},
    {Opt::LimitRate, "", "--limit-rate", true},
    {Opt::MaxPerHost, "", "--max-per-host", true},
    {Opt::Retry, "", "--retry", true},
    {Opt::Tries, "-t", "--tries", true},
    {Opt::RetryDelay, "", "--retry-delay", true},
    {Opt::Json, "", "--json", false},
    {Opt::Verbose, "-v", "--verbose", false},
};

// What the parse gathers besides the options themselves.
struct Gathered {
    std::vector<std::string> positional;
    // Whether the second positional argument came after "--": then it is a
    // destination whatever it looks like.
    bool second_after_double_dash = false;
    std::optional<std::string> output; // -o
    bool remote_name = false;          // -O
};

struct UsageError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

std::optional<long> parse_int(const std::string& text)
{
    long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

int int_in(const std::string& option, const std::string& text, long low, long high, const std::string& what)
{
    const auto v = parse_int(text);
    if (!v || *v < low || *v > high)
        throw UsageError(option + " takes " + what + ", not '" + text + "'");
    return static_cast<int>(*v);
}

std::chrono::milliseconds timeout_value(const std::string& option, const std::string& text)
{
    // strtod accepts what users type ("1e-3", " 5"); the range keeps the
    // milliseconds libcurl gets away from 0 (no time-out at all) and overflow.
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || !end || *end || !std::isfinite(v) || v < MIN_TIMEOUT_SECONDS || v > MAX_TIMEOUT_SECONDS)
        throw UsageError(option + " takes seconds from 0.001 to 86400 (one day), not '" + text + "'");
    return std::chrono::milliseconds(std::llround(v * 1000));
}

void check_header_line(const std::string& option, const std::string& line)
{
    const auto colon = line.find(':');
    if (colon == std::string::npos || colon == 0 || line.find_first_of(" \t") < colon)
        throw UsageError(option + " takes \"Name: value\", not '" + line + "'");
    if (line.find_first_of("\r\n") != std::string::npos)
        throw UsageError(option + ": a header line cannot hold a line break");
    const std::string name = ascii_lower(std::string_view(line).substr(0, colon));
    if (name == "range" || name == "if-range")
        throw UsageError(option + ": the " + line.substr(0, colon) + " header is set by zavri-get itself");
}

void check_plain_value(const std::string& option, const std::string& value)
{
    if (value.find_first_of("\r\n") != std::string::npos)
        throw UsageError(option + ": the value cannot hold a line break");
}

bool has_scheme(const std::string& text)
{
    return text.find("://") != std::string::npos;
}

void apply(Opt id, const std::string& option, const std::string& v, ParseResult& r, Gathered& g)
{
    CliOptions& o = r.options;
    switch (id) {
    case Opt::Help: r.action = ParseResult::Action::Help; break;
    case Opt::Version: r.action = ParseResult::Action::Version; break;
    case Opt::Quiet: o.quiet = true; break;
    case Opt::Json: o.json = true; break;
    case Opt::NoClobber:
    case Opt::Overwrite: {
        const auto policy = id == Opt::NoClobber ? ExistingFilePolicy::NoClobber : ExistingFilePolicy::Overwrite;
        if (o.existing != ExistingFilePolicy::Default && o.existing != policy)
            throw UsageError("give either --no-clobber or --overwrite, not both");
        o.existing = policy;
        break;
    }
    case Opt::Connections: o.connections = int_in(option, v, 0, 64, "0 (Auto) to 64 connections"); break;
    case Opt::ConnectTimeout: o.network.connect_timeout = timeout_value(option, v); break;
    case Opt::ReadTimeout: o.network.read_timeout = timeout_value(option, v); break;
    case Opt::CaFile:
    case Opt::CaCert:
        if (v.empty())
            throw UsageError(option + " needs a file");
        o.network.ca_file = v;
        break;
    case Opt::Insecure: o.network.insecure = true; break;
    case Opt::Verbose: o.verbose = true; break;
    case Opt::Output:
        if (v.empty())
            throw UsageError(option + " needs a file name (\"-\": standard output)");
        if (g.output)
            throw UsageError(option + " is given twice; one download has one file");
        g.output = v;
        break;
    case Opt::RemoteName: g.remote_name = true; break;
    case Opt::Retry: o.retries = int_in(option, v, 0, 1000, "0 (no retries) to 1000 retries"); break;
    case Opt::Tries: o.retries = int_in(option, v, 1, 1001, "1 to 1001 attempts in all") - 1; break;
    case Opt::RetryDelay: {
        char* end = nullptr;
        const double seconds = std::strtod(v.c_str(), &end);
        if (v.empty() || !end || *end || !std::isfinite(seconds) || seconds < 0 || seconds > MAX_TIMEOUT_SECONDS)
            throw UsageError(option + " takes seconds from 0 to 86400, not '" + v + "'");
        o.retry_delay = std::chrono::milliseconds(std::llround(seconds * 1000));
        break;
    }
    case Opt::Input: o.input_file = v; break;
    case Opt::Jobs: o.jobs = int_in(option, v, 1, 64, "1 to 64 downloads at once"); break;
    case Opt::Directory:
    case Opt::OutputDir:
        if (v.empty())
            throw UsageError(option + " needs a folder");
        o.directory = v;
        break;
    case Opt::Checksum:
        try {
            o.checksum = parse_checksum(v);
        } catch (const std::invalid_argument& e) {
            throw UsageError(option + ": " + e.what());
        }
        break;
    case Opt::ChecksumFile: o.checksum_file = v; break;
    case Opt::Header:
        check_header_line(option, v);
        o.network.extra_headers.push_back(v);
        break;
    case Opt::UserAgent:
        check_plain_value(option, v);
        o.network.extra_headers.push_back("User-Agent: " + v);
        break;
    case Opt::Referer:
        check_plain_value(option, v);
        o.network.extra_headers.push_back("Referer: " + v);
        break;
    case Opt::Cookie:
        check_plain_value(option, v);
        // A value without "=" names a cookie file, as in curl.
        if (v.find('=') == std::string::npos)
            o.cookie_files.push_back(v);
        else
            o.cookies.push_back(v);
        break;
    case Opt::LoadCookies:
        if (v.empty())
            throw UsageError(option + " needs a file");
        o.cookie_files.push_back(v);
        break;
    case Opt::CookieJar:
        if (v.empty())
            throw UsageError(option + " needs a file");
        o.cookie_jar = v;
        break;
    case Opt::User: {
        const auto colon = v.find(':');
        if (v.empty() || colon == 0)
            throw UsageError(option + " takes NAME or NAME:PASSWORD");
        o.user_name = v.substr(0, colon);
        if (colon != std::string::npos)
            o.password = v.substr(colon + 1);
        else
            o.password.reset();
        break;
    }
    case Opt::Proxy: o.network.proxy = v; break;
    case Opt::LimitRate: {
        const auto rate = parse_rate(v);
        if (!rate)
            throw UsageError(option + " takes bytes per second such as 500K or 4M, not '" + v + "'");
        o.limit_rate = *rate;
        break;
    }
    case Opt::MaxPerHost: o.max_per_host = int_in(option, v, 0, 64, "0 (no cap) to 64 connections"); break;
    }
}

void check_urls(const std::vector<std::string>& urls)
{
    for (std::size_t i = 0; i < urls.size(); ++i)
        if (const auto problem = url_problem(urls[i]))
            throw UsageError("URL " + url_for_message(urls[i]) + ": " + *problem);
}

void check_combination(ParseResult& r, Gathered& g)
{
    CliOptions& o = r.options;
    const std::vector<std::string>& positional = g.positional;
    // "URL DEST" stays what it always was; any other list is URLs only.
    if (g.output) {
        o.urls = positional;
        o.dest = *g.output;
    } else if (positional.size() == 2 && !has_scheme(positional[1])) {
        if (!g.second_after_double_dash && looks_like_url_without_scheme(positional[1]))
            throw UsageError("'" + positional[1] + "' looks like a URL without its scheme: did you mean http://" +
                             positional[1] + "? (To save under that name, give it with -o, or after --.)");
        o.urls = {positional[0]};
        o.dest = positional[1];
    } else {
        o.urls = positional;
    }
    if (o.urls.empty() && o.input_file.empty())
        throw UsageError("");
    check_urls(o.urls);
    if (g.remote_name && !o.dest.empty())
        throw UsageError("give either -O (the server's name) or a file name (-o FILE or DEST), not both");
    if (!o.dest.empty() && (o.urls.size() != 1 || !o.input_file.empty()))
        throw UsageError(std::string(g.output ? "-o FILE" : "DEST") +
                         " names one download's file; with several, give -d DIR or dest= lines in a list");
    if (o.dest == "-") {
        o.dest.clear();
        o.to_stdout = true;
        if (o.json)
            throw UsageError("the body goes to standard output (-o -): --json cannot go there too");
        if (o.checksum || !o.checksum_file.empty())
            throw UsageError("the body goes to standard output (-o -) as it arrives: it cannot be checked "
                             "against a digest before it is used");
        if (!o.directory.empty())
            throw UsageError("the body goes to standard output (-o -): give no -d DIR");
    }
    if (!o.dest.empty() && !o.directory.empty()) {
        // curl's --output-dir with -o: the file inside that folder.
        if (!g.output)
            throw UsageError("give either DEST or -d DIR, not both");
        if (!utf8_path(o.dest).has_root_path())
            o.dest = path_utf8(utf8_path(o.directory) / utf8_path(o.dest));
    }
    if (o.checksum && !o.checksum_file.empty())
        throw UsageError("give either --checksum or --checksum-file, not both");
}

const OptionDef* long_option(const std::string& a, std::optional<std::string>& inline_value)
{
    for (const OptionDef& d : OPTIONS) {
        const std::string_view name = d.long_name;
        if (a == name)
            return &d;
        if (d.takes_value && a.starts_with(name) && a.size() > name.size() && a[name.size()] == '=') {
            inline_value = a.substr(name.size() + 1);
            return &d;
        }
    }
    return nullptr;
}

const OptionDef* short_option(char c)
{
    for (const OptionDef& d : OPTIONS)
        if (std::strlen(d.short_name) == 2 && d.short_name[1] == c)
            return &d;
    return nullptr;
}

// One option of a group of short ones ("-qj4"): the option, and where its
// glued value starts in the group (npos: none glued).
struct ShortRun {
    const OptionDef* def = nullptr;
    std::size_t value_at = std::string::npos;
};

// The options of a group of short ones as getopt reads them: flags one by
// one, and the first one that takes a value takes the rest of the group (or,
// when nothing is left, the next argument). A null def: an unknown letter at
// value_at.
std::vector<ShortRun> short_runs(std::string_view a)
{
    std::vector<ShortRun> out;
    for (std::size_t at = 1; at < a.size(); ++at) {
        const OptionDef* d = short_option(a[at]);
        if (!d) {
            out.push_back({nullptr, at});
            return out;
        }
        if (d->takes_value) {
            out.push_back({d, at + 1 < a.size() ? at + 1 : std::string::npos});
            return out;
        }
        out.push_back({d, std::string::npos});
    }
    return out;
}

} // namespace

ParseResult parse_arguments(const std::vector<std::string>& args)
{
    ParseResult r;
    Gathered g;
    try {
        bool options_end = false;
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string& a = args[i];
            if (options_end || a.size() < 2 || a[0] != '-') {
                g.positional.push_back(a);
                if (g.positional.size() == 2)
                    g.second_after_double_dash = options_end;
                continue;
            }
            if (a == "--") {
                options_end = true;
                continue;
            }
            const auto take_value = [&](const std::string& option) -> std::string {
                if (i + 1 >= args.size())
                    throw UsageError(option + " needs a value");
                return args[++i];
            };
            if (a[1] == '-') {
                std::optional<std::string> inline_value;
                const OptionDef* def = long_option(a, inline_value);
                if (!def)
                    throw UsageError("unknown option " + a);
                const std::string value = inline_value ? *inline_value
                                          : def->takes_value ? take_value(def->long_name)
                                                             : std::string();
                apply(def->id, def->long_name, value, r, g);
            } else if (a == "-nc") {
                // "-nc", kept as other tools spell it: only ever alone.
                apply(Opt::NoClobber, a, {}, r, g);
            } else {
                for (const ShortRun& run : short_runs(a)) {
                    if (!run.def)
                        throw UsageError(a.size() == 2 ? "unknown option " + a
                                                       : "unknown option -" + a.substr(run.value_at, 1) + " in " + a);
                    const std::string option = run.def->short_name;
                    std::string value;
                    if (run.def->takes_value)
                        value = run.value_at != std::string::npos ? a.substr(run.value_at) : take_value(option);
                    apply(run.def->id, option, value, r, g);
                    if (r.action != ParseResult::Action::Run)
                        return r;
                }
            }
            if (r.action != ParseResult::Action::Run)
                return r;
        }
        check_combination(r, g);
    } catch (const UsageError& e) {
        r.action = ParseResult::Action::Usage;
        r.error = e.what();
    }
    return r;
}

void blank_passwords(char** args, int count)
{
    const auto blank_after_colon = [](char* value) {
        if (char* colon = std::strchr(value, ':'))
            for (char* c = colon + 1; *c; ++c)
                *c = '*';
    };
    // A proxy's "[scheme://]user:password@host[:port]": the password runs from
    // the first ":" of the user part to the last "@" (a password may hold "@").
    const auto blank_proxy_password = [](char* value) {
        char* user = std::strstr(value, "://");
        user = user ? user + 3 : value;
        char* at = std::strrchr(user, '@');
        if (!at)
            return;
        for (char* c = user; c < at; ++c) {
            if (*c == ':') {
                for (++c; c < at; ++c)
                    *c = '*';
                return;
            }
        }
    };
    for (int i = 0; i < count; ++i) {
        const std::string_view a = args[i];
        if (a == "--")
            return;
        if (a.size() < 2 || a[0] != '-' || a == "-nc")
            continue;
        std::optional<std::string> inline_value;
        const OptionDef* def = nullptr;
        std::size_t value_at = std::string::npos;
        if (a[1] == '-') {
            def = long_option(std::string(a), inline_value);
            if (inline_value)
                value_at = a.size() - inline_value->size();
        } else {
            const auto runs = short_runs(a);
            if (!runs.empty() && runs.back().def && runs.back().def->takes_value) {
                def = runs.back().def;
                value_at = runs.back().value_at;
            }
        }
        if (!def || !def->takes_value)
            continue;
        // The value glued to the option, or the next argument, which is then
        // no option itself: in "-H -u" the "-u" is a header.
        char* value = nullptr;
        if (value_at != std::string::npos)
            value = args[i] + value_at;
        else if (i + 1 < count)
            value = args[++i];
        if (!value)
            continue;
        if (def->id == Opt::User)
            blank_after_colon(value);
        else if (def->id == Opt::Proxy)
            blank_proxy_password(value);
    }
}

std::vector<OptionName> option_names()
{
    std::vector<OptionName> out;
    for (const OptionDef& d : OPTIONS)
        out.push_back({d.short_name, d.long_name, d.takes_value});
    return out;
}

std::optional<std::int64_t> parse_rate(const std::string& text)
{
    if (text.empty() || text.find_first_of(" \t") != std::string::npos)
        return std::nullopt;
    double factor = 1;
    std::string number = text;
    switch (text.back()) {
    case 'k': case 'K': factor = 1024.0; number.pop_back(); break;
    case 'm': case 'M': factor = 1024.0 * 1024.0; number.pop_back(); break;
    case 'g': case 'G': factor = 1024.0 * 1024.0 * 1024.0; number.pop_back(); break;
    default: break;
    }
    char* end = nullptr;
    const double v = std::strtod(number.c_str(), &end);
    if (number.empty() || !end || *end || !std::isfinite(v))
        return std::nullopt;
    const double bytes = std::floor(v * factor);
    if (!(bytes >= 1) || bytes > 9.0e18)
        return std::nullopt;
    return static_cast<std::int64_t>(bytes);
}

} // namespace zavri::cli
