/*
 * Computes test content as a function of seed and offset: fill() takes 8-byte words from word_at()
 * and cuts them to the requested range, and bytes() and sha256() are built on it.
 */
#include "support/GeneratedContent.h"

#include "support/Sha256.h"

#include <algorithm>
#include <vector>

namespace zavri::test {

namespace {

// splitmix64: every 8-byte word depends only on the seed and its index, which
// makes any range cheap to produce on its own.
std::uint64_t word_at(std::uint64_t seed, std::uint64_t index) {
    std::uint64_t z = seed * 0xD1B54A32D192ED03ULL + index * 0x9E3779B97F4A7C15ULL + 0x632BE59BD9B4E019ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

} // namespace

void GeneratedContent::fill(std::uint64_t seed, std::int64_t offset, char* out, std::size_t size) {
    auto pos = static_cast<std::uint64_t>(offset);
    std::size_t done = 0;
    while (done < size) {
        // The first word may be entered midway: offset 13 with size 5 takes bytes 5 to 7 of word
        // 1, then bytes 0 and 1 of word 2. Shifting out the low byte first gives the same content
        // on any byte order.
        const std::uint64_t word = word_at(seed, pos / 8);
        for (unsigned b = static_cast<unsigned>(pos % 8); b < 8 && done < size; ++b, ++pos, ++done)
            out[done] = static_cast<char>((word >> (8 * b)) & 0xFF);
    }
}

std::string GeneratedContent::bytes(std::uint64_t seed, std::int64_t offset, std::size_t size) {
    std::string out(size, '\0');
    fill(seed, offset, out.data(), size);
    return out;
}

std::string GeneratedContent::sha256(std::uint64_t seed, std::int64_t size) {
    Sha256 hash;
    std::vector<char> block(1 << 20);
    // Hashes in blocks of at most 1 MiB, so memory use does not grow with size: 2.5 MiB takes two
    // full blocks and one of 524288 bytes.
    for (std::int64_t offset = 0; offset < size;) {
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(size - offset, static_cast<std::int64_t>(block.size())));
        fill(seed, offset, block.data(), n);
        hash.update(block.data(), n);
        offset += static_cast<std::int64_t>(n);
    }
    return hash.hex_digest();
}

} // namespace zavri::test
