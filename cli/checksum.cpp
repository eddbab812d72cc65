/*
 * Parses expected digests, looks them up by file name and computes the actual digest of a file.
 * One table ties each algorithm to its names, digest length and Qt hash, and both parsers and
 * file_digest() work from it. Parsed and computed digests are both lower-case hex, so a caller can
 * compare them as plain strings.
 */
#include "cli/checksum.h"

#include "cli/text_lines.h"
#include "core/text.h"
#include "core/utf8_path.h"

#include <QCryptographicHash>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace zavri::cli {

namespace {

struct AlgorithmInfo {
    DigestAlgorithm algorithm;
    const char* name;
    const char* label;
    std::size_t hex_length;
    QCryptographicHash::Algorithm qt;
};

// The four lengths must stay distinct, because parse_checksum_list() recognises the algorithm by
// length alone. The names are lower case because parse_checksum() lowers the input before
// comparing.
constexpr AlgorithmInfo ALGORITHMS[] = {
    {DigestAlgorithm::Md5, "md5", "MD5", 32, QCryptographicHash::Md5},
    {DigestAlgorithm::Sha1, "sha-1", "SHA-1", 40, QCryptographicHash::Sha1},
    {DigestAlgorithm::Sha256, "sha-256", "SHA-256", 64, QCryptographicHash::Sha256},
    {DigestAlgorithm::Sha512, "sha-512", "SHA-512", 128, QCryptographicHash::Sha512},
};

const AlgorithmInfo& info(DigestAlgorithm algorithm)
{
    for (const auto& a : ALGORITHMS)
        if (a.algorithm == algorithm)
            return a;
    // Index 2 is SHA-256, the default of Checksum too; keep the index in step with the table's
    // order.
    return ALGORITHMS[2];
}

bool is_hex(std::string_view text)
{
    for (char c : text)
        if (hex_digit_value(c) < 0)
            return false;
    return !text.empty();
}

} // namespace

std::string algorithm_label(DigestAlgorithm algorithm)
{
    return info(algorithm).label;
}

Checksum parse_checksum(std::string_view text)
{
    const auto eq = text.find('=');
    if (eq == std::string_view::npos)
        throw std::invalid_argument("a checksum is ALGO=HEX, for example sha-256=<64 hex digits>");
    std::string name = ascii_lower(text.substr(0, eq));
    const std::string_view hex = text.substr(eq + 1);
    for (const auto& a : ALGORITHMS) {
        // Accepts the name without its hyphen as well: "SHA256" is lowered to "sha256", which
        // equals "sha-256" with the hyphen erased.
        std::string bare = a.name;
        std::erase(bare, '-');
        if (name != a.name && name != bare)
            continue;
        if (hex.size() != a.hex_length || !is_hex(hex))
            throw std::invalid_argument(std::string("a ") + a.label + " checksum has " +
                                        std::to_string(a.hex_length) + " hex digits");
        return Checksum{a.algorithm, ascii_lower(hex)};
    }
    throw std::invalid_argument("unknown checksum algorithm '" + std::string(text.substr(0, eq)) +
                                "' (sha-256, sha-512, sha-1 or md5)");
}

std::vector<ListedChecksum> parse_checksum_list(std::string_view text)
{
    std::vector<ListedChecksum> out;
    for_each_line(text, [&](std::string_view line, int number) {
        if (line.find_first_not_of(" \t") == std::string_view::npos || line.front() == '#')
            return;
        // "HEX" then one space, then " " (text mode) or "*" (binary mode), then the name.
        const auto space = line.find(' ');
        // Without a space this takes the whole line; the check below then rejects it.
        const std::string_view hex = line.substr(0, space);
        const AlgorithmInfo* algorithm = nullptr;
        for (const auto& a : ALGORITHMS)
            if (a.hex_length == hex.size())
                algorithm = &a;
        // The test for a missing space must come first, since npos + 2 would wrap round to a small
        // number. The size test demands at least one character of name and keeps line[space + 1]
        // in range. For a SHA-256 entry, space is 64, the mode character is at 65 and the name
        // starts at 66, running to the end of the line with any spaces in it.
        if (space == std::string_view::npos || space + 2 >= line.size() || !algorithm || !is_hex(hex) ||
            (line[space + 1] != ' ' && line[space + 1] != '*'))
            throw std::invalid_argument("line " + std::to_string(number) + " is not \"HEX  NAME\"");
        out.push_back({std::string(line.substr(space + 2)), Checksum{algorithm->algorithm, ascii_lower(hex)}});
    });
    return out;
}

std::optional<Checksum> find_listed(const std::vector<ListedChecksum>& list, const std::string& file_name)
{
    for (const auto& entry : list)
        if (entry.name == file_name)
            return entry.checksum;
    // A second pass, so that an exact name anywhere in the list wins over a path that merely ends
    // in it. With "old/a.tar" listed before "a.tar", the file "a.tar" gets the second entry's
    // digest. Within a pass the first match wins.
    for (const auto& entry : list) {
        const auto slash = entry.name.find_last_of('/');
        if (slash != std::string::npos && entry.name.substr(slash + 1) == file_name)
            return entry.checksum;
    }
    return std::nullopt;
}

std::string file_digest(const std::filesystem::path& file, DigestAlgorithm algorithm,
                        const std::function<void()>& between_blocks)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::system_error(errno ? errno : ENOENT, std::generic_category(), path_utf8(file));
    QCryptographicHash hash(info(algorithm).qt);
    std::vector<char> block(1 << 20);
    while (in) {
        // Called before each read, the first included; an exception from it leaves the function,
        // and the stream closes on the way out.
        if (between_blocks)
            between_blocks();
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        // The last read usually comes up short and sets the fail bit, yet its bytes still count. A
        // file of 2.5 MiB is hashed as 1, 1 and 0.5 MiB, after which the loop ends.
        const auto n = in.gcount();
        if (n > 0)
            hash.addData(QByteArrayView(block.data(), static_cast<qsizetype>(n)));
    }
    // Only the bad bit means a read error; the fail bit is also set at a normal end of file.
    if (in.bad())
        throw std::system_error(EIO, std::generic_category(), path_utf8(file));
    return hash.result().toHex().toStdString();
}

} // namespace zavri::cli
