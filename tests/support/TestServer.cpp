/*
 * Runs an HTTP or HTTPS server on a loopback port whose answers can be made to misbehave on
 * purpose, and records what clients ask for. Tests register resources by path; handle(), on a pool
 * thread, logs the request, copies the resource and turns that copy into an error, a redirect or a
 * BodyPlan. httplib then pulls the body through a provider that applies pacing, stalls, early
 * closes and surplus bytes piece by piece. The log, counters, resources and spans share mutex_,
 * while stop_mutex_ and stop_cv_ let the destructor cut waits short.
 */
#include "support/TestServer.h"

#include "support/TestCertificates.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <stdexcept>

#ifndef _WIN32
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace zavri::test {

namespace {

// Whether a Cookie header value ("a=1; b=2") holds the pair exactly.
bool has_cookie(const std::string& header, const std::string& pair) {
    std::size_t at = 0;
    // For "a=1; b=2" the pieces are [0,3) and [4,8), the second starting at 5 once its space is
    // skipped. After the last piece, at becomes size + 1 and ends the loop.
    while (at <= header.size()) {
        std::size_t end = header.find(';', at);
        if (end == std::string::npos) end = header.size();
        std::size_t b = at;
        while (b < end && header[b] == ' ') ++b;
        if (header.compare(b, end - b, pair) == 0) return true;
        at = end + 1;
    }
    return false;
}

// Header names compare without regard to case. The size check comes first because std::equal reads
// as many characters from b as a has, and the casts keep negative char values away from tolower.
bool iequals(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

const TestCertificates& certificates() {
    static TestCertificates certs; // one CA per process, made on first use
    return certs;
}

// Accepts a string that is a decimal number from end to end. Empty text, "12x", "+5" and values
// beyond 64 bits give nothing, while "-5" is accepted.
std::optional<std::int64_t> to_int(std::string_view s) {
    std::int64_t v = 0;
    if (s.empty()) return std::nullopt;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// "bytes=S-E", "bytes=S-" or "bytes=-N" against a total; nothing for other forms.
std::optional<std::pair<std::int64_t, std::int64_t>> parse_range(const std::string& value, std::int64_t total,
                                                                  bool& unsatisfiable) {
    // There are three outcomes: a range with inclusive ends, nothing with the flag set (the caller
    // answers 416), or nothing with the flag clear (the caller ignores the header and sends the
    // full content).
    unsatisfiable = false;
    if (value.rfind("bytes=", 0) != 0) return std::nullopt;
    const std::string span_text = value.substr(6);
    // Splitting at the first dash means the first number cannot carry a minus sign; an empty one
    // marks the suffix form.
    const auto dash = span_text.find('-');
    if (dash == std::string::npos || span_text.find(',') != std::string::npos) return std::nullopt;
    const auto first = std::string_view(span_text).substr(0, dash);
    const auto last = std::string_view(span_text).substr(dash + 1);
    std::int64_t start, end;
    if (first.empty()) {
        auto n = to_int(last);
        if (!n || *n <= 0) return std::nullopt;
        // A suffix asks for the last N bytes: "bytes=-500" gives 500-999 of 1000, and 0-199 of
        // 200, where the maximum stops it going below zero.
        start = std::max<std::int64_t>(0, total - *n);
        end = total - 1;
    } else {
        auto s = to_int(first);
        if (!s) return std::nullopt;
        start = *s;
        if (last.empty()) {
            end = total - 1;
        } else {
            auto e = to_int(last);
            if (!e || *e < start) return std::nullopt;
            // An end past the content is clipped: "bytes=900-2000" of 1000 becomes 900-999.
            end = std::min(*e, total - 1);
        }
    }
    // "bytes=1000-" of 1000 ends up here. So does any well-formed range on empty content, since
    // start is then at least the total of 0.
    if (start >= total) {
        unsatisfiable = true;
        return std::nullopt;
    }
    return std::make_pair(start, end);
}

// Resets this connection (RST) at once.
void arm_reset([[maybe_unused]] int local_port, [[maybe_unused]] int remote_port) {
#ifndef _WIN32
    // Finds the connection's socket by searching the process's own descriptors for its port pair.
    // Where this directory cannot be opened, nothing is reset.
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return;
    while (dirent* entry = readdir(dir)) {
        auto fd = to_int(entry->d_name);
        // Skips "." and "..", which are not descriptor numbers.
        if (!fd) continue;
        sockaddr_in local{}, peer{};
        socklen_t ll = sizeof local, pl = sizeof peer;
        if (getsockname(static_cast<int>(*fd), reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
            getpeername(static_cast<int>(*fd), reinterpret_cast<sockaddr*>(&peer), &pl) != 0)
            continue;
        // The order of the ports matters: a client in the same process holds the other end of the
        // connection, with local and remote swapped, and that socket must not match.
        if (local.sin_family != AF_INET || ntohs(local.sin_port) != local_port || ntohs(peer.sin_port) != remote_port)
            continue;
        // Lingering with a zero timeout makes a close discard unsent data and send RST instead of
        // FIN.
        linger l{1, 0};
        setsockopt(static_cast<int>(*fd), SOL_SOCKET, SO_LINGER, &l, sizeof l);
        // httplib shuts the socket down (FIN) before closing it, which would
        // end the body cleanly; dissolving the association resets it now.
        sockaddr unspec{};
        unspec.sa_family = AF_UNSPEC;
        connect(static_cast<int>(*fd), &unspec, sizeof unspec);
    }
    closedir(dir);
#endif
}

// Supplies the short text body of error answers; a status outside the list gets a generic word.
const char* reason(int status) {
    switch (status) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

} // namespace

// Returns the first match. An absent header and an empty one both give "", so use has_header()
// where the difference matters.
std::string RecordedRequest::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return {};
}

bool RecordedRequest::has_header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return true;
    return false;
}

namespace match {
RequestMatch all() { return [](const RecordedRequest&) { return true; }; }
// Indexes count from zero for each path, so nth(0) is the first request to a path, and first(3)
// takes indexes 0, 1 and 2.
RequestMatch nth(int index) { return [index](const RecordedRequest& r) { return r.index == index; }; }
RequestMatch first(int count) { return [count](const RecordedRequest& r) { return r.index < count; }; }
RequestMatch range(std::string value) {
    return [value = std::move(value)](const RecordedRequest& r) { return r.header("Range") == value; };
}
RequestMatch probe() { return [](const RecordedRequest& r) { return r.is_probe(); }; }
RequestMatch not_probe() { return [](const RecordedRequest& r) { return !r.is_probe(); }; }
RequestMatch first_of(int count, RequestMatch inner) {
    // The count is shared by pointer because handle() copies the resource for each request; a
    // plain counter would start afresh in every copy.
    auto seen = std::make_shared<std::atomic<int>>(0);
    return [count, inner = std::move(inner), seen](const RecordedRequest& r) {
        // The order of the operands matters: a request that inner refuses does not use up one of
        // the count places.
        return inner(r) && seen->fetch_add(1) < count;
    };
}
} // namespace match

namespace {
// httplib runs each accepted connection as one task, from accept to close.
class ConnectionCountingQueue : public httplib::TaskQueue {
public:
    ConnectionCountingQueue(std::size_t threads, std::atomic<int>& open, std::atomic<int>& max_open,
                            std::atomic<int>& accepted)
        : pool_(threads), open_(open), max_open_(max_open), accepted_(accepted) {}
    // Counts the connection before it is handed to the pool, so one still waiting for a free
    // thread is already included in the open count and the maximum.
    void enqueue(std::function<void()> fn) override {
        ++accepted_;
        const int now = ++open_;
        int seen = max_open_.load();
        // A failed exchange reloads seen, so the loop ends once this value is stored or another
        // thread has stored one at least as high.
        while (now > seen && !max_open_.compare_exchange_weak(seen, now)) {
        }
        pool_.enqueue([this, fn = std::move(fn)] {
            fn();
            --open_;
        });
    }
    void shutdown() override { pool_.shutdown(); }

private:
    httplib::ThreadPool pool_;
    // These refer to counters of the TestServer, which must therefore outlive the queue.
    std::atomic<int>& open_;
    std::atomic<int>& max_open_;
    std::atomic<int>& accepted_;
};
} // namespace

// Prepares the server completely before the listening thread starts: certificate, task queue and
// handlers first, then the port, so that base_url() is usable as soon as the constructor returns.
TestServer::TestServer(Tls tls) : tls_(tls) {
    if (tls == Tls::None) {
        server_ = std::make_unique<httplib::Server>();
    } else {
        using Kind = TestCertificates::Kind;
        const Kind kind = tls == Tls::Trusted      ? Kind::Trusted
                          : tls == Tls::SelfSigned ? Kind::SelfSigned
                          : tls == Tls::Expired    ? Kind::Expired
                                                   : Kind::WrongHost;
        // The pair stays owned by the process-wide certificates object, which this server does not
        // free.
        const auto pair = certificates().server(kind);
        server_ = std::make_unique<httplib::SSLServer>(pair.cert, pair.key);
    }
    if (!server_->is_valid()) throw std::runtime_error("test server set-up failed");
    // Segmented downloads keep many connections alive at once. Each task is one
    // connection's whole life, which is what the connection count follows.
    server_->new_task_queue = [this] { return new ConnectionCountingQueue(96, open_, max_open_, accepted_); };
    // A high limit keeps httplib from closing a reused connection in the middle of a test because
    // of its request count.
    server_->set_keep_alive_max_count(100000);
    server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    // A form's POST is answered like a GET; statuses can tell them apart.
    server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    // The system picks a free port, so several servers can run side by side.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("test server cannot bind");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() is a no-op until the loop runs, so wait for it.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Wakes paused answers before stopping the server. Without that, join() would have to wait for
// long stalls to run out. The flag is set under stop_mutex_ so that a thread about to wait in
// pause_for() cannot miss it.
TestServer::~TestServer() {
    {
        std::lock_guard guard(stop_mutex_);
        stopping_ = true;
    }
    stop_cv_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string TestServer::base_url() const {
    return std::string(tls_ == Tls::None ? "http" : "https") + "://127.0.0.1:" + std::to_string(port_);
}

std::string TestServer::url(const std::string& path) const { return base_url() + path; }

std::string TestServer::ca_file() { return certificates().ca_file(); }

// Replaces whatever the path had. Answers already under way keep the copy they took, so the change
// shows from the next request on.
void TestServer::set(const std::string& path, Resource resource) {
    std::lock_guard guard(mutex_);
    resources_[path] = std::move(resource);
}

void TestServer::serve(const std::string& path, std::int64_t size, std::uint64_t seed) {
    Resource r;
    r.size = size;
    r.seed = seed;
    set(path, std::move(r));
}

void TestServer::serve_text(const std::string& path, std::string body) {
    Resource r;
    r.body = std::move(body);
    r.content_type = "text/plain";
    set(path, std::move(r));
}

// The callback runs with mutex_ held, so requests see the resource either before or after the
// whole change. It must not wait for a request to this server, as handle() needs the same mutex. A
// path not yet known gets a default resource, which is served from then on.
void TestServer::update(const std::string& path, const std::function<void(Resource&)>& change) {
    std::lock_guard guard(mutex_);
    change(resources_[path]);
}

// With path "/a", 3 hops and target "/t" this sets up /a to /a/1, /a/1 to /a/2 and /a/2 to /t. The
// target itself is not registered, and with no hops nothing is.
void TestServer::redirect_chain(const std::string& path, int hops, const std::string& target) {
    std::string from = path;
    for (int i = 1; i <= hops; ++i) {
        Resource r;
        r.redirect_to = i == hops ? target : path + "/" + std::to_string(i);
        set(from, r);
        from = *r.redirect_to;
    }
}

// Two resources point at each other, so a client that keeps following goes from path to path +
// "/loop" and back without end.
void TestServer::redirect_loop(const std::string& path) {
    Resource a, b;
    a.redirect_to = path + "/loop";
    b.redirect_to = path;
    set(path, a);
    set(path + "/loop", b);
}

std::vector<RecordedRequest> TestServer::requests() const {
    std::lock_guard guard(mutex_);
    return log_;
}

// Compares with the path as recorded, without the query string.
std::vector<RecordedRequest> TestServer::requests(const std::string& path) const {
    std::lock_guard guard(mutex_);
    std::vector<RecordedRequest> out;
    for (const auto& r : log_)
        if (r.path == path) out.push_back(r);
    return out;
}

int TestServer::request_count(const std::string& path) const {
    std::lock_guard guard(mutex_);
    auto it = counters_.find(path);
    return it == counters_.end() ? 0 : it->second;
}

// Counts body bytes that the connection accepted from the piece-wise provider. Short answers given
// with set_content, such as a 404, are not included.
std::int64_t TestServer::bytes_sent(const std::string& path) const {
    std::lock_guard guard(mutex_);
    auto it = sent_.find(path);
    return it == sent_.end() ? 0 : it->second->load();
}

// The next request to a path has index 0 again, so rules that go by index apply afresh. The byte
// counters are zeroed in place because running answers hold pointers to them, and spans_ is kept
// because such answers hold indexes into it.
void TestServer::clear_requests() {
    std::lock_guard guard(mutex_);
    log_.clear();
    counters_.clear();
    for (auto& [path, count] : sent_) count->store(0);
}

// Sweeps over the start and end times in order, adding 1 at a start and taking 1 off at an end.
// Spans 0-10, 5-15 and 10-20 give 1, 2, 1, 2, 1, 0, so the result is 2.
int TestServer::max_overlapping_requests() const {
    std::vector<std::pair<std::chrono::steady_clock::time_point, int>> edges;
    {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard guard(mutex_);
        for (const auto& span : spans_) {
            edges.emplace_back(span.start, +1);
            // A request still being answered counts as lasting until now.
            edges.emplace_back(span.open ? now : span.end, -1);
        }
    }
    // An end and a start at the same moment do not overlap.
    std::sort(edges.begin(), edges.end());
    int open = 0, most = 0;
    for (const auto& [at, step] : edges) {
        open += step;
        most = std::max(most, open);
    }
    return most;
}

// Waits on a condition rather than sleeping, so shutdown ends the pause. Returns true when the
// full time has passed and false when the server is stopping, in which case callers give up their
// answer.
bool TestServer::pause_for(std::chrono::nanoseconds duration) {
    std::unique_lock guard(stop_mutex_);
    return !stop_cv_.wait_for(guard, duration, [this] { return stopping_; });
}

namespace {

// What one answer's body does, shared by the provider calls of that answer.
struct BodyPlan {
    std::uint64_t seed = 1;
    const std::string* fixed = nullptr; // points into the plan's own copy
    std::optional<std::string> fixed_copy;
    std::int64_t base = 0;      // content offset of body byte 0
    std::int64_t announced = 0; // bytes the headers promise (or the body has)
    // Body offset at which the connection is ended early; negative means no early end.
    std::int64_t close_at = -1;
    bool reset = false;
    // Bytes to send beyond the announced length.
    std::int64_t extra = 0;
    std::int64_t rate = 0;
    std::int64_t stall_after = -1;
    std::chrono::milliseconds stall_for{0};
    // Makes the stall happen once per answer, although the later offsets also lie past
    // stall_after.
    bool stalled = false;
    std::int64_t slow_after = -1;
    std::int64_t slow_rate = 0;
    // The default value means that the slow part has not been reached yet.
    std::chrono::steady_clock::time_point slow_since{};
    std::shared_ptr<std::atomic<std::int64_t>> sent;
    int local_port = 0;
    int remote_port = 0;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::vector<char> buffer = std::vector<char>(64 * 1024);

    // Fills the buffer for a body offset; n must not exceed the buffer's size. Adding base turns
    // the body offset into a content offset: in a range starting at 1000, body byte 24 is content
    // byte 1024.
    void produce(std::int64_t offset, std::size_t n) {
        if (fixed) {
            for (std::size_t i = 0; i < n; ++i) {
                const auto pos = static_cast<std::size_t>(base + offset) + i;
                // Positions past the fixed text become 'x', which supplies surplus bytes and
                // bodies announced longer than the text.
                buffer[i] = pos < fixed->size() ? (*fixed)[pos] : 'x';
            }
        } else {
            GeneratedContent::fill(seed, base + offset, buffer.data(), n);
        }
    }
};

} // namespace

// Decides in a fixed order, and the first case that applies wins: dropped connection, delayed
// head, unknown path, redirect, missing cookie, status rule, range, body. Requests run at the same
// time on different threads, so shared members are reached through atomics or under a mutex.
void TestServer::handle(const httplib::Request& req, httplib::Response& res) {
    // A request counts as active until its answer is destroyed, that is
    // until its body has been sent: the body provider holds this guard.
    const int now_active = ++active_;
    for (int seen = max_active_.load(); now_active > seen && !max_active_.compare_exchange_weak(seen, now_active);) {
    }
    struct Leave {
        explicit Leave(std::atomic<int>& count) : a(count) {}
        Leave(const Leave&) = delete;
        Leave& operator=(const Leave&) = delete;
        ~Leave() { --a; }
        std::atomic<int>& a;
    };
    // The shared pointer is captured by the body provider; on an early return without a provider
    // the count drops straight away.
    auto leave = std::make_shared<Leave>(active_);

    // This request's span for max_overlapping_requests; closed when the body is
    // out, when the answer goes, or back-dated to the last piece the client took.
    struct SpanEnd {
        SpanEnd(TestServer& s, std::size_t i, std::chrono::steady_clock::time_point t) : server(s), index(i), last_ok(t) {}
        SpanEnd(const SpanEnd&) = delete;
        SpanEnd& operator=(const SpanEnd&) = delete;
        // A failed write is noticed some time after the client has left, so an abandoned answer
        // ends at its last successful write instead of now.
        ~SpanEnd() { close(abandoned ? last_ok : std::chrono::steady_clock::now()); }
        void close(std::chrono::steady_clock::time_point at) {
            std::lock_guard guard(server.mutex_);
            auto& span = server.spans_[index];
            // The first close wins, so the destructor does not move an end that was set when the
            // last byte went out.
            if (!span.open) return;
            span.open = false;
            span.end = at;
        }
        TestServer& server;
        // An index stays right when later requests make spans_ grow, which a pointer to the
        // element might not.
        std::size_t index;
        std::chrono::steady_clock::time_point last_ok;
        bool abandoned = false;
    };
    std::shared_ptr<SpanEnd> span;
    {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard guard(mutex_);
        spans_.push_back({now, now, true});
        // The index is taken under the same lock as the push, before another request can add its
        // own span.
        span = std::make_shared<SpanEnd>(*this, spans_.size() - 1, now);
    }

    // httplib would slice the body by the Range header on its own; this server
    // decides about ranges itself. The request object is not const, only the
    // handler's view of it.
    const_cast<httplib::Request&>(req).ranges.clear();

    RecordedRequest rec;
    rec.method = req.method;
    rec.target = req.target;
    // Without a '?' find gives npos, and substr then keeps the whole target.
    rec.path = req.target.substr(0, req.target.find('?'));
    rec.remote_addr = req.remote_addr;
    for (const auto& [k, v] : req.headers) {
        // httplib adds these from the socket; they were not sent.
        if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
        rec.headers.emplace(k, v);
    }
    rec.remote_port = req.remote_port;

    Resource r;
    bool found = false;
    std::shared_ptr<std::atomic<std::int64_t>> sent;
    {
        std::lock_guard guard(mutex_);
        auto& counter = sent_[rec.path];
        if (!counter) counter = std::make_shared<std::atomic<std::int64_t>>(0);
        sent = counter;
        // The index is set before the record is logged, and both happen before any misbehaviour is
        // applied, so dropped and unknown requests show up in the log too.
        rec.index = counters_[rec.path]++;
        log_.push_back(rec);
        auto it = resources_.find(rec.path);
        if (it != resources_.end()) {
            // Working on a copy lets the code below alter r freely and lets tests change the
            // stored resource while this answer is running.
            r = it->second;
            found = true;
        }
    }
    if (found && r.drop_when && r.drop_when(rec)) {
        arm_reset(req.local_port, req.remote_port);
        res.status = 500; // never reaches the client: the connection is gone
        return;
    }
    // The pause is the last operand, so a request that the rule does not select is not delayed.
    if (found && r.head_delay.count() > 0 && r.head_delay_when && r.head_delay_when(rec) && !pause_for(r.head_delay)) {
        res.status = 503;
        return;
    }
    if (!found) {
        res.status = 404;
        res.set_content("Not Found", "text/plain");
        return;
    }
    std::optional<int> redirect_status;
    if (r.redirect_to) {
        // A blank target is sent as it stands, as is one starting with "http"; other targets are
        // taken as paths on this server and made absolute.
        const bool blank = r.redirect_to->find_first_not_of(" \t") == std::string::npos;
        const std::string location =
            blank || r.redirect_to->rfind("http", 0) == 0 ? *r.redirect_to : url(*r.redirect_to);
        if (!r.redirect_with_body) {
            res.set_redirect(location, r.redirect_status);
            return;
        }
        res.set_header("Location", location);
        redirect_status = r.redirect_status;
        // The answer goes on to carry a body under the redirect status, so ranges and status rules
        // are switched off to keep them from replacing that status.
        r.honour_range = false;
        r.statuses.clear();
    }

    if (r.required_cookie && !has_cookie(rec.header("Cookie"), *r.required_cookie)) {
        res.status = 403;
        res.set_content("Forbidden: no session", "text/plain");
        return;
    }

    // A fixed body takes precedence over the size of generated content.
    const std::int64_t total = r.body ? static_cast<std::int64_t>(r.body->size()) : r.size;
    for (const auto& rule : r.statuses) {
        if (rule.when && rule.when(rec)) {
            res.status = rule.status;
            if (rule.status == 416) res.set_header("Content-Range", "bytes */" + std::to_string(total));
            for (const auto& [k, v] : rule.headers) res.set_header(k, v);
            res.set_content(reason(rule.status), "text/plain");
            return;
        }
    }

    const std::string range = rec.header("Range");
    // With honour_first at 2, indexes 0 and 1 may get a partial answer and index 2 gets the full
    // content; a negative value sets no limit.
    bool honour = r.honour_range && (r.honour_first < 0 || rec.index < r.honour_first);
    // Picks the tag by request index, so two tags alternate. This must come before the If-Range
    // check, which compares with the chosen tag.
    if (!r.etag_cycle.empty())
        r.etag = r.etag_cycle[static_cast<std::size_t>(rec.index) % r.etag_cycle.size()];
    if (rec.has_header("If-Range") && !r.ignore_if_range) {
        // A range only of the version the client names: an entity tag or a date.
        const std::string v = rec.header("If-Range");
        // A leading quote marks an entity tag; other values are compared as date text, character
        // for character. A mismatch leads to the full content.
        const bool same = v.rfind("\"", 0) == 0 ? (r.etag && *r.etag == v) : (r.last_modified && *r.last_modified == v);
        honour = honour && same;
    }
    std::int64_t start = 0, end = total - 1;
    bool partial = false;
    if (honour && !range.empty()) {
        bool unsatisfiable = false;
        if (auto span = parse_range(range, total, unsatisfiable)) {
            std::tie(start, end) = *span;
            partial = true;
        } else if (unsatisfiable) {
            res.status = 416;
            res.set_header("Content-Range", "bytes */" + std::to_string(total));
            res.set_content(reason(416), "text/plain");
            return;
        }
    }
    const bool probe = rec.is_probe();
    // Probes can be told a different total from the one used to resolve their range.
    const std::int64_t claimed_total = probe && r.probe_total ? *r.probe_total : total;

    auto plan = std::make_shared<BodyPlan>();
    if (partial) {
        // Range faults need a rule that selects the request; otherwise they are cleared here and
        // the partial answer is correct.
        if (!r.range_fault_when || !r.range_fault_when(rec)) {
            r.range_start_shift = 0;
            r.range_total_delta = 0;
            r.omit_content_range = false;
            r.content_range_value.reset();
        }
        if (r.range_start_shift != 0) {
            // A shift of 10 turns 100-199 into 110-199. A shift of 200 on content of 1000 moves
            // the start to 300, past the old end, so the end becomes 999.
            start = std::clamp<std::int64_t>(start + r.range_start_shift, 0, std::max<std::int64_t>(0, total - 1));
            if (start > end) end = total - 1;
        }
        res.status = 206;
        if (r.content_range_value)
            res.set_header("Content-Range", *r.content_range_value);
        else if (!r.omit_content_range)
            res.set_header("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" +
                                                std::to_string(claimed_total + r.range_total_delta));
        // Computed after the shift, so the length agrees with the shifted start. Both ends are
        // inclusive: 0-0 is one byte.
        plan->announced = end - start + 1;
    } else {
        res.status = redirect_status.value_or(200);
        plan->announced = probe && r.probe_total ? *r.probe_total : total;
    }
    // Follows the general setting, not this request's outcome, so an answer that ignored a range
    // because of honour_first still advertises support.
    if (r.honour_range) res.set_header("Accept-Ranges", "bytes");
    if (r.content_disposition) res.set_header("Content-Disposition", *r.content_disposition);
    if (r.etag) res.set_header("ETag", *r.etag);
    if (r.last_modified) res.set_header("Last-Modified", *r.last_modified);
    for (const auto& [k, v] : r.extra_headers) res.set_header(k, v);

    plan->seed = r.seed;
    if (r.body) {
        // The text moves into the plan because the provider runs after this function has returned
        // and r is gone. The total was worked out from it earlier.
        plan->fixed_copy = std::move(r.body);
        plan->fixed = &*plan->fixed_copy;
    }
    plan->base = start;
    if (r.close_after >= 0 && r.close_when && r.close_when(rec)) plan->close_at = r.close_after;
    if (r.body_delta < 0) {
        // With 1000 bytes announced and a delta of -100, the connection ends after 900. If
        // close_after applies too, the smaller offset wins.
        const auto early = std::max<std::int64_t>(0, plan->announced + r.body_delta);
        plan->close_at = plan->close_at < 0 ? early : std::min(plan->close_at, early);
    }
    plan->reset = r.reset;
    plan->extra = std::max<std::int64_t>(0, r.body_delta);
    plan->rate = r.rate;
    if (r.slow_after >= 0 && r.slow_rate > 0 && r.slow_when && r.slow_when(rec)) {
        plan->slow_after = r.slow_after;
        plan->slow_rate = r.slow_rate;
    }
    if (r.stall_after >= 0 && r.stall_when && r.stall_when(rec)) {
        plan->stall_after = r.stall_after;
        plan->stall_for = r.stall_for;
    }
    plan->sent = sent;
    plan->local_port = req.local_port;
    plan->remote_port = req.remote_port;

    // With nothing to send, an empty body is enough. The other two length modes go on, since their
    // providers end the body themselves.
    if (plan->announced <= 0 && r.length_mode == Resource::Length::Normal) {
        res.set_content("", r.content_type);
        return;
    }

    // Sends the next piece starting at body offset `offset`; false ends the
    // connection (a fault, the end of a close-delimited body, or shutdown).
    auto piece = [this, plan, leave, span](std::int64_t offset, std::int64_t remaining, httplib::DataSink& sink) -> bool {
        auto& p = *plan;
        // Starts from what is left and the buffer size; the steps below shrink n so that a piece
        // stops exactly where the behaviour changes.
        auto n = std::min<std::int64_t>(remaining, static_cast<std::int64_t>(p.buffer.size()));
        // About a twentieth of a second's worth, for example 50 bytes at 1000 bytes per second,
        // and at least one byte so that slow rates still advance.
        if (p.rate > 0) n = std::min<std::int64_t>(n, std::max<std::int64_t>(1, p.rate / 20));
        if (p.stall_after >= 0 && !p.stalled) {
            if (offset >= p.stall_after) {
                p.stalled = true;
                if (!pause_for(p.stall_for)) return false;
            } else {
                // Exactly stall_after bytes go out before the pause.
                n = std::min(n, p.stall_after - offset);
            }
        }
        if (p.slow_after >= 0) {
            if (offset < p.slow_after) {
                n = std::min(n, p.slow_after - offset);
            } else {
                // The clock for the slow part starts at its first piece, so time spent earlier
                // does not count towards it.
                if (p.slow_since == std::chrono::steady_clock::time_point{}) p.slow_since = std::chrono::steady_clock::now();
                n = std::min<std::int64_t>(n, std::max<std::int64_t>(1, p.slow_rate / 20));
                // At 2000 bytes per second, the first 100 bytes past slow_after are due 50 ms
                // after slow_since.
                const auto due = p.slow_since + std::chrono::nanoseconds((offset + n - p.slow_after) * 1000000000LL / p.slow_rate);
                const auto wait = due - std::chrono::steady_clock::now();
                if (wait > std::chrono::nanoseconds(0) && !pause_for(wait)) return false;
            }
        }
        if (p.close_at >= 0) {
            if (offset >= p.close_at) {
                // The reset has to come before returning false, because httplib then closes the
                // socket in its usual way.
                if (p.reset) arm_reset(p.local_port, p.remote_port);
                return false;
            }
            n = std::min(n, p.close_at - offset);
        }
        if (p.rate > 0) {
            // Due times are measured from the start of the answer, so small delays do not add up:
            // at 1000 bytes per second, byte 150 is due after 150 ms.
            const auto due = p.started + std::chrono::nanoseconds((offset + n) * 1000000000LL / p.rate);
            const auto wait = due - std::chrono::steady_clock::now();
            if (wait > std::chrono::nanoseconds(0) && !pause_for(wait)) return false;
        }
        {
            // An unpaced body goes through no pause, so this check is what lets shutdown interrupt
            // it.
            std::lock_guard guard(stop_mutex_);
            if (stopping_) return false;
        }
        p.produce(offset, static_cast<std::size_t>(n));
        if (!sink.write(p.buffer.data(), static_cast<std::size_t>(n))) {
            span->abandoned = true;
            return false;
        }
        span->last_ok = std::chrono::steady_clock::now();
        // Closed here and not on destruction, because a client may send its next request before
        // this answer is destroyed, and the two would seem to overlap.
        if (offset + n == p.announced && p.extra <= 0) span->close(span->last_ok);
        *p.sent += n;
        if (offset + n == p.announced && p.extra > 0) {
            // The surplus goes out in buffer-sized parts directly after the last announced byte,
            // and then the connection ends.
            for (std::int64_t done = 0; done < p.extra;) {
                const auto m = std::min<std::int64_t>(p.extra - done, static_cast<std::int64_t>(p.buffer.size()));
                p.produce(offset + n + done, static_cast<std::size_t>(m));
                if (!sink.write(p.buffer.data(), static_cast<std::size_t>(m))) return false;
                *p.sent += m;
                done += m;
            }
            return false;
        }
        return true;
    };

    switch (r.length_mode) {
    case Resource::Length::Normal:
        // The announced length becomes the Content-Length, so stopping early leaves the client
        // short of what it was promised.
        res.set_content_provider(static_cast<std::size_t>(plan->announced), r.content_type,
                                 [piece](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     return piece(static_cast<std::int64_t>(offset),
                                                  static_cast<std::int64_t>(length), sink);
                                 });
        break;
    case Resource::Length::Chunked:
        res.set_chunked_content_provider(r.content_type, [piece, plan](std::size_t offset, httplib::DataSink& sink) {
            const auto off = static_cast<std::int64_t>(offset);
            if (off >= plan->announced) {
                // Writes the terminating chunk. An early close skips it, which is how a client can
                // tell that the body was cut off.
                sink.done();
                return true;
            }
            return piece(off, plan->announced - off, sink);
        });
        break;
    case Resource::Length::CloseDelimited:
        // No length is sent, so an early orderly close looks to the client like a normal end of
        // the body.
        res.set_content_provider(r.content_type, [piece, plan](std::size_t offset, httplib::DataSink& sink) {
            const auto off = static_cast<std::int64_t>(offset);
            if (off >= plan->announced) return false; // the close ends the body
            return piece(off, plan->announced - off, sink);
        });
        break;
    }
}

} // namespace zavri::test
