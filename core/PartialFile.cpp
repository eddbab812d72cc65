/*
 * Holds one file on disk open for positioned reads and writes, with an exclusive lock where the
 * file system offers one. PartialFile::open opens the name without following a link, checks on the
 * opened handle that it is a regular file, then locks it. The lock lives as long as that handle
 * and goes with close or the destructor. Reads and writes carry their own offset, so callers share
 * no file position. Windows handles and POSIX descriptors get separate bodies for the same
 * methods, and failures that throw leave as DownloadError.
 */
#include "core/PartialFile.h"

#include "core/DownloadError.h"
#include "core/utf8_path.h"

#include <cerrno>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace zavri {

namespace {

// Takes an errno value on both platforms, so the Windows code passes errno constants too. The
// system_error is built only for its text, which joins the path and the system's message.
[[noreturn]] void throw_disk(int error, const fs::path& path)
{
    throw DownloadError(local_failure_kind(error),
                        std::system_error(error, std::generic_category(), path_utf8(path)).what());
}

} // namespace

std::string partial_in_use_message(const fs::path& path)
{
    return "The partial file " + path_utf8(path) +
           " is in use by another running download (of this or another ZAVRI process); it was left as it is";
}

std::string not_a_regular_file_message(const fs::path& path)
{
    return "Refusing to use " + path_utf8(path) +
           ": it is a symbolic link or another kind of file than a regular one; it was left as it is";
}

#ifndef _WIN32
// The caller owns the returned descriptor. -1 comes back only for a missing file with missing_ok
// set; every other failure throws.
int open_regular_fd(const fs::path& path, int flags, bool missing_ok)
{
    // O_NOFOLLOW: a link at the name fails (ELOOP) instead of being followed.
    // O_NONBLOCK: a FIFO planted at the name cannot hang the open.
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == ENOENT && missing_ok)
            return -1;
        // These errors tell of the kind of file at the name (a link, a FIFO or socket, a
        // directory), not of the disk, so they get their own message.
        if (errno == ELOOP || errno == ENXIO || errno == EISDIR)
            throw DownloadError(ErrorKind::LocalFile, not_a_regular_file_message(path));
        throw_disk(errno, path);
    }
    // Some other kinds open without an error, a device for instance. Asking the descriptor instead
    // of the name judges the very file that was opened, even if the name has changed since.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw DownloadError(ErrorKind::LocalFile, not_a_regular_file_message(path));
    }
    return fd;
}
#endif

bool PartialFile::regular_file_at(const fs::path& path)
{
    std::error_code ec;
    // symlink_status looks at a link itself, so a link to a regular file gives false; so does a
    // missing file or a failed query.
    return fs::is_regular_file(fs::symlink_status(path, ec));
}

void PartialFile::refuse_non_regular(const fs::path& path)
{
    std::error_code ec;
    const auto st = fs::symlink_status(path, ec);
    // A missing file passes, and so does one whose status cannot be read: only a type known to be
    // wrong is refused here.
    if (ec || st.type() == fs::file_type::not_found || st.type() == fs::file_type::regular)
        return;
    throw DownloadError(ErrorKind::LocalFile, not_a_regular_file_message(path));
}

#ifdef _WIN32

