#pragma once
// What every HTTP client of one connection pool shares: libcurl's DNS cache
// and TLS sessions, so a new connection to a server seen before needs no name
// look-up and resumes its TLS session. Connections themselves are not shared
// here (libcurl does not allow that between threads running transfers at
// once); the pool passes whole clients instead. Thread-safe: clients on
// several threads use it at once (libcurl calls the locks below). Lives as
// long as the last client that uses it.

#include <mutex>

typedef void CURLSH;

namespace zavri {

class ConnectionShare {
public:
    ConnectionShare();
    ~ConnectionShare();
    ConnectionShare(const ConnectionShare&) = delete;
    ConnectionShare& operator=(const ConnectionShare&) = delete;

    CURLSH* handle() const { return share_; }

private:
    static void lock_cb(void* handle, int data, int access, void* user);
    static void unlock_cb(void* handle, int data, void* user);
    CURLSH* share_ = nullptr;
    // One lock per kind of shared data (libcurl's curl_lock_data values).
    std::mutex locks_[8];
};

} // namespace zavri
