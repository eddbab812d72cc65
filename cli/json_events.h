#pragma once
// The --json lines: one JSON object per engine event, with the field names the
// README documents (programs parse them: names and meanings never change;
// new fields may be added). Pure functions; any thread.

#include "core/ErrorKind.h"
#include "core/ProbeResult.h"

#include <cstdint>
#include <optional>
#include <string>

namespace zavri::cli {

// Each returns one line without its newline. download is the download's place
// in the input, from 1. ascii_only writes every non-ASCII character as \uXXXX
// (for a terminal); bytes that are not UTF-8 become U+FFFD either way.
struct JsonEvents {
    bool ascii_only = false;

    std::string probed(int download, const std::string& url, const ProbeResult& probe) const;
    std::string path(int download, const std::string& path) const;
    std::string status(int download, const std::string& text) const;
    std::string progress(int download, std::int64_t downloaded, std::int64_t total, double speed, double eta) const;
    std::string segment(int download, int index, std::int64_t done, std::int64_t expected) const;
    std::string completed(int download, const std::string& path, double seconds) const;
    std::string failed(int download, const std::string& message, std::optional<ErrorKind> kind) const;
    std::string cancelled(int download) const;
};

} // namespace zavri::cli
