#pragma once
// Deterministic pseudo-random content addressed by offset, so that a test
// server can serve gigabytes without holding them and a test can recompute any
// byte it expects. Stateless; safe on any thread.

#include <cstddef>
#include <cstdint>
#include <string>

namespace zavri::test {

class GeneratedContent {
public:
    // Writes the bytes [offset, offset + size) of the content for seed into out.
    static void fill(std::uint64_t seed, std::int64_t offset, char* out, std::size_t size);
    static std::string bytes(std::uint64_t seed, std::int64_t offset, std::size_t size);
    // Lower-case hexadecimal SHA-256 of the first size bytes.
    static std::string sha256(std::uint64_t seed, std::int64_t size);
};

} // namespace zavri::test
