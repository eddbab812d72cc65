/*
 * Counts the connections held per origin and hands each out as a Slot. acquire and try_acquire
 * raise the count under the mutex; the Slot lowers it when released, overwritten or destroyed,
 * which wakes the waiters. A Slot keeps a plain pointer to its limiter, so the limiter must
 * outlive it.
 */
#include "core/HostConnectionLimiter.h"

#include "core/supported_url.h"
#include "core/text.h"

#include <chrono>

namespace zavri {

HostConnectionLimiter::Slot::Slot(Slot&& other) noexcept : owner_(other.owner_), origin_(std::move(other.origin_))
{
    // The emptied source gives nothing back, so the slot is counted once.
    other.owner_ = nullptr;
}

HostConnectionLimiter::Slot& HostConnectionLimiter::Slot::operator=(Slot&& other) noexcept
{
    if (this != &other) {
        // Without this the slot held so far would stay counted for good.
        release();
        owner_ = other.owner_;
        origin_ = std::move(other.origin_);
        other.owner_ = nullptr;
    }
    return *this;
}

HostConnectionLimiter::Slot::~Slot()
{
    release();
}

void HostConnectionLimiter::Slot::release()
{
    if (owner_)
        owner_->release(origin_);
    owner_ = nullptr;
}

HostConnectionLimiter::HostConnectionLimiter(int max_per_origin) : max_(max_per_origin) {}

void HostConnectionLimiter::set_max_per_origin(int max_per_origin)
{
    {
        std::lock_guard<std::mutex> g(mutex_);
        max_ = max_per_origin;
    }
    // A raised cap may admit waiters now; a lowered one takes back no held slot.
    freed_.notify_all();
}

int HostConnectionLimiter::max_per_origin() const
{
    std::lock_guard<std::mutex> g(mutex_);
    return max_;
}

std::string HostConnectionLimiter::origin_of(const std::string& url)
{
    if (!is_supported_url(url))
        return {};
    const auto sep = url.find("://");
    const std::string scheme = ascii_lower(std::string_view(url).substr(0, sep));
    std::string rest = url.substr(sep + 3);
    // Cut before looking for '@', since a path may contain one too.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string::npos)
        rest = rest.substr(at + 1); // credentials are no part of the origin
    std::string host = rest, port;
    // The colons inside the brackets belong to the address, not to a port.
    if (!rest.empty() && rest[0] == '[') { // [v6]:port
        const auto close = rest.find(']');
        if (close == std::string::npos)
            return {};
        host = rest.substr(0, close + 1);
        if (close + 1 < rest.size() && rest[close + 1] == ':')
            port = rest.substr(close + 2);
    } else if (const auto colon = rest.rfind(':'); colon != std::string::npos) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    }
    if (host.empty())
        return {};
    host = ascii_lower(host);
    if (port.empty())
        port = scheme == "https" ? "443" : "80";
    return scheme + "://" + host + ":" + port;
}

HostConnectionLimiter::Slot HostConnectionLimiter::acquire(const std::string& origin, const std::function<bool()>& stop)
{
    std::unique_lock<std::mutex> g(mutex_);
    for (;;) {
        if (max_ <= 0 || in_use_[origin] < max_) {
            ++in_use_[origin];
            return Slot(this, origin);
        }
        // Runs with the mutex held, so stop must not call this limiter.
        if (stop && stop())
            return {};
        // Nothing signals a change in stop's result, so the wait is bounded.
        freed_.wait_for(g, std::chrono::milliseconds(100));
    }
}

HostConnectionLimiter::Slot HostConnectionLimiter::try_acquire(const std::string& origin)
{
    std::lock_guard<std::mutex> g(mutex_);
    if (max_ > 0 && in_use_[origin] >= max_)
        return {};
    ++in_use_[origin];
    return Slot(this, origin);
}

int HostConnectionLimiter::in_use(const std::string& origin) const
{
    std::lock_guard<std::mutex> g(mutex_);
    const auto it = in_use_.find(origin);
    return it == in_use_.end() ? 0 : it->second;
}

void HostConnectionLimiter::release(const std::string& origin)
{
    {
        std::lock_guard<std::mutex> g(mutex_);
        auto it = in_use_.find(origin);
        if (it != in_use_.end() && --it->second <= 0)
            in_use_.erase(it);
    }
    // Waiters for different origins share one condition variable; waking just one might pick the
    // wrong origin.
    freed_.notify_all();
}

} // namespace zavri
