/*
 * Moves an unfinished download to another URL. Construction finds what the old URL left on disk:
 * the parts directory, its control record and the size of the part file. A probe of the new
 * address is then compared with that record; keep repeats the comparison itself, renames the
 * directory and rewrites the record, while discard deletes the partial data without comparing.
 * Both take the engine's directory locks before they change anything on disk.
 */
#include "core/AddressChange.h"

#include "core/DownloadEngine.h"
#include "core/DownloadError.h"
#include "core/FileLock.h"
#include "core/PartialFile.h"
#include "core/text_format.h"
#include "core/utf8_path.h"

#include <algorithm>
#include <memory>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace zavri {

namespace {

// An empty ETag counts as none, and a weak one (W/) does not promise the same bytes.
bool strong(const std::optional<std::string>& etag)
{
    return etag && !etag->empty() && etag->rfind("W/", 0) != 0;
}

bool present(const std::optional<std::string>& value)
{
    return value && !value->empty();
}

std::string shown(const std::optional<std::string>& value)
{
    return present(value) ? *value : std::string("none");
}

// other serves only for the comparison; a size of 0 or less is one nobody knows.
std::string size_shown(std::int64_t size, std::int64_t other)
{
    if (size <= 0)
        return "unknown";
    // Two sizes that round to the same text are told apart by their bytes.
    if (size_text(static_cast<double>(size)) == size_text(static_cast<double>(other)))
        return size_text(static_cast<double>(size)) + " (" + std::to_string(size) + " bytes)";
    return size_text(static_cast<double>(size));
}

std::string versus(const std::string& what, const std::string& recorded, const std::string& now)
{
    return what + ": " + recorded + " recorded, " + now + " at the new address";
}

// The engine's lock on a parts directory: held, no engine can run it.
std::unique_ptr<FileLock> lock_dir(const fs::path& dir)
{
    // The lock file stands beside the directory, not in it, so the directory can be renamed or
    // removed while the lock is held.
    fs::path file = dir;
    file += ".lock";
    auto lock = std::make_unique<FileLock>(file);
    if (!lock->acquired())
        throw DownloadError(ErrorKind::LocalFile, "The download is still running: stop it first");
    return lock;
}

// Locks on every distinct, non-empty directory given.
std::vector<std::unique_ptr<FileLock>> lock_dirs(std::vector<fs::path> dirs)
{
    // The callers' three paths often coincide, and unique drops only neighbours, hence the sort.
    // If a later lock is refused, the exception destroys the ones already taken.
    std::sort(dirs.begin(), dirs.end());
    dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
    std::vector<std::unique_ptr<FileLock>> held;
    for (const fs::path& dir : dirs)
        if (!dir.empty())
            held.push_back(lock_dir(dir));
    return held;
}

// symlink_status does not follow links, so a link to a directory is not taken for one.
bool is_real_dir(const fs::path& p)
{
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(p, ec));
}

} // namespace

// Takes a snapshot that the other methods work from; none of them reads the record again.
AddressChange::AddressChange(fs::path parts_root, std::int64_t id, std::string url, std::string output_path)
    : parts_root_(std::move(parts_root)), id_(id), url_(std::move(url)), output_path_(std::move(output_path))
{
    // Three outcomes: folder_ and record_ both set, folder_ alone (a directory without a readable
    // record), or neither. A record never comes without its folder.
    const fs::path exact = dir_for(url_);
    if (auto r = ControlFile::read(exact / ControlFile::NAME)) {
        folder_ = exact;
        record_ = std::move(r);
    } else {
        // A directory named while the destination was still a folder: its
        // record names the file path the destination became.
        const std::string key = DownloadEngine::destination_key(utf8_path(output_path_));
        // The underscore keeps id 7 from matching the directories of id 71.
        const std::string prefix = std::to_string(id_) + "_";
        // A parts root that cannot be listed ends the search as if nothing had been found.
        std::error_code ec;
        for (auto it = fs::directory_iterator(parts_root_, ec); !ec && it != fs::directory_iterator();
             it.increment(ec)) {
            const fs::path dir = it->path();
            if (path_utf8(dir.filename()).rfind(prefix, 0) != 0 || !is_real_dir(dir))
                continue;
            auto other = ControlFile::read(dir / ControlFile::NAME);
            // The id in the name is not enough: the record must also come from this URL and name
            // this destination.
            if (other && other->came_from(url_) && other->destination == key) {
                folder_ = dir;
                record_ = std::move(other);
                break;
            }
        }
        // Remembered even without a record, so that keep and discard can remove it.
        if (!record_ && is_real_dir(exact))
            folder_ = exact;
    }
    fs::path part = utf8_path(output_path_);
    part += ".zavri.part";
    PartialFile::refuse_non_regular(part);
    std::error_code ec;
    if (PartialFile::regular_file_at(part))
        partial_size_ = static_cast<std::int64_t>(fs::file_size(part, ec));
    // On failure file_size returns the largest value, which would have turned into -1 above.
    if (ec)
        partial_size_ = 0;
}

