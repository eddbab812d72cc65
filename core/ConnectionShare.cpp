/*
 * Sets up a libcurl share object for DNS answers and TLS sessions, and supplies the locking
 * libcurl asks for around them. libcurl passes the object back through the user pointer, which is
 * why it must stay at one address while the share exists.
 */
#include "core/ConnectionShare.h"

#include <curl/curl.h>

#include <stdexcept>

namespace zavri {

ConnectionShare::ConnectionShare()
{
    share_ = curl_share_init();
    if (!share_)
        throw std::runtime_error("Cannot initialise the HTTP client");
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &ConnectionShare::lock_cb);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &ConnectionShare::unlock_cb);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

ConnectionShare::~ConnectionShare()
{
    curl_share_cleanup(share_);
}

void ConnectionShare::lock_cb(void*, int data, int, void* user)
{
    // data picks the mutex, so a DNS look-up does not wait for work on TLS sessions.
    auto* self = static_cast<ConnectionShare*>(user);
    if (data >= 0 && data < 8)
        self->locks_[data].lock();
}

void ConnectionShare::unlock_cb(void*, int data, void* user)
{
    auto* self = static_cast<ConnectionShare*>(user);
    if (data >= 0 && data < 8)
        self->locks_[data].unlock();
}

} // namespace zavri