namespace {

// Windows' byte-range locks are mandatory: the lock takes one byte far past
// any file's end, so that readers (a checksum, say) are never refused.
constexpr DWORD LOCK_AT_HIGH = 0x7FFFFFFF;
// Together the halves give offset 0x7FFFFFFFFFFFFFFE, which is 2^63 - 2: the one locked byte ends
// just within the signed 64-bit range.
constexpr DWORD LOCK_AT_LOW = 0xFFFFFFFE;

// Does not wait for a holder. On false the reason is in GetLastError, to be read before any other
// system call.
bool lock_byte(HANDLE h)
{
    OVERLAPPED at{};
    at.Offset = LOCK_AT_LOW;
    at.OffsetHigh = LOCK_AT_HIGH;
    return LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
}

bool same_file(HANDLE a, HANDLE b)
{
    BY_HANDLE_FILE_INFORMATION x{}, y{};
    // Volume serial and file index identify a file while both handles are open. A failed query
    // counts as a different file.
    return GetFileInformationByHandle(a, &x) && GetFileInformationByHandle(b, &y) &&
           x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
           x.nFileIndexLow == y.nFileIndexLow;
}

HANDLE open_for_query(const fs::path& path)
{
    // Write sharing must be granted, as the holder has the file open for writing and this open
    // would otherwise be refused. OPEN_EXISTING keeps a mere question from creating the file.
    return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

} // namespace

void sync_directory(const fs::path&)
{
    // NTFS journals a rename with the rename itself.
}

// Finds out by taking the lock and giving it back at once. A lock failure other than a violation
// counts as not held.
bool PartialFile::in_use(const fs::path& path)
{
    HANDLE h = open_for_query(path);
    if (h == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_SHARING_VIOLATION;
    bool held = false;
    if (!lock_byte(h)) {
        held = GetLastError() == ERROR_LOCK_VIOLATION;
    } else {
        // The unlock must name exactly the range that lock_byte took.
        OVERLAPPED at{};
        at.Offset = LOCK_AT_LOW;
        at.OffsetHigh = LOCK_AT_HIGH;
        UnlockFileEx(h, 0, 1, 0, &at);
    }
    CloseHandle(h);
    return held;
}

std::unique_ptr<PartialFile> PartialFile::open(const fs::path& path)
{
    std::unique_ptr<PartialFile> f(new PartialFile(path));
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself instead of its target;
    // it is then refused below.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        throw_disk(EACCES, path);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info) || GetFileType(h) != FILE_TYPE_DISK ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
        CloseHandle(h);
        throw DownloadError(ErrorKind::LocalFile, not_a_regular_file_message(path));
    }
    if (!lock_byte(h)) {
        const DWORD err = GetLastError();
        if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) {
            CloseHandle(h);
            throw DownloadError(ErrorKind::LocalFile, partial_in_use_message(path));
        }
        // A file system without locks: used unlocked.
    }
    // Stored only after the checks; until then each failing branch closes h itself.
    f->handle_ = h;
    return f;
}

void PartialFile::sync()
{
    if (!FlushFileBuffers(static_cast<HANDLE>(handle_)))
        fail(EIO);
}

// False once the name is gone or leads to another file, which can happen because open lets others
// rename or delete the file.
bool PartialFile::still_at_path() const
{
    HANDLE h = open_for_query(path_);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    const bool same = same_file(h, static_cast<HANDLE>(handle_));
    CloseHandle(h);
    return same;
}

PartialFile::~PartialFile()
{
    if (handle_)
        CloseHandle(static_cast<HANDLE>(handle_));
}

void PartialFile::fail(int error) const
{
    throw_disk(error, path_);
}

void PartialFile::write_at(const char* data, std::size_t size, std::int64_t offset)
{
    while (size > 0) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        // WriteFile counts in a DWORD, so one call gets at most 1 GiB: 2.5 GiB goes out as 1, 1
        // and 0.5. An offset of 5 GiB splits into high 1 and low 0x40000000.
        const DWORD n = static_cast<DWORD>(size < (1u << 30) ? size : (1u << 30));
        DWORD written = 0;
        if (!WriteFile(static_cast<HANDLE>(handle_), data, n, &written, &at) || written == 0)
            fail(ENOSPC);
        data += written;
        size -= written;
        offset += written;
    }
}

std::size_t PartialFile::read_at(char* data, std::size_t size, std::int64_t offset) const
{
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    // At or past the end of the file ReadFile returns false for a positioned read, which becomes 0
    // bytes here.
    if (!ReadFile(static_cast<HANDLE>(handle_), data, static_cast<DWORD>(size), &got, &at))
        return 0;
    return got;
}

std::int64_t PartialFile::size() const
{
    LARGE_INTEGER n{};
    if (!GetFileSizeEx(static_cast<HANDLE>(handle_), &n))
        fail(EIO);
    return n.QuadPart;
}

void PartialFile::resize(std::int64_t size)
{
    FILE_END_OF_FILE_INFO info{};
    info.EndOfFile.QuadPart = size;
    if (!SetFileInformationByHandle(static_cast<HANDLE>(handle_), FileEndOfFileInfo, &info, sizeof info))
        fail(EIO);
}

void PartialFile::close()
{
    if (handle_)
        CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
}

#else

namespace {

// An open-file-description lock over the whole file: it belongs to this open
// file, not to the process, so two engines of one process exclude each other
// as engines of two processes do, and it goes when the file is closed (or the
// process dies).
struct flock whole_file(short type)
{
    // Zeroing also sets l_pid to 0, which the open-file-description lock commands require.
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    // Length 0 means up to the end of the file, however far it grows.
    fl.l_len = 0;
    return fl;
}

} // namespace

