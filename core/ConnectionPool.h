#pragma once
// Warm connections of every download of a process, by origin, within the
// per-origin cap. Thread-safe: any thread acquires; a Lease is used by one
// thread at a time and may be given back from any thread.
//
// A lease is one HTTP client (libcurl handle, at most one kept connection)
// together with the cap's slot for its origin. Given back after a request
// that left its connection open, the client waits here, slot and all, for the
// next download to that origin; so an idle connection counts against the cap
// exactly as a busy one does, and the second file from a server needs no new
// TCP or TLS handshake. Clients are passed whole because libcurl does not
// allow one connection cache to be used by threads running transfers at once;
// DNS answers and TLS sessions, which it does allow, are shared by all.

#include "core/HostConnectionLimiter.h"
#include "core/NetworkOptions.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace zavri {

class ConnectionShare;
class HttpClient;

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
public:
    class Lease {
    public:
        Lease() = default;
        Lease(Lease&& other) noexcept = default;
        Lease& operator=(Lease&& other) noexcept;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease();
        explicit operator bool() const { return client_ != nullptr; }
        // The client, set up with the options the lease was taken with.
        HttpClient& client() const { return *client_; }
        // Keeps the connection for the next download when the last request
        // left it open and it still leads to the lease's origin; closes it
        // otherwise. The slot goes with it either way. Idempotent.
        void give_back();

    private:
        friend class ConnectionPool;
        std::shared_ptr<ConnectionPool> pool_;
        std::unique_ptr<HttpClient> client_;
        HostConnectionLimiter::Slot slot_;
        std::string key_;
        std::string origin_;
    };

    // limiter: the per-origin cap (null: none). max_idle: connections kept
    // waiting at most, across origins; the oldest goes first.
    explicit ConnectionPool(std::shared_ptr<HostConnectionLimiter> limiter = nullptr, int max_idle = 16);
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // A client for url's origin: a kept one when there is one, else a new one
    // when the cap allows, else waits for either; empty once stop() returns
    // true (checked at least every 100 ms).
    Lease acquire(const std::string& url, const NetworkOptions& options, const std::function<bool()>& stop);
    // The same without waiting: empty when the cap is reached.
    Lease try_acquire(const std::string& url, const NetworkOptions& options);

    const std::shared_ptr<HostConnectionLimiter>& limiter() const { return limiter_; }
    // Connections waiting for their next download now.
    std::size_t idle() const;
    // Closes every waiting connection.
    void close_idle();

    // How long a connection waits for its next download before it is closed
    // (servers close theirs after some seconds to minutes).
    static constexpr std::chrono::seconds IDLE_KEEP{30};

private:
    struct Idle {
        // Declared before the client, so that the connection is closed
        // before its slot is free.
        HostConnectionLimiter::Slot slot;
        std::unique_ptr<HttpClient> client;
        std::string key;
        std::string origin;
        std::chrono::steady_clock::time_point since;
    };
    Lease take(const std::string& url, const NetworkOptions& options, bool wait, const std::function<bool()>& stop);
    void put(Lease& lease);
    // Takes out what has waited too long; called with mutex_ held.
    void expire(std::deque<Idle>& closing);

    std::shared_ptr<HostConnectionLimiter> limiter_;
    std::shared_ptr<ConnectionShare> share_;
    std::size_t max_idle_;
    mutable std::mutex mutex_;
    std::condition_variable returned_;
    std::deque<Idle> idle_; // oldest first
};

} // namespace zavri
