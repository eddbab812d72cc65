#include "core/Destination.h"

#include "core/DownloadError.h"
#include "core/network.h"
#include "core/text.h"
#include "core/utf8_path.h"

#include <array>
#include <chrono>
#include <string_view>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;

namespace zavri {

namespace {

// More numbered names than anyone keeps in one folder; beyond, the download
// fails instead of searching on.
constexpr int MAX_NUMBER = 9999;

[[noreturn]] void refuse(const std::string& message)
{
    throw DownloadError(ErrorKind::LocalFile, message);
}

std::string refusing(const fs::path& path)
{
    return "Refusing to write to " + path_utf8(path) + ": ";
}

// A name from the server about to be joined to the user's folder. The file
// name rule already keeps it to one component inside the folder, and it was
// made safe; what is left are names that would make the system, or ZAVRI
// itself, write another file than the one reported.
void check_server_file_name(const std::string& name)
{
    // Paths reach the system as C strings: everything after a NUL would be cut.
    if (name.find('\0') != std::string::npos)
        refuse("The file name given by the server cannot be used: it contains a NUL character");
    // Another download's partial data could be taken for this file's name.
    if (is_partial_data_name(name))
        refuse("The file name given by the server cannot be used: " + name +
               " ends like the partial data of a ZAVRI download");
#ifdef _WIN32
    // Windows drops trailing dots and blanks, opens devices for reserved names
    // (with any extension) and refuses these characters.
    bool bad = name.back() == '.' || name.back() == ' ';
    for (unsigned char c : name)
        bad = bad || c < 0x20 || std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos;
    std::string stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ')
        stem.pop_back();
    for (char& c : stem)
        c = ascii_upper(c);
    static const char* const reserved[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char* r : reserved)
        bad = bad || stem == r;
    if (stem.size() == 4 && (stem.rfind("COM", 0) == 0 || stem.rfind("LPT", 0) == 0) && stem[3] >= '0' && stem[3] <= '9')
        bad = true;
    if (bad)
        refuse("The file name given by the server cannot be used on Windows: " + name);
#endif
}

fs::file_status link_status(const fs::path& path)
{
    std::error_code ec;
    return fs::symlink_status(path, ec);
}

bool stands(const fs::file_status& st)
{
    return st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
}

fs::path partial_of(const fs::path& path)
{
    fs::path p = path;
    p += ".zavri.part";
    return p;
}

std::string name_of(const fs::path& path)
{
    return path_utf8(path.filename());
}

// The first of `first`, its numbered names, ... that is free or already holds
// the server's file. Never replaces a file, except the first one under
// Overwrite; a link or another kind of file met on the way is refused.
DestinationChoice walk(const fs::path& first, const DestinationQuery& q)
{
    const fs::path folder = first.parent_path();
    const std::string name = name_of(first);
    for (int n = 0; n <= MAX_NUMBER; ++n) {
        const fs::path candidate = n == 0 ? first : folder / utf8_path(Destination::numbered(name, n));
        const fs::file_status st = link_status(candidate);
        if (fs::is_symlink(st))
            refuse(refusing(candidate) + "a symbolic link stands under a name that was not typed; it was left as it is");
        if (stands(st) && !fs::is_regular_file(st))
            refuse(refusing(candidate) + "it is not a regular file (a device, FIFO, socket or folder); it was left as it is");
        if (stands(st)) {
            if (n == 0 && q.policy == ExistingFilePolicy::Overwrite)
                return {candidate, DestinationChoice::Action::Fetch, ""};
            if (n == 0 && q.policy == ExistingFilePolicy::NoClobber)
                return {candidate, DestinationChoice::Action::Kept,
                        path_utf8(candidate) + " exists; it was kept and nothing was downloaded"};
            if (Destination::already_downloaded(candidate, q.total_size, q.last_modified))
                return {candidate, DestinationChoice::Action::AlreadyDownloaded,
                        "Already downloaded: " + path_utf8(candidate) + " has the server's size and date"};
            continue;
        }
        // Partial data that is not a regular file, or that another download
        // holds, makes the name taken as much as a finished file would.
        const fs::file_status part = link_status(partial_of(candidate));
        if (stands(part) && (fs::is_symlink(part) || !fs::is_regular_file(part)))
            continue;
        if (q.claim && !q.claim(candidate))
            continue;
        if (n == 0)
            return {candidate, DestinationChoice::Action::Fetch, ""};
        return {candidate, DestinationChoice::Action::Fetch,
                name + " exists; saving as " + name_of(candidate)};
    }
    refuse("No free name for " + path_utf8(first) + ": " + Destination::numbered(name, MAX_NUMBER) +
           " and every number below it are taken");
}

// An existing regular file at a path the user typed: kept, already there, or
// replaced.
DestinationChoice typed_existing(const fs::path& path, const DestinationQuery& q, std::string status)
{
    if (q.policy == ExistingFilePolicy::NoClobber)
        return {path, DestinationChoice::Action::Kept, path_utf8(path) + " exists; it was kept and nothing was downloaded"};
    if (q.policy == ExistingFilePolicy::Default && Destination::already_downloaded(path, q.total_size, q.last_modified))
        return {path, DestinationChoice::Action::AlreadyDownloaded,
                "Already downloaded: " + path_utf8(path) + " has the server's size and date"};
    return {path, DestinationChoice::Action::Fetch, std::move(status)};
}

int month_number(std::string_view m)
{
    static const std::array<std::string_view, 12> names = {"jan", "feb", "mar", "apr", "may", "jun",
                                                           "jul", "aug", "sep", "oct", "nov", "dec"};
    if (m.size() != 3)
        return 0;
    const std::string lower{ascii_lower(m[0]), ascii_lower(m[1]), ascii_lower(m[2])};
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == lower)
            return static_cast<int>(i) + 1;
    return 0;
}

std::optional<int> number(std::string_view s, std::size_t min_digits, std::size_t max_digits)
{
    if (s.size() < min_digits || s.size() > max_digits)
        return std::nullopt;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, int m, int d)
{
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

std::optional<std::int64_t> modified_seconds(const fs::path& path)
{
    std::error_code ec;
    const auto t = fs::last_write_time(path, ec);
    if (ec)
        return std::nullopt;
    const auto sys = std::chrono::file_clock::to_sys(t);
    return std::chrono::floor<std::chrono::seconds>(sys).time_since_epoch().count();
}

} // namespace

std::string Destination::numbered(const std::string& name, int n)
{
    if (n == 0)
        return name;
    // A leading dot opens no suffix: ".profile" is all name.
    std::size_t dot = name.rfind('.');
    if (dot == 0 || dot == std::string::npos) {
        dot = name.size();
    } else {
        static const std::array<std::string_view, 8> packed = {"gz", "bz2", "xz", "zst", "z", "lz", "lzma", "br"};
        std::string last = name.substr(dot + 1);
        for (char& c : last)
            c = ascii_lower(c);
        const std::size_t before = dot > 1 ? name.rfind('.', dot - 1) : std::string::npos;
        for (std::string_view p : packed) {
            if (last == p && before != std::string::npos && before > 0 && dot - before - 1 >= 1 && dot - before - 1 <= 4) {
                dot = before;
                break;
            }
        }
    }
    return name.substr(0, dot) + " (" + std::to_string(n) + ")" + name.substr(dot);
}

fs::path Destination::free_path(const fs::path& folder, const std::string& name)
{
    for (int n = 0; n < MAX_NUMBER; ++n) {
        fs::path candidate = folder / utf8_path(numbered(name, n));
        if (!stands(link_status(candidate)) && !stands(link_status(partial_of(candidate))))
            return candidate;
    }
    return folder / utf8_path(numbered(name, MAX_NUMBER));
}

DestinationChoice Destination::choose(const DestinationQuery& q)
{
    std::error_code ec;
    if (fs::is_directory(q.destination, ec)) {
        check_server_file_name(q.server_name);
        return walk(q.destination / utf8_path(q.server_name), q);
    }
    // A file name the user did not type (the window joined the server's name
    // to a folder) is held to the server's rules as in a folder.
    if (!q.typed && q.destination.has_filename())
        check_server_file_name(path_utf8(q.destination.filename()));
    const fs::file_status st = link_status(q.destination);
    if (!stands(st)) // a chosen name that another download took meanwhile is not free either
        return q.typed ? DestinationChoice{q.destination, DestinationChoice::Action::Fetch, ""} : walk(q.destination, q);
    if (fs::is_symlink(st)) {
        if (!q.typed)
            return walk(q.destination, q); // refuses it
        // A link the user named is theirs to write through: its target is
        // replaced, the link stays.
        const fs::path target = fs::canonical(q.destination, ec);
        if (ec) {
            // /dev/stdout and its kin lead through /proc to a pipe, socket or
            // terminal that has no path of its own: there is something there,
            // just no regular file.
            std::error_code followed;
            if (fs::exists(fs::status(q.destination, followed)))
                refuse(refusing(q.destination) +
                       "it is a symbolic link to something that is not a regular file (a device, FIFO or socket); "
                       "it was left as it is");
            refuse(refusing(q.destination) + "it is a symbolic link to nothing that exists; it was left as it is");
        }
        const fs::file_status target_status = fs::status(target, ec);
        if (!fs::is_regular_file(target_status))
            refuse(refusing(q.destination) + "it is a link to " + path_utf8(target) +
                   ", which is not a regular file; it was left as it is");
        return typed_existing(target, q, path_utf8(q.destination) + " is a link; writing to its target " + path_utf8(target));
    }
    if (!fs::is_regular_file(st))
        refuse(refusing(q.destination) + "it is not a regular file (a device, FIFO or socket); it was left as it is");
    if (q.typed || q.policy != ExistingFilePolicy::Default)
        return typed_existing(q.destination, q, "");
    return walk(q.destination, q);
}

bool Destination::complete_file(const fs::path& path, std::int64_t total_size)
{
    if (total_size <= 0 || !fs::is_regular_file(link_status(path)))
        return false;
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return !ec && static_cast<std::int64_t>(size) == total_size;
}

bool Destination::already_downloaded(const fs::path& path, std::int64_t total_size,
                                     const std::optional<std::string>& last_modified)
{
    if (!last_modified)
        return false;
    const auto date = parse_http_date(*last_modified);
    if (!date || !complete_file(path, total_size))
        return false;
    return modified_seconds(path) == date;
}

void Destination::set_modified_time(const fs::path& path, const std::optional<std::string>& last_modified)
{
    if (!last_modified)
        return;
    const auto date = parse_http_date(*last_modified);
    if (!date)
        return;
#ifdef _WIN32
    std::error_code ec;
    if (!fs::is_regular_file(link_status(path)))
        return;
    const auto sys = std::chrono::sys_seconds(std::chrono::seconds(*date));
    fs::last_write_time(path, std::chrono::file_clock::from_sys(sys), ec);
#else
    // The file itself, never what a link planted at its name points to.
    struct timespec times[2] = {};
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(*date);
    (void)::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
#endif
}

std::optional<std::int64_t> Destination::parse_http_date(const std::string& text)
{
    // "Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
    // "Sun Nov  6 08:49:37 1994": the same tokens once "," and "-" are blanks.
    std::vector<std::string_view> t;
    std::string flat = text;
    for (char& c : flat)
        if (c == ',' || c == '-')
            c = ' ';
    const std::string_view s(flat);
    for (std::size_t i = 0; i < s.size();) {
        while (i < s.size() && is_ascii_space(s[i]))
            ++i;
        const std::size_t b = i;
        while (i < s.size() && !is_ascii_space(s[i]))
            ++i;
        if (i > b)
            t.push_back(s.substr(b, i - b));
    }
    std::string_view day, month, year, clock;
    if (t.size() == 6 && (t[5] == "GMT" || t[5] == "UTC")) {
        day = t[1], month = t[2], year = t[3], clock = t[4];
    } else if (t.size() == 5) {
        month = t[1], day = t[2], clock = t[3], year = t[4];
    } else {
        return std::nullopt;
    }
    const int m = month_number(month);
    const auto d = number(day, 1, 2);
    auto y = number(year, 2, 4);
    if (m == 0 || !d || !y || *d < 1 || *d > 31 || clock.size() != 8 || clock[2] != ':' || clock[5] != ':')
        return std::nullopt;
    if (year.size() == 2)
        *y += *y >= 70 ? 1900 : 2000;
    const auto hh = number(clock.substr(0, 2), 2, 2), mm = number(clock.substr(3, 2), 2, 2),
               ss = number(clock.substr(6, 2), 2, 2);
    if (!hh || !mm || !ss || *hh > 23 || *mm > 59 || *ss > 60)
        return std::nullopt;
    return days_from_civil(*y, m, *d) * 86400 + std::int64_t{*hh} * 3600 + std::int64_t{*mm} * 60 + *ss;
}

} // namespace zavri