void sync_directory(const fs::path& dir)
{
    // The parent path of a bare file name is empty and stands for the current directory. The sync
    // is best effort: failures are not reported.
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

bool PartialFile::in_use(const fs::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    bool held = false;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        struct flock fl = whole_file(F_WRLCK);
        // F_OFD_GETLK takes no lock; it overwrites fl with a conflicting lock, or sets l_type to
        // F_UNLCK if there is none. Closing this descriptor leaves the holder's lock alone, which
        // classic per-process locks would not ensure.
        held = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    }
    ::close(fd);
    return held;
}

std::unique_ptr<PartialFile> PartialFile::open(const fs::path& path)
{
    std::unique_ptr<PartialFile> f(new PartialFile(path));
    int fd = open_regular_fd(path, O_RDWR | O_CREAT);
    f->fd_ = fd; // closed by the destructor on every path below
    struct flock fl = whole_file(F_WRLCK);
    int rc;
    do {
        rc = ::fcntl(fd, F_OFD_SETLK, &fl);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        if (errno == EAGAIN || errno == EACCES)
            throw DownloadError(ErrorKind::LocalFile, partial_in_use_message(path));
        // ENOLCK, EINVAL: a file system without locks; used unlocked.
    }
    // O_NONBLOCK was needed only for the open itself.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return f;
}

void PartialFile::sync()
{
    // fdatasync also writes the metadata needed to read the data back, such as a changed size.
    while (::fdatasync(fd_) != 0) {
        if (errno != EINTR)
            fail(errno);
    }
}

bool PartialFile::still_at_path() const
{
    struct stat held {}, named {};
    // lstat does not follow links, so a link at the name pointing to the held file counts as a
    // different file.
    return ::fstat(fd_, &held) == 0 && ::lstat(path_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

PartialFile::~PartialFile()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void PartialFile::fail(int error) const
{
    throw_disk(error, path_);
}

void PartialFile::write_at(const char* data, std::size_t size, std::int64_t offset)
{
    // Handed to the kernel in pieces: large buffered writes make large-folio
    // file systems ask for high-order pages, which costs several times more
    // per byte on some kernels than 128 KiB pieces do.
    constexpr std::size_t piece = std::size_t{128} * 1024;
    // Writers take turns, and the mutex also guards not_yet_written_out_. If fail throws,
    // unwinding releases it.
    std::unique_lock<std::mutex> turn(write_mutex_);
    not_yet_written_out_ += static_cast<std::int64_t>(size);
    while (size > 0) {
        const std::size_t n = size < piece ? size : piece;
        const ssize_t w = ::pwrite(fd_, data, n, static_cast<off_t>(offset));
        if (w < 0) {
            if (errno == EINTR)
                continue;
            fail(errno);
        }
        // Without this a write that makes no progress would loop forever.
        if (w == 0)
            fail(ENOSPC);
        data += w;
        size -= static_cast<std::size_t>(w);
        offset += w;
    }
#ifdef __linux__
    constexpr std::int64_t writeout_every = std::int64_t{8} << 20;
    // With 1 MiB blocks the eighth call reaches 8 MiB and starts the writeback. The count is reset
    // under the lock, so one thread does it per round, and the unlock spares other writers the
    // wait.
    if (not_yet_written_out_ >= writeout_every) {
        not_yet_written_out_ = 0;
        turn.unlock();
        // Only starts the writeback of what is dirty, waiting for nothing;
        // durability still comes from sync(). A failure here is seen there.
        ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
#endif
}

std::size_t PartialFile::read_at(char* data, std::size_t size, std::int64_t offset) const
{
    // May return fewer bytes than asked, and 0 at the end of the file. Takes no lock, so it can
    // run beside write_at.
    for (;;) {
        const ssize_t r = ::pread(fd_, data, size, static_cast<off_t>(offset));
        if (r >= 0)
            return static_cast<std::size_t>(r);
        if (errno != EINTR)
            fail(errno);
    }
}

std::int64_t PartialFile::size() const
{
    struct stat st {};
    if (::fstat(fd_, &st) != 0)
        fail(errno);
    return static_cast<std::int64_t>(st.st_size);
}

void PartialFile::resize(std::int64_t size)
{
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0)
        fail(errno);
}

void PartialFile::close()
{
    if (fd_ < 0)
        return;
    const int fd = fd_;
    // Cleared before closing: if fail throws below, the destructor must not close the number
    // again, as it may by then belong to another file. For the same reason EINTR is not retried,
    // since Linux has already released the descriptor.
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR)
        fail(errno);
}

#endif

} // namespace zavri
