#include "core/ConnectionPool.h"

#include "core/ConnectionShare.h"
#include "core/HttpClient.h"

#include <algorithm>

namespace zavri {

namespace {

// libcurl reuses a connection only for requests with the same proxy and
// trust settings; a client kept under another key would open a second one.
std::string pool_key(const std::string& origin, const NetworkOptions& options)
{
    return origin + '\n' + options.proxy + '\n' + options.ca_file;
}

// A pooled client keeps one connection: more would be open without a slot.
constexpr long KEPT_PER_CLIENT = 1;

} // namespace

ConnectionPool::Lease& ConnectionPool::Lease::operator=(Lease&& other) noexcept
{
    if (this != &other) {
        give_back();
        pool_ = std::move(other.pool_);
        client_ = std::move(other.client_);
        slot_ = std::move(other.slot_);
        key_ = std::move(other.key_);
        origin_ = std::move(other.origin_);
    }
    return *this;
}

ConnectionPool::Lease::~Lease()
{
    give_back();
}

void ConnectionPool::Lease::give_back()
{
    if (!client_)
        return;
    if (pool_) {
        const auto pool = std::move(pool_);
        pool->put(*this);
    }
    client_.reset();
    slot_.release();
}

ConnectionPool::ConnectionPool(std::shared_ptr<HostConnectionLimiter> limiter, int max_idle)
    : limiter_(std::move(limiter)),
      share_(std::make_shared<ConnectionShare>()),
      max_idle_(static_cast<std::size_t>(std::max(max_idle, 0)))
{
}

ConnectionPool::~ConnectionPool() = default;

ConnectionPool::Lease ConnectionPool::acquire(const std::string& url, const NetworkOptions& options,
                                              const std::function<bool()>& stop)
{
    return take(url, options, true, stop);
}

ConnectionPool::Lease ConnectionPool::try_acquire(const std::string& url, const NetworkOptions& options)
{
    return take(url, options, false, {});
}

ConnectionPool::Lease ConnectionPool::take(const std::string& url, const NetworkOptions& options, bool wait,
                                           const std::function<bool()>& stop)
{
    const std::string origin = HostConnectionLimiter::origin_of(url);
    const std::string key = pool_key(origin, options);
    Lease lease;
    lease.pool_ = weak_from_this().lock();
    lease.key_ = key;
    lease.origin_ = origin;
    // Clients closed here go after the lock is released (closing a TLS
    // connection writes to it), and each gives its slot up only once closed,
    // so that the server never sees more connections than the cap.
    for (;;) {
        std::deque<Idle> closing;
        {
            std::unique_lock<std::mutex> guard(mutex_);
            expire(closing);
            // The most recently used connection is the likeliest still open.
            const auto kept = std::find_if(idle_.rbegin(), idle_.rend(), [&](const Idle& i) { return i.key == key; });
            if (kept != idle_.rend()) {
                lease.client_ = std::move(kept->client);
                lease.slot_ = std::move(kept->slot);
                idle_.erase(std::next(kept).base());
                break;
            }
            if (!limiter_)
                break;
            lease.slot_ = limiter_->try_acquire(origin);
            if (lease.slot_)
                break;
            // At the cap: a kept connection to this origin with other settings
            // (another proxy, say) gives way.
            const auto other = std::find_if(idle_.begin(), idle_.end(), [&](const Idle& i) { return i.origin == origin; });
            if (other != idle_.end()) {
                closing.push_back(std::move(*other));
                idle_.erase(other);
            }
            if (closing.empty()) {
                if (!wait || (stop && stop()))
                    return {};
                returned_.wait_for(guard, std::chrono::milliseconds(50));
            }
        }
    }
    if (lease.client_)
        lease.client_->set_options(options);
    else
        lease.client_ = std::make_unique<HttpClient>(options, KEPT_PER_CLIENT, share_);
    return lease;
}

void ConnectionPool::put(Lease& lease)
{
    const bool keep = max_idle_ > 0 && lease.client_->reusable() &&
                      HostConnectionLimiter::origin_of(lease.client_->last_url()) == lease.origin_;
    std::deque<Idle> closing;
    if (keep) {
        std::lock_guard<std::mutex> guard(mutex_);
        expire(closing);
        idle_.push_back(Idle{std::move(lease.slot_), std::move(lease.client_), std::move(lease.key_),
                             std::move(lease.origin_), std::chrono::steady_clock::now()});
        while (idle_.size() > max_idle_) {
            closing.push_back(std::move(idle_.front()));
            idle_.pop_front();
        }
    } else {
        lease.client_.reset();
        lease.slot_.release();
    }
    closing.clear();
    returned_.notify_all();
}

void ConnectionPool::expire(std::deque<Idle>& closing)
{
    const auto now = std::chrono::steady_clock::now();
    while (!idle_.empty() && now - idle_.front().since > IDLE_KEEP) {
        closing.push_back(std::move(idle_.front()));
        idle_.pop_front();
    }
}

std::size_t ConnectionPool::idle() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return idle_.size();
}

void ConnectionPool::close_idle()
{
    std::deque<Idle> closing;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        closing.swap(idle_);
    }
    closing.clear();
    returned_.notify_all();
}

} // namespace zavri
