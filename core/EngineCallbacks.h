#pragma once
// The functions through which a DownloadEngine reports, one per event. An empty
// function is a missing entry and its event is skipped. They run on the engine
// thread or on segment worker threads (see DownloadEngine.h), never the GUI thread.

#include "core/ErrorKind.h"
#include "core/ProbeResult.h"

#include <cstdint>
#include <functional>
#include <string>

namespace zavri {

struct EngineCallbacks {
    std::function<void(const std::string& path)> path_changed;
    std::function<void(const ProbeResult& probe)> probed;
    std::function<void(const std::string& text)> status;
    std::function<void(std::int64_t downloaded, std::int64_t total, double speed, double eta)> progress;
    std::function<void(int index, std::int64_t done, std::int64_t expected)> segment;
    std::function<void(const std::string& path, double seconds)> completed;
    std::function<void(ErrorKind kind, const std::string& message)> failed;
    std::function<void()> cancelled;
};

} // namespace zavri
