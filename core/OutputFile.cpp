#include "core/OutputFile.h"

#include "core/config.h"

#include <cerrno>
#include <system_error>
#include <vector>

#ifdef __linux__
#include <unistd.h>
#endif

namespace zavri {

OutputFile::OutputFile(const std::filesystem::path& path, Mode mode) : path_(path)
{
#ifdef _WIN32
    file_ = _wfopen(path.c_str(), mode == Mode::Append ? L"ab" : L"wb");
#else
    file_ = std::fopen(path.c_str(), mode == Mode::Append ? "ab" : "wb");
#endif
    if (!file_)
        throw std::system_error(errno, std::generic_category(), path.string());
    // Blocks arrive whole (up to 1 MiB); stdio's buffer would only add a copy.
    std::setvbuf(file_, nullptr, _IONBF, 0);
}

OutputFile::~OutputFile()
{
    if (file_)
        std::fclose(file_);
}

namespace {
// A block goes to the kernel in pieces of this size. Buffered writes of 1 MiB
// make large-folio file systems (ext4 on current kernels) ask for high-order
// pages, which can cost several times more than small ones (measured: about
// 4x per byte in a virtual machine that hands free memory back to its host);
// 128 KiB pieces keep the page cache on cheap pages and the syscalls few.
constexpr std::size_t WRITE_PIECE = std::size_t{128} * 1024;
} // namespace

void OutputFile::write(const char* data, std::size_t size)
{
    if (!file_ && size > 0)
        throw std::system_error(EBADF, std::generic_category(), path_.string());
    while (size > 0) {
        const std::size_t n = size < WRITE_PIECE ? size : WRITE_PIECE;
        if (std::fwrite(data, 1, n, file_) != n)
            throw std::system_error(errno ? errno : EIO, std::generic_category(), path_.string());
        data += n;
        size -= n;
    }
}

void OutputFile::close()
{
    if (!file_)
        return;
    std::FILE* f = file_;
    file_ = nullptr;
    if (std::fclose(f) != 0)
        throw std::system_error(errno ? errno : EIO, std::generic_category(), path_.string());
}

bool OutputFile::copy_step_kernel(std::FILE* in, std::size_t step, bool& done)
{
#ifdef __linux__
    const int in_fd = fileno(in);
    const int out_fd = fileno(file_);
    std::size_t left = step;
    while (left > 0) {
        const ssize_t n = ::copy_file_range(in_fd, nullptr, out_fd, nullptr, left, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (left == step && (errno == EXDEV || errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS)) {
                kernel_copy_ = false; // this pair of files cannot; stay with read/write
                return false;
            }
            throw std::system_error(errno, std::generic_category(), path_.string());
        }
        if (n == 0) {
            done = true;
            return true;
        }
        left -= static_cast<std::size_t>(n);
    }
    return true;
#else
    (void)in;
    (void)step;
    (void)done;
    kernel_copy_ = false;
    return false;
#endif
}

void OutputFile::copy_step_fallback(std::FILE* in, std::size_t step, bool& done)
{
    thread_local std::vector<char> buffer;
    if (buffer.size() < step)
        buffer.resize(step);
    const std::size_t n = std::fread(buffer.data(), 1, step, in);
    if (n < step) {
        if (std::ferror(in))
            throw std::system_error(errno ? errno : EIO, std::generic_category(), "read");
        done = true;
    }
    write(buffer.data(), n);
}

} // namespace zavri
