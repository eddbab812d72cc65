#pragma once
// File digests for --checksum, checksum= lines and --checksum-file lists.
// Pure functions, except file_digest, which reads a file; any thread.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zavri::cli {

enum class DigestAlgorithm { Md5, Sha1, Sha256, Sha512 };

struct Checksum {
    DigestAlgorithm algorithm = DigestAlgorithm::Sha256;
    std::string hex; // lower case, the algorithm's full length
    bool operator==(const Checksum&) const = default;
};

// "sha-256", "sha-512", "sha-1", "md5" as shown in messages ("SHA-256" ...).
std::string algorithm_label(DigestAlgorithm algorithm);

// "ALGO=HEX" with ALGO one of sha-256, sha-512, sha-1, md5 (also written
// without the hyphen, any case) and HEX of that algorithm's length. Throws
// std::invalid_argument with the text the user sees.
Checksum parse_checksum(std::string_view text);

// One entry of a sha256sum-style list: "HEX  NAME" or "HEX *NAME"; the
// algorithm follows from the digest's length (32 md5, 40 sha-1, 64 sha-256,
// 128 sha-512).
struct ListedChecksum {
    std::string name;
    Checksum checksum;
};
// Blank lines and lines starting with "#" are skipped; any other line that is
// not an entry throws std::invalid_argument naming its line number.
std::vector<ListedChecksum> parse_checksum_list(std::string_view text);

// The entry for a downloaded file's name: an entry whose name equals it, or
// whose last path component does ("./dist/a.tar" names "a.tar").
std::optional<Checksum> find_listed(const std::vector<ListedChecksum>& list, const std::string& file_name);

// The lower-case hex digest of a file's bytes. stop is asked between blocks
// and may throw to end the reading. Throws std::system_error when the file
// cannot be read.
std::string file_digest(const std::filesystem::path& file, DigestAlgorithm algorithm,
                        const std::function<void()>& between_blocks = {});

} // namespace zavri::cli
