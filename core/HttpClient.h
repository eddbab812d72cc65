#pragma once
// One libcurl easy handle doing streamed GETs. Owned and used by one thread at a
// time; its connection cache lives as long as the object, so consecutive
// requests to the same host reuse a kept-alive connection.

#include "core/NetworkOptions.h"
#include "core/network.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef void CURL;
typedef void CURLM;

namespace zavri {

class ConnectionShare;

class HttpClient {
public:
    struct Head {
        long status = 0;
        std::string reason;      // reason phrase of the status line, may be empty
        HeaderMap headers;       // headers of the final answer only
        std::string effective_url;
    };
    // Called once per request with the final answer's head, before any body.
    // Returning false ends the request there, counted as success.
    using HeadHandler = std::function<bool(const Head&)>;
    // Called with each piece of the body as it arrives; never before the head
    // handler has accepted the answer.
    using BodyHandler = std::function<void(const char* data, std::size_t size)>;
    // Called at least every GATE_INTERVAL while a request waits for the
    // network, whatever the network does (also while it sends nothing); no
    // longer once the announced body is all in. It may block, and the time
    // spent in it does not count as silence of the server; an exception thrown
    // from it ends the request and is rethrown by get.
    using Gate = std::function<void()>;
    static constexpr std::chrono::milliseconds GATE_INTERVAL{100};

    // max_connections bounds the kept-alive connections of this client. With a
    // share, DNS answers and TLS sessions are those of every client on the
    // same share (connections stay each client's own: libcurl does not allow
    // sharing them between threads that run transfers at once).
    explicit HttpClient(NetworkOptions options = {}, long max_connections = 4,
                        std::shared_ptr<ConnectionShare> share = nullptr);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // One GET on url with the given extra header lines ("Name: value"); redirects
    // followed, http and https only. Exceptions thrown by the handlers are
    // carried across libcurl and rethrown here; transport failures throw
    // DownloadError (Network; Protocol for a header line libcurl cannot take)
    // with libcurl's message. Statuses are not judged here.
    // An answer counts as followed only when libcurl followed it; any other
    // answer, a 3xx whose Location libcurl does not take included, is final.
    Head get(const std::string& url, const std::vector<std::string>& headers,
             const HeadHandler& on_head, const BodyHandler& on_body, const Gate& gate = {});

    const NetworkOptions& options() const { return options_; }
    // Hands the client to another download: its settings go back to libcurl's
    // defaults and these take their place; the kept-alive connection, the TLS
    // session and the DNS answers stay.
    void set_options(NetworkOptions options);
    // Whether the last request ended with its answer read to the end, so that
    // its connection is kept for the next one (unless the server closed it).
    bool reusable() const { return reusable_; }
    // The URL the last request ended at, after redirects: the origin of the
    // connection it kept.
    const std::string& last_url() const { return last_url_; }

private:
    struct Transfer;
    NetworkOptions options_;
    std::shared_ptr<ConnectionShare> share_;
    CURL* curl_ = nullptr;
    // Drives curl_ so that the gate runs on time; holds the connection cache.
    CURLM* multi_ = nullptr;
    long max_connections_ = 4;
    bool reusable_ = false;
    std::string last_url_;
};

// The request's header lines with the caller's extra lines applied: an extra
// line replaces the request's line of the same name (case-insensitive); extra
// Range and If-Range lines, and lines with CR or LF, are dropped.
std::vector<std::string> merge_header_lines(const std::vector<std::string>& request,
                                            const std::vector<std::string>& extra);

// The message for an HTTP error status, naming the status.
std::string http_status_message(long status, const std::string& reason);

// Calls curl_global_init once; every executable calls it before its first thread.
void http_global_init();

} // namespace zavri
