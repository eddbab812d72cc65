/*
 * Saves a download's progress as a small JSON record and loads it again. Loading checks the text
 * step by step and gives no record at all when a required part is missing or impossible, so a
 * caller never gets a half-filled one. Saving passes both URLs through url_for_display(), so
 * came_from() and ended_at() accept either form of an address.
 */
#include "core/ControlFile.h"

#include "core/DownloadError.h"
#include "core/atomic_write.h"
#include "core/PartialFile.h"
#include "core/url_display.h"
#include "core/utf8_path.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#include <fcntl.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace zavri {

namespace {

constexpr std::size_t MAX_RECORD = std::size_t{16} * 1024 * 1024; // a record is small; a huge file is not ours

// Gives nullopt when the file cannot be opened, and an empty string for an empty file, which
// read() then drops because it is not JSON.
std::optional<std::string> read_regular(const fs::path& path)
{
    PartialFile::refuse_non_regular(path);
#ifdef _WIN32
    std::FILE* f = _wfopen(path.c_str(), L"rb");
    if (!f)
        return std::nullopt;
    std::string text;
    char buf[65536];
    std::size_t n;
    // Reading stops once the cap is reached, and the text so far is returned; an object cut before
    // its closing brace no longer parses.
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() < MAX_RECORD)
        text.append(buf, n);
    std::fclose(f);
    return text;
#else
    const int fd = open_regular_fd(path, O_RDONLY, true);
    if (fd < 0)
        return std::nullopt;
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal arriving before any data is no failure, so the read is repeated.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || text.size() > MAX_RECORD)
            break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
#endif
}

// A null, missing or non-string value counts as absent instead of throwing, so a bad validator
// costs only that validator and not the whole record.
std::optional<std::string> optional_text(const json& j, const char* key)
{
    const auto it = j.find(key);
    if (it == j.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

} // namespace

std::optional<ControlFile> ControlFile::read(const fs::path& path)
{
    const auto text = read_regular(path);
    if (!text)
        return std::nullopt;
    // With exceptions off, broken text comes back as a discarded value, tested next.
    const json j = json::parse(*text, nullptr, false);
    if (j.is_discarded() || !j.is_object() || j.value("version", 0) != 1)
        return std::nullopt;
    try {
        ControlFile c;
        c.url = j.at("url").get<std::string>();
        c.final_url = j.at("final_url").get<std::string>();
        c.destination = j.value("destination", std::string());
        c.total = j.at("total").get<std::int64_t>();
        c.etag = optional_text(j, "etag");
        c.last_modified = optional_text(j, "last_modified");
        if (c.total < 0)
            return std::nullopt;
        for (const auto& r : j.at("ranges")) {
            const std::int64_t s = r.at(0).get<std::int64_t>(), e = r.at(1).get<std::int64_t>();
            // The end may equal the total: for 100 bytes, 0 to 100 passes, while 90 to 101 drops
            // the whole record, including ranges already added.
            if (s < 0 || e < s || e > c.total)
                return std::nullopt; // a record that claims impossible bytes vouches for nothing
            c.ranges.add(s, e);
        }
        return c;
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

// A record loaded from disk holds the display form that write() stored, while one filled in memory
// may hold the full URL; hence both comparisons.
bool ControlFile::came_from(const std::string& stored_url) const
{
    return url == stored_url || url == url_for_display(stored_url);
}

bool ControlFile::ended_at(const std::string& final) const
{
    return final_url == final || final_url == url_for_display(final);
}

void ControlFile::write(const fs::path& path) const
{
    json j;
    j["version"] = 1;
    j["url"] = url_for_display(url);
    j["final_url"] = url_for_display(final_url);
    j["destination"] = destination;
    j["total"] = total;
    // Null stands for a validator the server did not give; optional_text() turns it back into
    // nullopt.
    j["etag"] = etag ? json(*etag) : json(nullptr);
    j["last_modified"] = last_modified ? json(*last_modified) : json(nullptr);
    json r = json::array();
    for (const auto& [s, e] : ranges.ranges())
        r.push_back(json::array({s, e}));
    j["ranges"] = std::move(r);
    // Invalid UTF-8 in a server's header must not make the record unwritable.
    const std::string text = j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";

    // Synced before it takes the name, and the folder after: a power loss
    // leaves the old record or the new one, never an empty or torn one.
    try {
        write_file_atomically(path, text, {.mode = 0600, .temp_suffix = ".tmp", .sync_folder = true});
    } catch (const std::system_error& e) {
        // Callers see a DownloadError whose kind follows from the system's error code.
        throw DownloadError(local_failure_kind(e.code()), e.what());
    }
}

} // namespace zavri
