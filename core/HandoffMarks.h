#pragma once
// A set of download ids kept across restarts in one small file beside the
// history: ids only (which downloads came from a browser, nothing of its
// request; which destinations the user typed).
// Any thread: a mutex guards the set and the writes of the file.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>

namespace zavri {

class HandoffMarks {
public:
    // Reads the file; a missing or unreadable one holds no ids.
    explicit HandoffMarks(std::filesystem::path file);

    // Each change rewrites the file (beside it, then renamed over it). A write
    // that fails is ignored: a lost mark only loses a hint in a message.
    void add(std::int64_t id);
    void erase(std::int64_t id);
    bool contains(std::int64_t id) const;

private:
    void _save() const;

    const std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::set<std::int64_t> ids_;
};

} // namespace zavri
