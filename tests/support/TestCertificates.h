#pragma once
// Certificates made at run time for the TLS tests: a test CA (its PEM written
// to a temporary file that clients are told to trust) and server certificates
// of several kinds. Built once; afterwards read-only, safe on any thread.

#include <filesystem>
#include <memory>
#include <string>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace zavri::test {

class TestCertificates {
public:
    enum class Kind { Trusted, SelfSigned, Expired, WrongHost };

    struct Pair {
        X509* cert = nullptr;
        EVP_PKEY* key = nullptr;
    };

    TestCertificates();
    ~TestCertificates();
    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;

    const std::string& ca_file() const { return ca_file_; }
    // Owned by this object.
    Pair server(Kind kind) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::filesystem::path dir_;
    std::string ca_file_;
};

} // namespace zavri::test
