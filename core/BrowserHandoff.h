#pragma once
// A download handed over by the browser extension: what to fetch and the
// browser's request context for it. Plain value; any thread. The cookies it
// carries are secrets: held in memory only, never stored, logged or shown.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace zavri {

struct BrowserHandoff {
    std::string url;        // what ZAVRI fetches: the browser's final URL when it has one
    std::string referrer;   // the page the download came from, or empty
    std::string cookies;    // a Cookie header value for url, or empty
    std::string user_agent; // the browser's, or empty
    std::string filename;   // the browser's suggested name, one plain file name, or empty
    std::int64_t size = 0;  // bytes the browser announced; 0 when unknown
    std::int64_t min_bytes = 0;     // the extension's threshold: smaller files stay with the browser
    std::string method;             // the browser's request method when the extension knows it
    std::string id;                 // the extension's name for this hand-off
    std::int64_t expires_at_ms = 0; // when the host stops waiting (ms since the epoch); 0: unknown

    // Reads a "download" message. Throws std::invalid_argument with the reason
    // to answer when it names no http(s) URL or a field has the wrong type.
    static BrowserHandoff from_message(const nlohmann::ordered_json& message);

    // Whether ZAVRI can ask the server again for what the browser asked: a GET.
    bool repeatable() const;
    // The origin of url: the only one the cookies and the Referer go to.
    std::string credentials_origin() const;

    // Header lines for every request of this download: Cookie, Referer and
    // User-Agent, each only when known. Values with CR or LF are left out.
    std::vector<std::string> header_lines() const;
};

} // namespace zavri
