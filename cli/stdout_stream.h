#pragma once
// "-o -": one download's body written to standard output as it arrives, in
// order, over one connection, and nothing of it on disk. A request that
// fails after some bytes went out continues with a Range request from the
// next byte when the server's answer had a strong validator (a strong ETag
// or a Last-Modified date) to hold the next answer to; otherwise only a
// failure before the first byte is tried again. Memory: libcurl's receive
// buffer (64 KiB) and nothing more, since every piece goes out before the
// next is read. Runs on the calling thread; any thread.

#include "cli/DownloadQueue.h"
#include "core/RetryPolicy.h"

#include <cstdint>
#include <cstdio>
#include <functional>

namespace zavri::cli {

class Reporter;

struct StreamSettings {
    RetryPolicy retry = RetryPolicy{.retries = 0};
    std::int64_t max_bytes_per_sec = 0;
    bool verbose = false;
    // How many interrupts arrived; the stream stops once it is above 0.
    std::function<int()> interrupts = [] { return 0; };
};

// Fetches item.url into out and returns the exit status: 0 when the whole
// body went out, 23 when out cannot be written (a closed pipe), 130 after an
// interrupt, else the status for the failure's kind.
int stream_to_output(const QueueItem& item, const StreamSettings& settings, Reporter& reporter,
                     std::FILE* out = stdout);

} // namespace zavri::cli
