#pragma once
// The partial data of one download, written at offsets by several threads at
// once (write_at is safe to call concurrently for disjoint ranges; open, resize,
// sync, still_at_path and close belong to the engine thread). Opened without
// following a symbolic link and only as a regular file, so a link planted at
// the name can never make ZAVRI write elsewhere; locked for as long as it is
// open, so no second engine (of this process or another, whatever its data
// folder) ever writes or truncates it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace zavri {

class PartialFile {
public:
    // Opens `path` for reading and writing, creating it (empty) when absent,
    // and locks it. A link or any other non-regular file at the name, and a
    // file another open PartialFile holds, are refused with
    // DownloadError(LocalFile) and left as they are; other failures throw
    // DownloadError(Disk) with the system's message. On a file system without
    // locks the file is used unlocked.
    static std::unique_ptr<PartialFile> open(const std::filesystem::path& path);
    ~PartialFile();
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    void write_at(const char* data, std::size_t size, std::int64_t offset);
    // Reads up to size bytes at offset; returns how many were read.
    std::size_t read_at(char* data, std::size_t size, std::int64_t offset) const;
    std::int64_t size() const;
    void resize(std::int64_t size);
    // Puts the written bytes on disk (fdatasync); throws DownloadError(Disk).
    void sync();
    // Whether `path` still names this open file (same device and inode), not
    // another file moved or written over it meanwhile.
    bool still_at_path() const;
    void close();
    const std::filesystem::path& path() const { return path_; }

    // Throws DownloadError(LocalFile) when something other than a regular file
    // (a link, a folder, a device) stands at `path`; nothing there is fine.
    static void refuse_non_regular(const std::filesystem::path& path);
    // Whether a regular file (not a link) stands at `path`.
    static bool regular_file_at(const std::filesystem::path& path);
    // Whether the file at `path` is held open as partial data by a running
    // download (any process); false when nothing or no regular file is there.
    static bool in_use(const std::filesystem::path& path);

private:
    explicit PartialFile(std::filesystem::path path) : path_(std::move(path)) {}
    [[noreturn]] void fail(int error) const;
    std::filesystem::path path_;
    // Writes of several threads into one file contend for its inode lock,
    // where the kernel spins; taking turns here lets the waiters sleep.
    std::mutex write_mutex_;
    // Bytes written since the kernel was last asked to start writing them out
    // (guarded by write_mutex_). Started early, the writeback runs beside the
    // transfer, so that the sync before a record or the final rename finds
    // little left to wait for.
    std::int64_t not_yet_written_out_ = 0;
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

// The message for a path that is refused because it is not a regular file.
std::string not_a_regular_file_message(const std::filesystem::path& path);
// The message for a partial file that another running download holds.
std::string partial_in_use_message(const std::filesystem::path& path);

// Puts a folder's entries on disk (fsync), so that a rename or a new file in
// it survives a power loss; errors are ignored (some file systems cannot).
void sync_directory(const std::filesystem::path& dir);

#ifndef _WIN32
// The one way partial and control files are opened: never through a link
// (O_NOFOLLOW), never hanging on a planted FIFO (O_NONBLOCK), and only as a
// regular file. A link or other non-regular file throws
// DownloadError(LocalFile); other failures DownloadError(Disk). Returns -1
// only for a missing file when missing_ok.
int open_regular_fd(const std::filesystem::path& path, int flags, bool missing_ok = false);
#endif

} // namespace zavri
