/*
 * Starts tinyproxy or microsocks as a child process and waits until it takes connections. The
 * constructor picks a port with free_port(), builds the configuration file or arguments, launches
 * the program found by find_program() and polls with accepts(). A child that exits early leads to
 * another attempt with a newly chosen port, up to five in all.
 */
#ifndef _WIN32

#include "support/LocalProxy.h"

#include "support/FileBytes.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zavri::test {

namespace {

std::string find_program(const std::string& name)
{
    for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/usr/local/bin/", "/usr/local/sbin/"}) {
        const std::string path = std::string(dir) + name;
        if (::access(path.c_str(), X_OK) == 0)
            return path;
    }
    throw std::runtime_error(name + " is not installed (scripts/setup installs it)");
}

bool accepts(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

} // namespace

int LocalProxy::free_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0 makes the kernel pick an unused port at bind; getsockname() then writes it into addr,
    // still in network byte order.
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("no free loopback port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

LocalProxy::LocalProxy(Kind kind, std::string user, std::string password) : kind_(kind)
{
    const std::string exe = find_program(kind == Kind::Http ? "tinyproxy" : "microsocks");
    // The port is free when chosen but may be taken before the proxy binds it;
    // a proxy that ends at once is tried again on another.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = free_port();
        std::vector<std::string> args;
        if (kind == Kind::Http) {
            const auto conf = dir_ / "tinyproxy.conf";
            std::ofstream out(conf, std::ios::trunc);
            out << "Port " << port_ << "\n"
                << "Listen 127.0.0.1\n"
                << "Bind " << OUTGOING_ADDR << "\n"
                << "Timeout 60\n"
                << "MaxClients 200\n"
                << "Allow 127.0.0.1\n"
                << "LogFile \"" << (dir_ / "tinyproxy.log").string() << "\"\n"
                << "LogLevel Connect\n";
            if (::geteuid() == 0)
                out << "User nobody\nGroup nogroup\n";
            if (!user.empty())
                out << "BasicAuth " << user << " " << password << "\n";
            // Closed before the launch so that the buffered text is in the file when tinyproxy
            // reads it.
            out.close();
            // As root, tinyproxy is told to switch to nobody, which must still be able to reach
            // this directory and write its log there.
            if (::geteuid() == 0)
                std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);
            // -d keeps tinyproxy in the foreground; if it went to the background, the child that
            // process_ watches would exit and count as a failed start.
            args = {"-d", "-c", conf.string()};
        } else {
            args = {"-i", "127.0.0.1", "-p", std::to_string(port_), "-b", OUTGOING_ADDR};
            if (!user.empty())
                args.insert(args.end(), {"-u", user, "-P", password});
        }
        process_ = std::make_unique<Process>(exe, args);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Three ways out: a connection returns from the constructor, an exited child ends the loop
        // early for the next attempt, and 20 seconds without either leads to the break below.
        while (std::chrono::steady_clock::now() < deadline && process_->running()) {
            if (accepts(port_))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (process_->running())
            break; // running but deaf: trying again would not help
    }
    const std::string err = process_ ? process_->err() + process_->out() : std::string();
    throw std::runtime_error(exe + " did not come up on 127.0.0.1:" + std::to_string(port_) + ": " + err);
}

// process_ is declared after dir_, so it is destroyed first and the proxy is gone before the
// object for the directory with its configuration and log.
LocalProxy::~LocalProxy() = default;

std::string LocalProxy::address() const
{
    return "127.0.0.1:" + std::to_string(port_);
}

std::string LocalProxy::log() const
{
    if (kind_ != Kind::Http)
        return {};
    return read_bytes(dir_ / "tinyproxy.log");
}

} // namespace zavri::test

#endif
