/*
 * Wraps an OpenSSL digest context: the constructor prepares it for SHA-256, update() feeds it
 * piece by piece and hex_digest() closes it. of() and of_file() run that sequence on a local
 * object.
 */
#include "support/Sha256.h"

#include <openssl/evp.h>

#include <fstream>
#include <stdexcept>
#include <vector>

namespace zavri::test {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 unavailable");
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(const void* data, std::size_t size) { EVP_DigestUpdate(ctx_, data, size); }

std::string Sha256::hex_digest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_, digest, &length);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first, two digits a byte: 0xA7 gives a7, and the 32 bytes of a digest give 64
        // digits.
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0xF];
    }
    return out;
}

std::string Sha256::of(std::string_view data) {
    Sha256 hash;
    hash.update(data.data(), data.size());
    return hash.hex_digest();
}

std::string Sha256::of_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    Sha256 hash;
    std::vector<char> block(1 << 20);
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        // The read that reaches the end is short; gcount() keeps stale buffer bytes out of the
        // hash, so 1.5 MiB feeds 1048576 and then 524288 bytes.
        hash.update(block.data(), static_cast<std::size_t>(in.gcount()));
    }
    return hash.hex_digest();
}

} // namespace zavri::test
