#include "cli/options.h"

#include "core/text.h"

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
    Checksum, ChecksumFile, Header, UserAgent, Referer, Cookie, CookieJar, User, Proxy, LimitRate,
    MaxPerHost, Json, NoClobber, Overwrite,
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
    {Opt::Input, "-i", "--input-file", true},
    {Opt::Jobs, "-j", "--jobs", true},
    {Opt::Directory, "-d", "--dir", true},
    {Opt::NoClobber, "-nc", "--no-clobber", false},
    {Opt::Overwrite, "", "--overwrite", false},
    {Opt::Checksum, "", "--checksum", true},
    {Opt::ChecksumFile, "", "--checksum-file", true},
    {Opt::Header, "-H", "--header", true},
    {Opt::UserAgent, "-A", "--user-agent", true},
    {Opt::Referer, "-e", "--referer", true},
    {Opt::Cookie, "-b", "--cookie", true},
    {Opt::CookieJar, "", "--cookie-jar", true},
    {Opt::User, "-u", "--user", true},
    {Opt::Proxy, "-x", "--proxy", true},
    {Opt::LimitRate, "", "--limit-rate", true},
    {Opt::MaxPerHost, "", "--max-per-host", true},
    {Opt::Json, "", "--json", false},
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

void apply(Opt id, const std::string& option, const std::string& v, ParseResult& r)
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
    case Opt::CaFile: o.network.ca_file = v; break;
    case Opt::Input: o.input_file = v; break;
    case Opt::Jobs: o.jobs = int_in(option, v, 1, 64, "1 to 64 downloads at once"); break;
    case Opt::Directory:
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
        o.cookies.push_back(v);
        break;
    case Opt::CookieJar: o.cookie_jar = v; break;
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

void check_combination(ParseResult& r, const std::vector<std::string>& positional)
{
    CliOptions& o = r.options;
    // "URL DEST" stays what it always was; any other list is URLs only.
    if (positional.size() == 2 && !has_scheme(positional[1])) {
        o.urls = {positional[0]};
        o.dest = positional[1];
    } else {
        o.urls = positional;
    }
    if (!o.dest.empty() && !o.directory.empty())
        throw UsageError("give either DEST or -d DIR, not both");
    if (o.urls.empty() && o.input_file.empty())
        throw UsageError("");
    if (o.checksum && !o.checksum_file.empty())
        throw UsageError("give either --checksum or --checksum-file, not both");

}

} // namespace

ParseResult parse_arguments(const std::vector<std::string>& args)
{
    ParseResult r;
    std::vector<std::string> positional;
    try {
        bool options_end = false;
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string& a = args[i];
            if (options_end || a.size() < 2 || a[0] != '-') {
                positional.push_back(a);
                continue;
            }
            if (a == "--") {
                options_end = true;
                continue;
            }
            const OptionDef* def = nullptr;
            std::optional<std::string> inline_value;
            for (const OptionDef& d : OPTIONS) {
                if (a[1] == '-') {
                    const std::string_view name = d.long_name;
                    if (a == name) {
                        def = &d;
                    } else if (d.takes_value && a.starts_with(name) && a.size() > name.size() && a[name.size()] == '=') {
                        def = &d;
                        inline_value = a.substr(name.size() + 1);
                    }
                } else if (std::strlen(d.short_name) > 2) {
                    // "-nc", kept as other tools spell it: only ever alone.
                    if (a == d.short_name)
                        def = &d;
                } else if (*d.short_name && a.compare(0, 2, d.short_name) == 0 && (a.size() == 2 || d.takes_value)) {
                    def = &d;
                    if (a.size() > 2)
                        inline_value = a.substr(2);
                }
                if (def)
                    break;
            }
            if (!def)
                throw UsageError("unknown option " + a);
            const std::string option = a[1] == '-' ? def->long_name : def->short_name;
            std::string value;
            if (inline_value) {
                value = *inline_value;
            } else if (def->takes_value) {
                if (i + 1 >= args.size())
                    throw UsageError(option + " needs a value");
                value = args[++i];
            }
            apply(def->id, option, value, r);
            if (r.action != ParseResult::Action::Run)
                return r;
        }
        check_combination(r, positional);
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
        if ((a == "-u" || a == "--user") && i + 1 < count) {
            blank_after_colon(args[++i]);
            continue;
        }
        if (a.starts_with("--user=")) {
            blank_after_colon(args[i] + 7);
            continue;
        }
        if (a.starts_with("-u") && a.size() > 2 && a[1] != '-') {
            blank_after_colon(args[i] + 2);
            continue;
        }
        if ((a == "-x" || a == "--proxy") && i + 1 < count) {
            blank_proxy_password(args[++i]);
            continue;
        }
        if (a.starts_with("--proxy=")) {
            blank_proxy_password(args[i] + 8);
            continue;
        }
        if (a.starts_with("-x") && a.size() > 2 && a[1] != '-') {
            blank_proxy_password(args[i] + 2);
            continue;
        }
        // The value of any other option is skipped: in "-H -u" it is a header.
        for (const OptionDef& d : OPTIONS) {
            if (d.takes_value && ((*d.short_name && a == d.short_name) || a == d.long_name)) {
                ++i;
                break;
            }
        }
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