// The name depends on the URL, which is why a new address needs the directory renamed.
fs::path AddressChange::dir_for(const std::string& url) const
{
    return parts_root_ / utf8_path(DownloadEngine::parts_dir_name(id_, url, output_path_));
}

// An empty part file with no recorded ranges counts as nothing, so any new address is acceptable
// then.
bool AddressChange::has_partial_data() const
{
    return partial_size_ > 0 || (record_ && !record_->ranges.empty());
}

// An empty result means the partial data may be continued from the new address. Reasons come in a
// fixed order, size, version, then ranges, and keep reports only the first.
std::vector<std::string> AddressChange::differences(const ProbeResult& probe) const
{
    std::vector<std::string> why;
    if (!has_partial_data())
        return why;
    if (!record_) {
        why.emplace_back("No record vouches for the partial data");
        return why;
    }
    const ControlFile& r = *record_;
    // A probe without a size becomes 0, and that is a difference in itself: 0 against 0 still
    // gives a reason, since two unknown sizes prove nothing.
    const std::int64_t size = std::max<std::int64_t>(probe.total_size, 0);
    if (r.total != size || size == 0)
        why.push_back(versus("Size", size_shown(r.total, size), size_shown(size, r.total)));
    // The best evidence both sides have decides. Two strong ETags settle it without a look at the
    // dates; failing that, two dates are compared. So a record with an ETag and a date still
    // matches an address that sends only the same date.
    if (strong(r.etag) && strong(probe.etag)) {
        if (*r.etag != *probe.etag)
            why.push_back(versus("ETag", *r.etag, *probe.etag));
    } else if (present(r.last_modified) && present(probe.last_modified)) {
        if (*r.last_modified != *probe.last_modified)
            why.push_back(versus("Last-Modified", *r.last_modified, *probe.last_modified));
    } else if (strong(r.etag)) {
        // Only one side has usable evidence from here on, and that counts as a difference, not as
        // a match.
        why.push_back(versus("ETag", *r.etag, shown(probe.etag)));
    } else if (present(r.last_modified)) {
        why.push_back(versus("Last-Modified", *r.last_modified, shown(probe.last_modified)));
    } else {
        why.emplace_back("The server named no version of the file when the partial data was fetched "
                         "(no ETag or Last-Modified), so nothing shows it is the same file");
    }
    // Tested apart from identity: even the same file cannot be continued without ranges.
    if (!probe.supports_ranges)
        why.emplace_back("The new address does not serve byte ranges, so the download cannot continue "
                         "from its partial data");
    return why;
}

void AddressChange::keep(const std::string& new_url, const ProbeResult& probe) const
{
    // Comes before the locks and any change, so a refusal leaves the disk as it was.
    if (const auto why = differences(probe); !why.empty())
        throw DownloadError(ErrorKind::Protocol, "The new address does not give the same file: " + why.front());
    const fs::path target = dir_for(new_url);
    const fs::path exact = dir_for(url_);
    // Must stay a named variable: the locks last until the function returns, past the rename and
    // the writing of the record.
    const auto held = lock_dirs({folder_, exact, target});

    std::error_code ec;
    if (exact != folder_ && exact != target)
        fs::remove_all(exact, ec); // at most what an engine's construction left: an empty directory
    // The check above lets this case through only when the part file is empty or absent, so no
    // downloaded bytes are lost here.
    if (!record_) {
        // No record: nothing on disk can be shown to belong to any URL, so
        // nothing may follow the download to the new one.
        if (!folder_.empty())
            fs::remove_all(folder_, ec);
        return;
    }
    // When both names are the same the directory must stay, as the removal below would delete the
    // very data being kept.
    if (target != folder_) {
        // Whatever stands at the new name belongs to this id and an earlier
        // attempt at new_url; the record being carried over supersedes it.
        fs::remove_all(target, ec);
        // A failed removal is not reported by itself; what counts is whether the rename succeeds.
        ec.clear();
        fs::rename(folder_, target, ec);
        if (ec)
            throw DownloadError(ErrorKind::Disk, std::system_error(ec, path_utf8(target)).what());
    }
    // The copy carries over the ranges, total and destination. The version fields come from the
    // probe, since the new server's ETag may differ even where the dates matched.
    ControlFile moved = *record_;
    moved.url = new_url;
    moved.final_url = probe.final_url;
    moved.etag = probe.etag;
    moved.last_modified = probe.last_modified;
    moved.write(target / ControlFile::NAME);
}

void AddressChange::discard(const std::string& new_url) const
{
    const fs::path target = dir_for(new_url);
    const fs::path exact = dir_for(url_);
    // Taken before the first deletion, so a download that is still running makes this throw with
    // nothing removed.
    const auto held = lock_dirs({folder_, exact, target});
    DownloadEngine::delete_partial_files(utf8_path(output_path_));
    for (const fs::path& dir : {folder_, exact, target}) {
        std::error_code ec;
        // folder_ is empty when construction found nothing. Paths that coincide or do not exist do
        // no harm, as remove_all treats a missing path as done.
        if (!dir.empty())
            fs::remove_all(dir, ec);
    }
}

} // namespace zavri
