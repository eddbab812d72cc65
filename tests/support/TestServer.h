#pragma once
// An HTTP or HTTPS server on an ephemeral 127.0.0.1 port, running inside the
// test process, with switches for the ways real servers misbehave. Its
// listening thread starts in the constructor and stops in the destructor.
// Threads: the server's worker threads run the handlers; any test thread may
// call every public member at any time, and mutex_ guards resources and the
// request log.

#include "support/GeneratedContent.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

namespace zavri::test {

class TestCertificates;

// One request as it arrived.
struct RecordedRequest {
    int index = 0;          // order of arrival among requests for this path, from 0
    std::string method;
    std::string target;     // as sent, query included
    std::string path;       // target without the query
    std::multimap<std::string, std::string> headers; // names in the sender's case
    std::string remote_addr; // the peer's address: who opened the connection (a proxy, say)
    int remote_port = 0;    // the client's end of the connection: equal ports, one connection
    // First value of a header, compared without regard to case; "" when absent.
    std::string header(const std::string& name) const;
    bool has_header(const std::string& name) const;
    bool is_probe() const { return header("Range") == "bytes=0-0"; }
};

// Decides whether a switch applies to a request.
using RequestMatch = std::function<bool(const RecordedRequest&)>;
namespace match {
RequestMatch all();
RequestMatch nth(int index);                    // the request with that index (from 0)
RequestMatch first(int count);                  // the first count requests
RequestMatch range(std::string value);          // Range header equals value ("" = no Range)
RequestMatch probe();                           // Range: bytes=0-0
RequestMatch not_probe();
// The first count requests for which inner holds (counted per returned matcher).
RequestMatch first_of(int count, RequestMatch inner);
} // namespace match

struct StatusRule {
    RequestMatch when;
    int status = 503;
    // Sent with the status, e.g. {"Retry-After", "1"}.
    std::vector<std::pair<std::string, std::string>> headers = {};
};

struct Resource {
    // Body: generated content of `size` bytes for `seed`, or a fixed body.
    std::int64_t size = 0;
    std::uint64_t seed = 1;
    std::optional<std::string> body;

    // Headers
    std::string content_type = "application/octet-stream";
    std::optional<std::string> content_disposition;
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
    // Nodes behind a balancer: request number i (for the path) is answered
    // with etag_cycle[i % size] in place of etag, If-Range included.
    std::vector<std::string> etag_cycle;
    std::vector<std::pair<std::string, std::string>> extra_headers;
    enum class Length { Normal, Chunked, CloseDelimited };
    Length length_mode = Length::Normal; // Chunked/CloseDelimited send no Content-Length

    // Ranges: honoured (206) unless switched off; honour_first limits honouring
    // to the first N requests for the path (-1: always). Unhonoured requests get
    // 200 with the full body, and so does a Range whose If-Range names another
    // version than the resource's etag or last_modified.
    bool honour_range = true;
    int honour_first = -1;
    // Ranges honoured whatever version If-Range names.
    bool ignore_if_range = false;
    // A different total claimed in answers to "Range: bytes=0-0" (Content-Range
    // total of a 206, Content-Length of a 200): the file "changes" after the probe.
    std::optional<std::int64_t> probe_total;
    // Faults of 206 answers: the server answers from start + shift (body and
    // header agree), states another total, leaves the header out, or sends a
    // fixed header value while the body is the requested range.
    std::int64_t range_start_shift = 0;
    std::int64_t range_total_delta = 0;
    bool omit_content_range = false;
    std::optional<std::string> content_range_value;
    RequestMatch range_fault_when = match::all(); // which 206 answers get the four faults above

    // Redirect: every request is answered with this status and Location.
    std::optional<std::string> redirect_to; // a path on this server, a full URL, or blank text sent as is
    int redirect_status = 302;
    bool redirect_with_body = false;        // the redirect carries the resource's whole body, as a 200 would

    // A cookie ("name=value") that every request must carry in its Cookie
    // header; a request without it is answered 403, as a site answers a
    // download link followed without the session.
    std::optional<std::string> required_cookie;

    // Statuses: the first matching rule answers with its status and a short body.
    std::vector<StatusRule> statuses;

