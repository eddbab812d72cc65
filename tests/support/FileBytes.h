#pragma once
// Whole-file reads and writes for tests that compare or plant exact bytes.
// Pure functions; any thread.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace zavri::test {

inline std::string read_bytes(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::filesystem::path& p, const std::string& bytes)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

} // namespace zavri::test
