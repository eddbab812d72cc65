#pragma once
// The cookies of one zavri-get run for --cookie-jar: those read at the start
// and those the servers set while it runs, written to the jar file at its
// end. Thread-safe: engine threads add while the main thread waits; mutex_
// guards the cookies.

#include "cli/cookie_jar.h"

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zavri::cli {

class CookieStore {
public:
    // now: seconds since 1970, read whenever a cookie's expiry is judged.
    CookieStore(std::vector<Cookie> cookies, std::function<std::int64_t()> now);

    // A Set-Cookie value of an answer from url; one that cannot be a cookie
    // of that URL (another domain, no name) is ignored.
    void add(const std::string& url, std::string_view set_cookie);
    // Writes every cookie not yet expired to path, through a new file renamed
    // over it; the error's text, or empty when done.
    std::string save(const std::filesystem::path& path) const;

private:
    std::function<std::int64_t()> now_;
    mutable std::mutex mutex_;
    std::vector<Cookie> cookies_;
};

} // namespace zavri::cli
