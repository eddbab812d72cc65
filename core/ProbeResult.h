#pragma once
// What one probe learned about a URL. Plain value; copied freely between threads.

#include <cstdint>
#include <optional>
#include <string>

namespace zavri {

struct ProbeResult {
    std::string final_url;   // URL of the answer that ended the redirect chain
    std::string filename;    // never empty
    std::int64_t total_size = 0; // as the server sent it; readers treat < 0 as 0
    bool supports_ranges = false;
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
    std::optional<std::string> content_type;
};

} // namespace zavri
