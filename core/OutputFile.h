#pragma once
// A file opened for writing whole blocks, unbuffered, closed on destruction.
// Owned by one thread. Failures throw std::system_error naming the path.

#include <cstddef>
#include <cstdio>
#include <filesystem>

namespace zavri {

class OutputFile {
public:
    enum class Mode { Truncate, Append };
    OutputFile(const std::filesystem::path& path, Mode mode);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Throws, never crashes, once the file is closed.
    void write(const char* data, std::size_t size);
    // Appends all of `source` in steps of at most `step` bytes, calling
    // before_step() ahead of each; copies in the kernel where it can.
    template <class F>
    void append_file(const std::filesystem::path& source, std::size_t step, F&& before_step);
    void close();

private:
    void copy_step_fallback(std::FILE* in, std::size_t step, bool& done);
    bool copy_step_kernel(std::FILE* in, std::size_t step, bool& done);
    std::filesystem::path path_;
    std::FILE* file_ = nullptr;
    bool kernel_copy_ = true;
};

} // namespace zavri

#include "core/OutputFile.inl"
