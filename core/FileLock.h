#pragma once
// An exclusive advisory lock on a small lock file, taken without waiting and
// held until release() or destruction; the system drops it when the process
// dies. Owned by one thread at a time. Two FileLock objects on the same path
// exclude each other within a process as well as across processes.

#include <filesystem>

namespace zavri {

class FileLock {
public:
    // Creates the lock file if needed and tries once to lock it. Throws
    // std::system_error with the system's message when the file cannot be
    // created or opened; a lock held by someone else is no error (acquired()
    // is then false). On a file system that has no locks at all, acquired()
    // is true and nothing is excluded.
    explicit FileLock(std::filesystem::path path);
    // Releases as release() does.
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    bool acquired() const { return acquired_; }
    const std::filesystem::path& path() const { return path_; }
    // Removes the lock file (ignoring errors) and gives the lock up. Safe to
    // call more than once.
    void release();

private:
    std::filesystem::path path_;
    bool acquired_ = false;
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
    bool unlocked_ = false; // the file system refused locking altogether
#endif
};

} // namespace zavri
