#pragma once
// The live progress line zavri-get redraws on a terminal. Pure functions; any
// thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zavri::cli {

struct TransferProgress {
    int number = 0;          // the download's place in the input, from 1
    std::int64_t done = 0;   // bytes on hand
    std::int64_t total = 0;  // 0: unknown
    double speed = 0;        // bytes per second
    double eta = 0;          // seconds
};

// One download: "12.0 MB / 45.0 MB   26.7%  3.1 MB/s  00:10", or
// "12.0 MB  3.1 MB/s" while the size is unknown.
std::string single_progress_line(const TransferProgress& p);

// Several downloads: each running one as "[n] 26.7% 3.1 MB/s" (or "[n] 12.0 MB
// 3.1 MB/s"), then "(finished of total done)", cut to fit width columns.
std::string queue_progress_line(const std::vector<TransferProgress>& running, int finished, int total,
                                std::size_t width);

} // namespace zavri::cli
