#include "core/HttpClient.h"

#include "core/ConnectionShare.h"
#include "core/DownloadError.h"
#include "core/HostConnectionLimiter.h"
#include "core/proxy.h"
#include "core/text.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace zavri {

namespace {

using Clock = std::chrono::steady_clock;

struct CurlSlist {
    curl_slist* list = nullptr;
    ~CurlSlist() { curl_slist_free_all(list); }
    void append(const std::string& line)
    {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (!next)
            throw std::bad_alloc();
        list = next;
    }
};

std::string header_name(std::string_view line)
{
    const auto colon = line.find(':');
    return ascii_lower(trim_ascii_space(line.substr(0, colon == std::string_view::npos ? line.size() : colon)));
}

// The caller's lines for a request to url: Authorization, Cookie and Referer
// lines belong to the credentials origin alone, so a download whose redirect
// led to another server never hands them to it.
std::vector<std::string> extra_lines_for(const std::string& url, const NetworkOptions& options)
{
    if (options.credentials_origin.empty() || HostConnectionLimiter::origin_of(url) == options.credentials_origin)
        return options.extra_headers;
    std::vector<std::string> out;
    for (const auto& line : options.extra_headers) {
        const std::string name = header_name(line);
        if (name != "authorization" && name != "cookie" && name != "referer")
            out.push_back(line);
    }
    return out;
}

} // namespace

std::vector<std::string> merge_header_lines(const std::vector<std::string>& request,
                                            const std::vector<std::string>& extra)
{
    std::vector<std::string> out;
    std::vector<std::string> extra_names;
    for (const auto& line : extra) {
        const std::string name = header_name(line);
        // The engine owns the range headers; a caller's copy would corrupt resume.
        if (name.empty() || name == "range" || name == "if-range" ||
            line.find_first_of("\r\n") != std::string::npos)
            continue;
        extra_names.push_back(name);
    }
    for (const auto& line : request) {
        const std::string name = header_name(line);
        if (std::find(extra_names.begin(), extra_names.end(), name) == extra_names.end())
            out.push_back(line);
    }
    for (const auto& line : extra) {
        const std::string name = header_name(line);
        if (std::find(extra_names.begin(), extra_names.end(), name) != extra_names.end())
            out.push_back(line);
    }
    return out;
}

// State of one request, reached from libcurl's C callbacks. Exceptions never
// cross libcurl: they are parked in `error` and rethrown after perform.
struct HttpClient::Transfer {
    CURL* curl = nullptr;
    const HeadHandler* on_head = nullptr;
    const BodyHandler* on_body = nullptr;
    Head head;
    bool head_delivered = false;
    bool stopped_by_head = false;
    bool timed_out = false;
    std::exception_ptr error;
    Clock::time_point last_data = Clock::now();
    std::chrono::milliseconds read_timeout{0};

    const Gate* gate = nullptr;
    const NetworkOptions* options = nullptr;
    // The head of a 3xx answer is held back: libcurl may follow it, and only
    // what libcurl then does tells. A followed answer's body is skipped by
    // libcurl and the next answer's status line comes; a body that reaches
    // write_cb, or the end of the transfer, makes the held answer the final one.
    // Deciding from the Location header instead goes wrong where libcurl
    // ignores it (empty or blank), and its body would then reach the caller
    // before the head.
    bool head_held = false;

