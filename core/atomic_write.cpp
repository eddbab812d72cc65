/*
 * Replaces a file's contents through a temporary neighbour. write_file_atomically clears the
 * temporary name, write_synced creates that file anew, fills it and forces it to disk, and the
 * rename then puts it over the target. The sync has to come before the rename, or a power loss
 * could leave the target's name on a partial text. Failures come back as errno numbers, and
 * write_file_atomically turns them into exceptions once it has removed the temporary file.
 */
#include "core/atomic_write.h"

#include "core/PartialFile.h"
#include "core/utf8_path.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace zavri {

namespace {

// The whole text in a new file at temp, on disk before this returns; errno-style
// code, 0 when done.
int write_synced(const fs::path& temp, std::string_view text, int mode)
{
#ifdef _WIN32
    (void)mode;
    std::FILE* f = _wfopen(temp.c_str(), L"wbx"); // x: never an existing file
    if (!f)
        return errno;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size() && std::fflush(f) == 0 &&
                    _commit(_fileno(f)) == 0;
    const bool closed = std::fclose(f) == 0;
    // EIO stands in when a failed call left errno at 0, since a returned 0 would read as success.
    return ok && closed ? 0 : (errno ? errno : EIO);
#else
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return errno;
    int error = 0;
    std::size_t done = 0;
    // write may take only part of the text: 4096 of 10000 bytes leaves 5904 for the next turn.
    // After EINTR neither done nor error changes, so the same piece is tried again.
    while (done < text.size() && error == 0) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno != EINTR)
            error = errno;
        else if (n == 0)
            error = ENOSPC;
        else if (n > 0)
            done += static_cast<std::size_t>(n);
    }
    if (error == 0 && ::fsync(fd) != 0)
        error = errno;
    if (::close(fd) != 0 && error == 0)
        error = errno;
    return error;
#endif
}

} // namespace

void write_file_atomically(const fs::path& path, std::string_view text, const AtomicWrite& how)
{
    fs::path temp = path;
    temp += how.temp_suffix;
    std::error_code ec;
    fs::remove(temp, ec); // a left-over of an interrupted write, or a planted link: never followed
    if (const int error = write_synced(temp, text, how.mode); error != 0) {
        fs::remove(temp, ec);
        throw std::system_error(error, std::generic_category(), path_utf8(temp));
    }
    fs::rename(temp, path, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw std::system_error(ec, path_utf8(path));
    }
    if (how.sync_folder)
        sync_directory(path.parent_path());
}

} // namespace zavri
