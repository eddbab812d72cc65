#pragma once
// One running window per data directory, held through a lock file in it. Owned
// by the GUI thread for the life of the process.

#include <QString>

#include <filesystem>
#include <memory>

class QLockFile;

namespace zavri {

class InstanceGuard {
public:
    // Tries once to take the lock; a lock left by a process that no longer runs
    // is taken over.
    explicit InstanceGuard(const std::filesystem::path& lock_path);
    ~InstanceGuard();
    InstanceGuard(const InstanceGuard&) = delete;
    InstanceGuard& operator=(const InstanceGuard&) = delete;

    bool acquired() const { return acquired_; }
    // Why the lock was not taken, for the user; empty when acquired.
    QString error() const { return error_; }
    // Gives the lock up now (the process may end without destructors).
    void release();

private:
    std::unique_ptr<QLockFile> lock_;
    bool acquired_ = false;
    QString error_;
};

} // namespace zavri
