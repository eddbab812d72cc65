#pragma once
// A real proxy process on a free loopback port, started by a test: tinyproxy
// (HTTP, with CONNECT for https) or microsocks (SOCKS5). Its connections to
// origins leave from OUTGOING_ADDR, so an origin listening on 127.0.0.1 tells
// them from the client's own. POSIX only; one owner thread. The process is
// killed when the object goes.

#ifndef _WIN32

#include "support/Process.h"
#include "support/TempDir.h"

#include <memory>
#include <string>

namespace zavri::test {

class LocalProxy {
public:
    enum class Kind { Http, Socks5 };
    static constexpr const char* OUTGOING_ADDR = "127.0.0.2";

    // With a user name, the proxy asks for it and the password (Basic for
    // HTTP, user/password for SOCKS5). Throws std::runtime_error when the
    // program is missing or does not come up.
    explicit LocalProxy(Kind kind, std::string user = {}, std::string password = {});
    ~LocalProxy();
    LocalProxy(const LocalProxy&) = delete;
    LocalProxy& operator=(const LocalProxy&) = delete;

    int port() const { return port_; }
    // "127.0.0.1:PORT".
    std::string address() const;
    // tinyproxy's log so far (one line per connection and request); "" for microsocks.
    std::string log() const;

    // A loopback port nobody listens on at the moment of the call.
    static int free_port();

private:
    Kind kind_;
    TempDir dir_{"zavri-proxy"};
    std::unique_ptr<Process> process_;
    int port_ = 0;
};

} // namespace zavri::test

#endif
