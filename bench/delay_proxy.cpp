// Loopback TCP proxy that gives a connection a round-trip time, for the
// transfer benchmark. Benchmark tool only (Linux), not part of the product.
//
//   delay_proxy UPSTREAM_PORT RTT_MS [WINDOW_BYTES]
//
// Listens on 127.0.0.1 on a port of the kernel's choosing and prints that port
// on the first line of stdout; every accepted connection gets one connection
// to 127.0.0.1:UPSTREAM_PORT. Bytes are relayed untouched (TLS passes through
// as it is), each direction delayed by RTT/2. The client's bytes cannot leave
// before one RTT after the accept, as if connect() had waited for the SYN-ACK:
// so the first request of a new connection costs RTT more than one on a
// connection already open, which is what a handshake costs on a real link.
//
// At most WINDOW_BYTES (default 8 MiB) per direction and connection are held
// in flight; beyond that the proxy stops reading, so the sender feels the
// back-pressure as it would a full TCP window. Slow start and loss are not
// modelled. One thread per connection; an error or reset on one side resets
// the other.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int upstream_port = 0;
Clock::duration half_rtt{};
Clock::duration rtt{};
std::size_t window = 8u << 20;

// Bytes read at one moment, due for writing at `due`.
struct Mark {
    Clock::time_point due;
    std::size_t len;
};

// One direction of a connection: bytes read from `from` into a ring of
// `window` bytes, written to `to` once due. The ring is allocated once, so a
// fast link costs two copies per byte and no allocation.
struct Pipe {
    int from = -1;
    int to = -1;
    std::vector<char> ring;
    std::size_t head = 0;   // next byte to write
    std::size_t queued = 0; // bytes in the ring
    std::size_t ready = 0;  // of them, due (from head on)
    std::deque<Mark> marks; // the rest, in order
    bool eof = false;       // `from` ended; shut `to` down once the ring is empty
    bool shut = false;      // `to` was shut down for writing
    Clock::time_point not_before{}; // earliest moment bytes may leave (handshake)

    Pipe(int f, int t, Clock::time_point nb) : from(f), to(t), ring(window), not_before(nb) {}
};

void reset_close(int fd)
{
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
}

// Reads what `p.from` has, stamped with its delivery time. False on a reset.
bool fill(Pipe& p)
{
    while (p.queued < window) {
        const std::size_t tail = (p.head + p.queued) % window;
        const std::size_t room = std::min(window - p.queued, window - tail);
        const ssize_t n = read(p.from, p.ring.data() + tail, room);
        if (n > 0) {
            auto now = Clock::now();
            if (now < p.not_before)
                now = p.not_before;
            const auto due = now + half_rtt;
            const auto len = static_cast<std::size_t>(n);
            p.queued += len;
            if (!p.marks.empty() && p.marks.back().due == due)
                p.marks.back().len += len;
            else
                p.marks.push_back({due, len});
            if (len < room)
                return true;
            continue;
        }
        if (n == 0) {
            p.eof = true;
            return true;
        }
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    return true;
}

// Writes the bytes that are due. False on a reset.
bool drain(Pipe& p, Clock::time_point now)
{
    for (;;) {
        while (!p.marks.empty() && p.marks.front().due <= now) {
            p.ready += p.marks.front().len;
            p.marks.pop_front();
        }
        if (p.ready == 0)
            break;
        const std::size_t len = std::min(p.ready, window - p.head);
        const ssize_t n = send(p.to, p.ring.data() + p.head, len, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        const auto sent = static_cast<std::size_t>(n);
        p.head = (p.head + sent) % window;
        p.queued -= sent;
        p.ready -= sent;
        if (p.queued == 0)
            p.head = 0; // keep reads contiguous while the link keeps up
        if (sent < len)
            return true;
    }
    if (p.eof && p.queued == 0 && !p.shut) {
        shutdown(p.to, SHUT_WR);
        p.shut = true;
    }
    return true;
}

void relay(int client)
{
    const auto accepted = Clock::now();
    const int server = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(upstream_port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (server < 0 || connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (server >= 0)
            close(server);
        reset_close(client);
        return;
    }
    const int one = 1;
    for (int fd : {client, server}) {
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }

    Pipe up(client, server, accepted + rtt);
    Pipe down(server, client, {});
    bool failed = false;
    while (!failed && !(up.shut && down.shut)) {
        const auto now = Clock::now();
        failed = !drain(up, now) || !drain(down, now);
        if (failed || (up.shut && down.shut))
            break;

        pollfd fds[2] = {{client, 0, 0}, {server, 0, 0}};
        auto want = [&](Pipe& p, pollfd& in, pollfd& out) {
            if (!p.eof && p.queued < window)
                in.events |= POLLIN;
            if (p.ready > 0)
                out.events |= POLLOUT;
        };
        want(up, fds[0], fds[1]);
        want(down, fds[1], fds[0]);
        // A socket we want nothing from stays out of the poll: a hung-up one
        // would otherwise wake it at once, again and again.
        for (pollfd& f : fds)
            if (f.events == 0)
                f.fd = -1;

        // Sleep until the next chunk is due, or a socket is ready.
        Clock::time_point next = Clock::time_point::max();
        for (Pipe* p : {&up, &down})
            if (!p->marks.empty() && p->marks.front().due < next)
                next = p->marks.front().due;
        timespec ts{};
        timespec* tsp = nullptr;
        if (next != Clock::time_point::max()) {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(next - now).count();
            ts.tv_sec = static_cast<time_t>(ns / 1000000000);
            ts.tv_nsec = static_cast<long>(ns % 1000000000);
            tsp = &ts;
        }
        if (ppoll(fds, 2, tsp, nullptr) < 0) {
            if (errno == EINTR)
                continue;
            failed = true;
            break;
        }
        if ((fds[0].revents & (POLLERR | POLLNVAL)) || (fds[1].revents & (POLLERR | POLLNVAL))) {
            failed = true;
            break;
        }
        if (fds[0].revents & (POLLIN | POLLHUP))
            failed = failed || !fill(up);
        if (fds[1].revents & (POLLIN | POLLHUP))
            failed = failed || !fill(down);
    }
    if (failed) {
        reset_close(client);
        reset_close(server);
    } else {
        close(client);
        close(server);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: delay_proxy UPSTREAM_PORT RTT_MS [WINDOW_BYTES]\n");
        return 2;
    }
    upstream_port = std::atoi(argv[1]);
    const double rtt_ms = std::atof(argv[2]);
    if (argc == 4)
        window = std::strtoull(argv[3], nullptr, 10);
    if (upstream_port <= 0 || upstream_port > 65535 || rtt_ms < 0 || window == 0) {
        std::fprintf(stderr, "delay_proxy: bad arguments\n");
        return 2;
    }
    rtt = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(rtt_ms));
    half_rtt = rtt / 2;
    signal(SIGPIPE, SIG_IGN);

    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 512) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::perror("delay_proxy");
        return 1;
    }
    std::printf("%d\n", ntohs(addr.sin_port));
    std::fflush(stdout);

    for (;;) {
        const int client = accept(listener, nullptr, nullptr);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE)
                continue;
            std::perror("delay_proxy: accept");
            return 1;
        }
        std::thread(relay, client).detach();
    }
}