    // Hands the final answer's head to the caller; returns false to abort.
    bool deliver_head()
    {
        head_held = false;
        head_delivered = true;
        char* eff = nullptr;
        if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff)
            head.effective_url = eff;
        try {
            if (on_head && *on_head && !(*on_head)(head)) {
                stopped_by_head = true;
                return false;
            }
        } catch (...) {
            error = std::current_exception();
            return false;
        }
        return true;
    }

    // Called at the end of each answer's head; returns false to abort.
    bool finish_head()
    {
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 100 && status < 200)
            return true; // interim answer; the real one follows
        head.status = status;
        if (status >= 300 && status < 400) {
            head_held = true;
            return true;
        }
        return deliver_head();
    }

    static size_t header_cb(char* data, size_t size, size_t n, void* user)
    {
        auto* t = static_cast<Transfer*>(user);
        const size_t len = size * n;
        t->last_data = Clock::now();
        std::string_view line(data, len);
        if (line.rfind("HTTP/", 0) == 0) {
            // A new answer begins (after a redirect or an interim answer).
            t->head_held = false;
            t->head.headers.clear();
            t->head.reason.clear();
            const std::string l(trim_ascii_space(line));
            auto sp1 = l.find(' ');
            if (sp1 != std::string::npos) {
                auto sp2 = l.find(' ', sp1 + 1);
                if (sp2 != std::string::npos)
                    t->head.reason = l.substr(sp2 + 1);
            }
            return len;
        }
        if (line == "\r\n" || line == "\n") {
            if (!t->head_delivered && !t->head_held && !t->finish_head())
                return 0;
            return len;
        }
        auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string name(trim_ascii_space(line.substr(0, colon)));
            std::string value(trim_ascii_space(line.substr(colon + 1)));
            if (t->options->on_set_cookie && ascii_lower(name) == "set-cookie") {
                // A redirect's cookies count too: a login often sets them there.
                char* url = nullptr;
                curl_easy_getinfo(t->curl, CURLINFO_EFFECTIVE_URL, &url);
                try {
                    t->options->on_set_cookie(url ? url : "", value);
                } catch (...) {
                    t->error = std::current_exception();
                    return 0;
                }
            }
            auto it = t->head.headers.find(name);
            if (it == t->head.headers.end())
                t->head.headers.emplace(std::move(name), std::move(value));
            else
                it->second += ", " + value;
        }
        return len;
    }

    static size_t write_cb(char* data, size_t size, size_t n, void* user)
    {
        auto* t = static_cast<Transfer*>(user);
        const size_t len = size * n;
        // libcurl hands over only the body of the answer it ends with, so a body
        // here makes a held head final. No body piece ever goes out before
        // its head was accepted.
        if (!t->head_delivered) {
            if (!t->head_held && !t->finish_head())
                return 0;
            if (!t->head_delivered && !t->deliver_head())
                return 0;
        }
        try {
            if (t->on_body && *t->on_body)
                (*t->on_body)(data, len);
        } catch (...) {
            t->error = std::current_exception();
            return 0;
        }
        // The handler may have been held at the pause gate; that is no silence
        // of the server.
        t->last_data = Clock::now();
        return len;
    }

    // -v: libcurl's notes and both heads, line by line.
    static int debug_cb(CURL*, curl_infotype type, char* data, size_t size, void* user)
    {
        auto* t = static_cast<Transfer*>(user);
        if (!t)
            return 0;
        char kind = 0;
        switch (type) {
        case CURLINFO_TEXT: kind = '*'; break;
        case CURLINFO_HEADER_OUT: kind = '>'; break;
        case CURLINFO_HEADER_IN: kind = '<'; break;
        default: return 0;
        }
        std::string_view text(data, size);
        try {
            while (!text.empty()) {
                const auto nl = text.find('\n');
                std::string_view line = text.substr(0, nl);
                text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
                if (line.ends_with('\r'))
                    line.remove_suffix(1);
                if (!line.empty())
                    t->options->trace(kind, line);
            }
        } catch (...) {
            // A trace that cannot be shown is no reason to fail the request.
        }
        return 0;
    }

    static int xferinfo_cb(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t)
    {
        auto* t = static_cast<Transfer*>(user);
        // Once the announced body is all in, the request waits for nothing more.
        const bool body_complete = t->head_delivered && dltotal > 0 && dlnow >= dltotal;
        if (t->gate && *t->gate && !body_complete) {
            const auto before = Clock::now();
            try {
                (*t->gate)();
            } catch (...) {
                t->error = std::current_exception();
                return 1;
            }
            // Held at the gate is no silence of the server.
            t->last_data += Clock::now() - before;
        }
        if (t->read_timeout.count() > 0 && Clock::now() - t->last_data > t->read_timeout) {
            t->timed_out = true;
            return 1;
        }
        return 0;
    }
};

HttpClient::HttpClient(NetworkOptions options, long max_connections, std::shared_ptr<ConnectionShare> share)
    : options_(std::move(options)), share_(std::move(share)), max_connections_(max_connections)
{
    curl_ = curl_easy_init();
    if (!curl_)
        throw std::runtime_error("Cannot initialise the HTTP client");
    curl_easy_setopt(curl_, CURLOPT_MAXCONNECTS, max_connections);
    multi_ = curl_multi_init();
    if (!multi_) {
        curl_easy_cleanup(curl_);
        throw std::runtime_error("Cannot initialise the HTTP client");
    }
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, max_connections);
    if (share_)
        curl_easy_setopt(curl_, CURLOPT_SHARE, share_->handle());
}

void HttpClient::set_options(NetworkOptions options)
{
    // A setting of the last owner (a CA file, a proxy) must not outlive it:
    // get() sets only what its options name.
    curl_easy_reset(curl_);
    curl_easy_setopt(curl_, CURLOPT_MAXCONNECTS, max_connections_);
    if (share_)
        curl_easy_setopt(curl_, CURLOPT_SHARE, share_->handle());
    options_ = std::move(options);
}

HttpClient::~HttpClient()
{
    curl_multi_cleanup(multi_);
    curl_easy_cleanup(curl_);
}

namespace {

// curl_easy_perform with a bounded wait: libcurl's own loop calls the
// progress callback only once a second while no data arrives, too rarely for
// a stop to be seen promptly. The connections stay in `multi` for the next
// request.
CURLcode perform(CURLM* multi, CURL* curl, std::chrono::milliseconds interval)
{
    if (curl_multi_add_handle(multi, curl) != CURLM_OK)
        return CURLE_FAILED_INIT;
    CURLcode result = CURLE_OK;
    for (;;) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi, &running);
        if (mc == CURLM_OK && running)
            mc = curl_multi_poll(multi, nullptr, 0, static_cast<int>(interval.count()), nullptr);
        if (mc != CURLM_OK) {
            result = mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
            break;
        }
        if (!running) {
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left))
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == curl)
                    result = msg->data.result;
            break;
        }
    }
    curl_multi_remove_handle(multi, curl);
    return result;
}

} // namespace

