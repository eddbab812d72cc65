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

[[noreturn]] void throw_disk(int error, const fs::path& path)
{
    throw DownloadError(ErrorKind::Disk, std::system_error(error, std::generic_category(), path_utf8(path)).what());
}

} // namespace

std::string not_a_regular_file_message(const fs::path& path)
{
    return "Refusing to use " + path_utf8(path) +
           ": it is a symbolic link or another kind of file than a regular one; it was left as it is";
}

#ifndef _WIN32
int open_regular_fd(const fs::path& path, int flags, bool missing_ok)
{
    // O_NOFOLLOW: a link at the name fails (ELOOP) instead of being followed.
    // O_NONBLOCK: a FIFO planted at the name cannot hang the open.
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == ENOENT && missing_ok)
            return -1;
        if (errno == ELOOP || errno == ENXIO || errno == EISDIR)
            throw DownloadError(ErrorKind::LocalFile, not_a_regular_file_message(path));
        throw_disk(errno, path);
    }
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
    return fs::is_regular_file(fs::symlink_status(path, ec));
}

void PartialFile::refuse_non_regular(const fs::path& path)
{
    std::error_code ec;
    const auto st = fs::symlink_status(path, ec);
    if (ec || st.type() == fs::file_type::not_found || st.type() == fs::file_type::regular)
        return;
    throw DownloadError(ErrorKind::LocalFile, not_a_regular_file_message(path));
}

#ifdef _WIN32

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
    f->handle_ = h;
    return f;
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

std::unique_ptr<PartialFile> PartialFile::open(const fs::path& path)
{
    std::unique_ptr<PartialFile> f(new PartialFile(path));
    int fd = open_regular_fd(path, O_RDWR | O_CREAT);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    f->fd_ = fd;
    return f;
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
    std::lock_guard<std::mutex> turn(write_mutex_);
    while (size > 0) {
        const std::size_t n = size < piece ? size : piece;
        const ssize_t w = ::pwrite(fd_, data, n, static_cast<off_t>(offset));
        if (w < 0) {
            if (errno == EINTR)
                continue;
            fail(errno);
        }
        if (w == 0)
            fail(ENOSPC);
        data += w;
        size -= static_cast<std::size_t>(w);
        offset += w;
    }
}

std::size_t PartialFile::read_at(char* data, std::size_t size, std::int64_t offset) const
{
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
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR)
        fail(errno);
}

#endif

} // namespace zavri
