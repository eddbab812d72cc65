#include "cli/CookieStore.h"

#include "core/replace_file.h"

namespace zavri::cli {

CookieStore::CookieStore(std::vector<Cookie> cookies, std::function<std::int64_t()> now)
    : now_(std::move(now)), cookies_(std::move(cookies))
{
}

void CookieStore::add(const std::string& url, std::string_view set_cookie)
{
    const std::int64_t now = now_();
    auto cookie = parse_set_cookie(set_cookie, url, now);
    if (!cookie)
        return;
    std::lock_guard<std::mutex> guard(mutex_);
    put_cookie(cookies_, std::move(*cookie), now);
}

std::string CookieStore::save(const std::filesystem::path& path) const
{
    std::string text;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        text = format_cookie_jar(cookies_, now_());
    }
    // The jar holds session cookies: readable by its user alone, whatever
    // the mode of the file it replaces.
    return replace_file_contents(path, text, 0600);
}

} // namespace zavri::cli
