#include "core/FileLock.h"

#include <cerrno>
#include <system_error>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace zavri {

#ifdef _WIN32

FileLock::FileLock(std::filesystem::path path) : path_(std::move(path))
{
    // No FILE_SHARE_DELETE: while anyone has the file open it cannot be
    // deleted, so a holder's clean-up never removes a file another process is
    // about to lock.
    HANDLE h = CreateFileW(path_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), path_.string());
    OVERLAPPED ov{};
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
        const DWORD err = GetLastError();
        CloseHandle(h);
        if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING)
            return;
        throw std::system_error(static_cast<int>(err), std::system_category(), path_.string());
    }
    handle_ = h;
    acquired_ = true;
}

void FileLock::release()
{
    if (!acquired_)
        return;
    acquired_ = false;
    CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
    DeleteFileW(path_.c_str()); // fails while another process has it open; fine
}

#else

FileLock::FileLock(std::filesystem::path path) : path_(std::move(path))
{
    // The holder removes the file on release, so a lock taken on a file that
    // has meanwhile been unlinked (or replaced by a new one) protects nothing:
    // after locking, the path must still name the locked file, else try again.
    for (;;) {
        int fd;
        do {
            fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0)
            throw std::system_error(errno, std::generic_category(), path_.string());
        int rc;
        do {
            rc = ::flock(fd, LOCK_EX | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            const int err = errno;
            ::close(fd);
            if (err == EWOULDBLOCK)
                return;
            if (err == ENOLCK || err == EOPNOTSUPP) {
                // A file system without locks: downloads still work there, only
                // without the guard against a second engine.
                fd_ = -1;
                acquired_ = true;
                unlocked_ = true;
                return;
            }
            throw std::system_error(err, std::generic_category(), path_.string());
        }
        struct stat held {}, named {};
        if (::fstat(fd, &held) == 0 && ::stat(path_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            fd_ = fd;
            acquired_ = true;
            return;
        }
        ::close(fd);
    }
}

void FileLock::release()
{
    if (!acquired_)
        return;
    acquired_ = false;
    if (unlocked_)
        return; // the file may be another process's lock; leave it
    // Unlink while still holding the lock, then let go (see the constructor).
    ::unlink(path_.c_str());
    ::close(fd_);
    fd_ = -1;
}

#endif

FileLock::~FileLock()
{
    release();
}

} // namespace zavri
