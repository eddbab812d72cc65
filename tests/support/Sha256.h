#pragma once
// SHA-256 in lower-case hexadecimal. One object per thread; the static helpers
// are safe on any thread.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace zavri::test {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t size);
    // Ends the hash; the object is spent afterwards.
    std::string hex_digest();

    static std::string of(std::string_view data);
    // Throws std::runtime_error when the file cannot be read.
    static std::string of_file(const std::filesystem::path& path);

private:
    EVP_MD_CTX* ctx_;
};

} // namespace zavri::test