    // Body faults, each for the requests its matcher accepts.
    std::int64_t close_after = -1;      // end the connection after this many body bytes
    RequestMatch close_when = match::all();
    bool reset = false;                 // with close_after: a TCP reset (RST) instead of a close
    std::int64_t body_delta = 0;        // <0: close that many bytes early; >0: send extra bytes, then close
    std::int64_t rate = 0;              // bytes per second per request, 0 unlimited
    // A trickle: after slow_after body bytes, the requests slow_when accepts
    // go on at slow_rate bytes per second.
    std::int64_t slow_after = -1;
    std::int64_t slow_rate = 0;
    RequestMatch slow_when = match::all();
    std::int64_t stall_after = -1;      // stop sending after this many body bytes ...
    std::chrono::milliseconds stall_for{0}; // ... for this long (interrupted when the server stops)
    RequestMatch stall_when = match::all();
    // The requests drop_when accepts get no answer at all: their connection
    // is reset (RST) as soon as the request is read, as by a server that
    // fell over or a balancer that lost its node.
    RequestMatch drop_when = {};
    // Silence before the status line, for the requests head_delay_when accepts
    // (interrupted when the server stops).
    std::chrono::milliseconds head_delay{0};
    RequestMatch head_delay_when = match::all();
};

class TestServer {
public:
    enum class Tls {
        None,       // plain HTTP
        Trusted,    // certificate for 127.0.0.1/localhost signed by the test CA
        SelfSigned, // self-signed certificate for 127.0.0.1/localhost
        Expired,    // signed by the test CA, validity ended yesterday
        WrongHost,  // signed by the test CA for another host name
    };

    explicit TestServer(Tls tls = Tls::None);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:PORT" or "https://...", no trailing slash.
    std::string base_url() const;
    // base_url() + path ("/file.bin").
    std::string url(const std::string& path) const;

    // Adds or replaces the resource at path (the target without its query, as sent).
    void set(const std::string& path, Resource resource);
    // Generated content of size bytes.
    void serve(const std::string& path, std::int64_t size, std::uint64_t seed = 1);
    // A fixed body.
    void serve_text(const std::string& path, std::string body);
    // Changes a resource while the server runs.
    void update(const std::string& path, const std::function<void(Resource&)>& change);
    // path -> path/1 -> ... -> path/(hops-1) -> target; hops redirects in all.
    void redirect_chain(const std::string& path, int hops, const std::string& target);
    // path -> path/loop -> path, forever.
    void redirect_loop(const std::string& path);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(const std::string& path) const;
    int request_count(const std::string& path) const;
    // Body bytes handed to the sockets for path so far.
    std::int64_t bytes_sent(const std::string& path) const;
    void clear_requests();
    // Connections currently serving a request (for pool-size assertions).
    int active_requests() const { return active_.load(); }
    int max_active_requests() const { return max_active_.load(); }
    void reset_max_active_requests() { max_active_.store(active_.load()); }
    // The most requests answered at one moment, each counted from its arrival
    // until its last body byte went out or, for one the client abandoned,
    // until the last piece it took. Unlike max_active_requests, a client that
    // drops a connection while this server waits between paced pieces and
    // opens another at once is not counted twice.
    int max_overlapping_requests() const;
    // Connections open at once: each counted from its acceptance until the
    // server has closed it (after the client closed its end, or after the
    // server's keep-alive time-out), idle kept-alive ones included.
    int open_connections() const { return open_.load(); }
    int max_open_connections() const { return max_open_.load(); }
    void reset_max_open_connections() { max_open_.store(open_.load()); }
    // Connections accepted since the server started.
    int connections_accepted() const { return accepted_.load(); }

    // The PEM file of the test CA; the same for every server in the process.
    static std::string ca_file();

    // Content helpers, equal to what a resource with that size and seed serves.
    static std::string content(std::int64_t size, std::uint64_t seed = 1) {
        return GeneratedContent::bytes(seed, 0, static_cast<std::size_t>(size));
    }
    static std::string content_sha256(std::int64_t size, std::uint64_t seed = 1) {
        return GeneratedContent::sha256(seed, size);
    }

private:
    void handle(const httplib::Request& req, httplib::Response& res);
    // Sleeps unless the server stops first; false when it stops.
    bool pause_for(std::chrono::nanoseconds duration);

    Tls tls_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::map<std::string, Resource> resources_;
    std::vector<RecordedRequest> log_;
    std::map<std::string, int> counters_;
    std::map<std::string, std::shared_ptr<std::atomic<std::int64_t>>> sent_;
    std::atomic<int> active_{0};
    std::atomic<int> max_active_{0};
    std::atomic<int> open_{0};
    std::atomic<int> max_open_{0};
    std::atomic<int> accepted_{0};
    struct Span {
        std::chrono::steady_clock::time_point start, end;
        bool open = true;
    };
    std::vector<Span> spans_; // one per request, in arrival order
    std::mutex stop_mutex_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;
};

} // namespace zavri::test
