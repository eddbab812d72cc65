#pragma once
// Template body of OutputFile::append_file.

#include <cerrno>
#include <memory>
#include <system_error>

namespace zavri {

template <class F>
void OutputFile::append_file(const std::filesystem::path& source, std::size_t step, F&& before_step)
{
#ifdef _WIN32
    std::FILE* in = _wfopen(source.c_str(), L"rb");
#else
    std::FILE* in = std::fopen(source.c_str(), "rb");
#endif
    if (!in)
        throw std::system_error(errno, std::generic_category(), source.string());
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> guard(in, &std::fclose);
    bool done = false;
    while (!done) {
        before_step();
        if (!(kernel_copy_ && copy_step_kernel(in, step, done)))
            copy_step_fallback(in, step, done);
    }
}

} // namespace zavri
