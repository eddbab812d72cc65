#pragma once
// Adds, starts, pauses, resumes, stops and removes downloads by id. Commands run
// on the GUI thread; the _handlers run on the engine or worker thread that
// reported the event. maps_mutex_ guards both `engines` and `threads`; engines
// are shared so one handed out outlives its removal from the map.

#include "core/Database.h"
#include "core/DownloadEngine.h"
#include "core/DownloadSignals.h"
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
                                EngineOptions engine_options = {}, QObject* parent = nullptr);
    ~DownloadController() override;

    std::int64_t add_download(const std::string& url, const std::string& path, std::int64_t threads,
                              const std::string& status = "Queued", const std::string& scheduled_at = "");
    void start(std::int64_t id);
    void pause(std::int64_t id);
    void resume(std::int64_t id);
    void stop(std::int64_t id);
    // keep_destination: delete partial data but leave a file at the destination
    // path (the Stop command's "delete partial download data").
    void remove(std::int64_t id, bool delete_data = false, bool keep_destination = false);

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

    EngineOptions engine_options_;
    mutable std::mutex maps_mutex_;
    std::map<std::int64_t, std::shared_ptr<DownloadEngine>> engines;
    std::map<std::int64_t, std::thread::id> threads;
};

} // namespace zavri
