#pragma once
// The record that vouches for a download's partial file: where its bytes came
// from (URL as stored, final URL, total size, ETag, Last-Modified) and which
// byte ranges of it are on disk. Plain value; read and written by the engine
// thread. Written to a temporary name and renamed into place, so a reader
// sees the old record or the new one, never a torn one.

#include "core/RangeSet.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zavri {

class ControlFile {
public:
    // Both URLs are written with a password in them as "***" (url_for_display):
    // the record keeps no secret. Compare them through came_from and ended_at.
    std::string url;       // the URL as stored in the download record
    std::string final_url; // where the probe ended up
    std::string destination; // the absolute destination the partial file lies beside
    std::int64_t total = 0;
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
    RangeSet ranges;       // bytes of the partial file that hold the resource's bytes

    // The file name inside a parts directory.
    static constexpr const char* NAME = "control.json";

    // Nothing when no file stands there or it cannot be read as a record (an
    // unreadable record vouches for nothing). A link or other non-regular file
    // at the name throws DownloadError(LocalFile) and is left alone.
    static std::optional<ControlFile> read(const std::filesystem::path& path);
    // Whether the record names this URL as stored in the download record, or
    // this URL after redirects: as written (an older record may hold the
    // password) or as a record writes it.
    bool came_from(const std::string& stored_url) const;
    bool ended_at(const std::string& final) const;

    // Replaces the file at path atomically and durably (the new file and its
    // folder synced); throws DownloadError(Disk).
    void write(const std::filesystem::path& path) const;
};

} // namespace zavri
