#pragma once
// Moves one download to another URL (a refreshed link) on disk: finds the
// download's parts directory and control record, says whether the new URL's
// probe answer is the file the partial data came from, and then either
// carries the partial data over to the new URL or deletes it. Plain value
// holding what it read at construction; any one thread. The changes take the
// engine's own locks on the parts directories, so they fail while an engine,
// in this process or another, runs the download.

#include "core/ControlFile.h"
#include "core/ProbeResult.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zavri {

class AddressChange {
public:
    // Reads the download's record: from its parts directory under parts_root
    // as an engine for (url, output_path) names it, or else from another
    // directory of this id whose record names url and this destination (one
    // made while the destination was still a folder). Throws
    // DownloadError(LocalFile) for a link or other non-regular file where the
    // record or the partial file lies.
    AddressChange(std::filesystem::path parts_root, std::int64_t id, std::string url, std::string output_path);

    // Whether any bytes of the download are on disk: a partial file that is
    // not empty, or a record naming bytes.
    bool has_partial_data() const;
    const std::optional<ControlFile>& record() const { return record_; }
    // The parts directory that holds the record; empty when none was found.
    const std::filesystem::path& folder() const { return folder_; }

    // Why the answer at the new address is not shown to be the file the
    // partial data came from, one reason each, for the user; empty when it is
    // (or when there is no partial data to mix with it). Same file: the same
    // size, byte ranges served, and the same strong ETag or, where the two do
    // not both give one, the same Last-Modified. A weak ETag vouches for no
    // bytes.
    std::vector<std::string> differences(const ProbeResult& probe) const;

    // Carries the partial data over to new_url: the record is rewritten to
    // name new_url and the new answer's final URL and validators, and its
    // directory takes the name an engine for new_url looks for. Without a
    // record nothing can be carried: what lies in the old directory goes.
    // Throws DownloadError(Protocol) when differences(probe) is not empty, and
    // DownloadError(LocalFile) while an engine holds either directory;
    // DownloadError(Disk) when the directory cannot be renamed or the record
    // not written.
    void keep(const std::string& new_url, const ProbeResult& probe) const;
    // Deletes the partial data (the partial files beside the destination, the
    // old parts directory and any under new_url's name), so the next start
    // begins at byte 0. Throws DownloadError(LocalFile) while an engine holds
    // either directory; other file-system errors are ignored, path by path.
    void discard(const std::string& new_url) const;

private:
    std::filesystem::path dir_for(const std::string& url) const;

    std::filesystem::path parts_root_;
    std::int64_t id_;
    std::string url_;
    std::string output_path_;
    std::filesystem::path folder_;
    std::optional<ControlFile> record_;
    std::int64_t partial_size_ = 0;
};

} // namespace zavri