HttpClient::Head HttpClient::get(const std::string& url, const std::vector<std::string>& headers,
                                 const HeadHandler& on_head, const BodyHandler& on_body, const Gate& gate)
{
    // A proxy text that cannot be used fails the request before anything is
    // set on the handle: going direct instead would bypass what the user set.
    const std::string proxy = curl_proxy(options_.proxy);

    reusable_ = false;
    last_url_ = url;
    Transfer t;
    t.curl = curl_;
    t.on_head = &on_head;
    t.on_body = &on_body;
    t.gate = &gate;
    t.options = &options_;
    t.read_timeout = options_.read_timeout;

    CurlSlist list;
    for (const auto& h : merge_header_lines(headers, extra_lines_for(url, options_)))
        list.append(h);

    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* c = curl_;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.list);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, options_.max_redirects);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Transfer::header_cb);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::write_cb);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Transfer::xferinfo_cb);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    // libcurl's receive buffer, one per handle and so per segment worker: larger
    // ones bought no speed on loopback and cost 16 workers several MiB of RSS.
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 64L * 1024L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    if (!options_.ca_file.empty())
        curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_file.c_str());
    // An empty proxy leaves libcurl to the environment's *_proxy variables. A
    // proxy of ours carries every request, whatever the environment's no_proxy says.
    curl_easy_setopt(c, CURLOPT_PROXY, proxy.empty() ? nullptr : proxy.c_str());
    curl_easy_setopt(c, CURLOPT_NOPROXY, proxy.empty() ? nullptr : "");
    if (!options_.ca_file.empty())
        curl_easy_setopt(c, CURLOPT_PROXY_CAINFO, options_.ca_file.c_str());
    if (options_.insecure) {
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
        curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
    }
    if (options_.trace) {
        curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, &Transfer::debug_cb);
        curl_easy_setopt(c, CURLOPT_DEBUGDATA, &t);
        curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
    }

    const CURLcode rc = perform(multi_, c, GATE_INTERVAL);
    // Leave no pointer to this frame's objects in the reused handle.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
    if (options_.trace) {
        curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);
        curl_easy_setopt(c, CURLOPT_DEBUGDATA, nullptr);
    }
    {
        char* eff = nullptr;
        if (curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff)
            last_url_ = eff;
    }
    // An answer cut short (by a handler, an error or a time-out) leaves its
    // connection closed; only one read to its end leaves it for the next request.
    reusable_ = rc == CURLE_OK && !t.error && !t.stopped_by_head;

    if (t.error)
        std::rethrow_exception(t.error);
    if (rc != CURLE_OK && !(t.stopped_by_head && rc == CURLE_WRITE_ERROR)) {
        if (t.timed_out) {
            const auto secs = std::chrono::duration<double>(options_.read_timeout).count();
            char msg[128];
            std::snprintf(msg, sizeof msg, "Read timed out: no data received for %g seconds", secs);
            throw DownloadError(ErrorKind::Network, msg);
        }
        // libcurl refuses a header line over its limit (100 KB) with nothing
        // but "Out of memory", which would send the user looking in the wrong place.
        if (rc == CURLE_OUT_OF_MEMORY && !t.head_delivered && !errbuf[0])
            throw DownloadError(ErrorKind::Protocol, "The server's answer cannot be read: a header line is longer than 100 KB");
        std::string msg = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r'))
            msg.pop_back();
        if (!proxy.empty()) {
            // Some of libcurl's texts quote the proxy URL whole.
            msg = redact_proxy_password(std::move(msg), proxy);
            long connect_code = 0;
            curl_easy_getinfo(c, CURLINFO_HTTP_CONNECTCODE, &connect_code);
            if (rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_COULDNT_CONNECT || rc == CURLE_PROXY ||
                connect_code >= 300)
                throw DownloadError(ErrorKind::Network, "Proxy setting (" + proxy_display(proxy) + "): " + msg);
        }
        throw DownloadError(ErrorKind::Network, msg);
    }
    if (!t.head_delivered) {
        // An answer without body (or a 3xx libcurl did not follow): the head
        // was complete when the transfer ended.
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        t.head.status = status;
        t.deliver_head();
        if (t.error)
            std::rethrow_exception(t.error);
    }
    return t.head;
}

std::string http_status_message(long status, const std::string& reason)
{
    std::string msg = "HTTP error " + std::to_string(status);
    if (!reason.empty())
        msg += " (" + reason + ")";
    return msg;
}

void http_global_init()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

} // namespace zavri
