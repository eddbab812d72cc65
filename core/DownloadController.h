#pragma once
// Adds, starts, pauses, resumes, stops and removes downloads by id. Commands run
// on the GUI thread; the _handlers run on the engine or worker thread that
// reported the event. maps_mutex_ guards both `engines` and `threads`; engines
// are shared so one handed out outlives its removal from the map. order_mutex_
// puts the commands and the final handlers in one order, so a command never
// lands between a final status write and the id leaving the maps.

#include "core/Database.h"
#include "core/DownloadEngine.h"
#include "core/DownloadSignals.h"
#include "core/HostConnectionLimiter.h"
#include "core/ProbeResult.h"

#include <QObject>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zavri {

class DownloadController : public QObject {
    Q_OBJECT
public:
    // db_path and engine options default to the user's data directory.
    explicit DownloadController(std::filesystem::path db_path = default_app_paths().DB_PATH,
                                EngineOptions engine_options = {}, QObject* parent = nullptr,
                                int db_busy_timeout_ms = 5000);
    // Cuts the live engines' callbacks off from this object (later events are
    // dropped); waits for handlers already running, never for an engine thread.
    ~DownloadController() override;
    DownloadController(const DownloadController&) = delete;
    DownloadController& operator=(const DownloadController&) = delete;

    std::int64_t add_download(const std::string& url, const std::string& path, std::int64_t threads,
                              const std::string& status = std::string(status_text(DownloadStatus::Queued)),
                              const std::string& scheduled_at = "");
    void start(std::int64_t id);
    void pause(std::int64_t id);
    void resume(std::int64_t id);
    void stop(std::int64_t id);
    // keep_destination: delete partial data but leave a file at the destination
    // path (the Stop command's "delete partial download data").
    void remove(std::int64_t id, bool delete_data = false, bool keep_destination = false);

    // The proxy text (as curl_proxy reads it) for engines started from now on;
    // one already running keeps its own. Empty: the environment's. GUI thread,
    // like the commands.
    void set_proxy(const std::string& proxy);
    // Caps the connections open at once per origin across every engine this
    // controller starts; shared with each through EngineOptions::host_limiter.
    // No cap until told otherwise.
    HostConnectionLimiter& host_limiter() const { return *engine_options_.host_limiter; }

    // The live engine of a download, or null.
    std::shared_ptr<DownloadEngine> engine(std::int64_t id) const;
    // A snapshot of every live engine, by id.
    std::vector<std::pair<std::int64_t, std::shared_ptr<DownloadEngine>>> live_engines() const;

    Database db;
    DownloadSignals signals;

private:
    void _probed(std::int64_t id, const ProbeResult& probe);
    void _path(std::int64_t id, const std::string& path);
    void _progress(std::int64_t id, std::int64_t downloaded, std::int64_t total, double speed, double eta);
    void _completed(std::int64_t id, const std::string& path, double seconds);
    void _failed(std::int64_t id, const std::string& message);
    void _stopped(std::int64_t id);
    void _clean(std::int64_t id);
    // Drops the id only while it still maps to this engine.
    void _forget(std::int64_t id, const DownloadEngine* which);
    EngineCallbacks _callbacks(std::int64_t id);

    // What the engine callbacks reach the controller through; the destructor
    // clears `controller` under the exclusive lock, callbacks hold it shared.
    struct Link;
    std::shared_ptr<Link> link_;
    EngineOptions engine_options_;
    std::mutex order_mutex_;
    mutable std::mutex maps_mutex_;
    std::map<std::int64_t, std::shared_ptr<DownloadEngine>> engines;
    std::map<std::int64_t, std::thread::id> threads;
};

} // namespace zavri
