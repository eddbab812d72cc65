#pragma once
// Caps the connections open at once to one origin (scheme, host, port) across
// every download that shares this object. Thread-safe: any thread may acquire
// and release; one instance is shared by all engines of a process.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace zavri {

class HostConnectionLimiter {
public:
    // A held connection slot; releases it when destroyed. Move-only.
    class Slot {
    public:
        Slot() = default;
        Slot(Slot&& other) noexcept;
        Slot& operator=(Slot&& other) noexcept;
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot();
        explicit operator bool() const { return owner_ != nullptr; }
        void release();

    private:
        friend class HostConnectionLimiter;
        Slot(HostConnectionLimiter* owner, std::string origin) : owner_(owner), origin_(std::move(origin)) {}
        HostConnectionLimiter* owner_ = nullptr;
        std::string origin_;
    };

    // max_per_origin <= 0: no cap.
    explicit HostConnectionLimiter(int max_per_origin = 0);
    HostConnectionLimiter(const HostConnectionLimiter&) = delete;
    HostConnectionLimiter& operator=(const HostConnectionLimiter&) = delete;

    void set_max_per_origin(int max_per_origin);
    int max_per_origin() const;

    // "scheme://host:port" of an http(s) URL, lower-cased, port filled in;
    // empty for a URL it cannot read.
    static std::string origin_of(const std::string& url);

    // Waits for a free slot; gives up (empty Slot) as soon as stop() returns
    // true, checked at least every 100 ms.
    Slot acquire(const std::string& origin, const std::function<bool()>& stop);
    // A slot when one is free now, else an empty Slot.
    Slot try_acquire(const std::string& origin);
    // Slots held now for an origin.
    int in_use(const std::string& origin) const;

private:
    void release(const std::string& origin);

    mutable std::mutex mutex_;
    std::condition_variable freed_;
    int max_ = 0;
    std::map<std::string, int> in_use_;
};

} // namespace zavri
