/*
 * Makes P-256 keys and X.509 certificates with OpenSSL for TLS tests. The constructor builds a CA
 * first, then signs one server certificate per kind with it, except the self-signed one, and
 * writes the CA certificate to a PEM file. server() lends out pointers that Impl frees, so a
 * returned pair must not be used after the object is gone.
 */
#include "support/TestCertificates.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <system_error>

namespace zavri::test {

namespace {

EVP_PKEY* new_key() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key) throw std::runtime_error("EC key generation failed");
    return key;
}

// Builds an extension from OpenSSL's configuration-style text. The context names issuer and
// subject because key identifier values are computed from those certificates.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("bad certificate extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// issuer == nullptr: self-signed.
X509* make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                bool is_ca, const char* alt_names, long not_before_s, long not_after_s) {
    static std::atomic<long> serial{1000};
    X509* cert = X509_new();
    // The version field counts from zero, so 2 means X.509 v3, which extensions require.
    X509_set_version(cert, 2);
    // A distinct serial keeps certificates of the same issuer apart; the atomic counter covers
    // concurrent callers.
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert), not_before_s);
    X509_gmtime_adj(X509_getm_notAfter(cert), not_after_s);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("ZAVRI tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    // A self-signed certificate is its own issuer, so its subject name must be filled in before
    // this point.
    X509* signer = issuer ? issuer : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(signer));
    if (is_ca) {
        add_ext(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(cert, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        add_ext(cert, signer, NID_ext_key_usage, "serverAuth");
    }
    // The hash is taken from the public key set above. The CA gets this identifier too, and the
    // authority identifier of the certificates it signs is copied from it.
    add_ext(cert, signer, NID_subject_key_identifier, "hash");
    if (issuer) add_ext(cert, signer, NID_authority_key_identifier, "keyid:always");
    if (alt_names) add_ext(cert, signer, NID_subject_alt_name, alt_names);
    // Signing comes last because the signature covers the names, dates and extensions.
    if (!X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256()))
        throw std::runtime_error("certificate signing failed");
    return cert;
}

} // namespace

struct TestCertificates::Impl {
    EVP_PKEY* ca_key = nullptr;
    X509* ca = nullptr;
    EVP_PKEY* keys[4] = {};
    X509* certs[4] = {};
    // Both free functions accept null, so a constructor that throws halfway still releases what it
    // has stored here.
    ~Impl() {
        for (auto* c : certs) X509_free(c);
        for (auto* k : keys) EVP_PKEY_free(k);
        X509_free(ca);
        EVP_PKEY_free(ca_key);
    }
};

TestCertificates::TestCertificates() : impl_(std::make_unique<Impl>()) {
    constexpr long day = 24 * 3600;
    const char* local = "IP:127.0.0.1,DNS:localhost";
    impl_->ca_key = new_key();
    // Starting a day in the past tolerates small clock differences.
    impl_->ca = make_cert(impl_->ca_key, "ZAVRI Test CA", nullptr, nullptr, true, nullptr, -day, 30 * day);
    for (auto& k : impl_->keys) k = new_key();
    auto idx = [](Kind k) { return static_cast<int>(k); };
    impl_->certs[idx(Kind::Trusted)] = make_cert(impl_->keys[idx(Kind::Trusted)], "127.0.0.1", impl_->ca,
                                                 impl_->ca_key, false, local, -day, 30 * day);
    impl_->certs[idx(Kind::SelfSigned)] = make_cert(impl_->keys[idx(Kind::SelfSigned)], "127.0.0.1", nullptr,
                                                    nullptr, false, local, -day, 30 * day);
    // Valid from three days ago until one day ago. It is correctly signed and named, so expiry is
    // the sole reason to refuse it.
    impl_->certs[idx(Kind::Expired)] = make_cert(impl_->keys[idx(Kind::Expired)], "127.0.0.1", impl_->ca,
                                                 impl_->ca_key, false, local, -3 * day, -day);
    impl_->certs[idx(Kind::WrongHost)] = make_cert(impl_->keys[idx(Kind::WrongHost)], "wrong.example", impl_->ca,
                                                   impl_->ca_key, false, "DNS:wrong.example", -day, 30 * day);

    std::random_device device;
    dir_ = std::filesystem::temp_directory_path() / ("zavri-test-ca-" + std::to_string(device()));
    std::filesystem::create_directories(dir_);
    ca_file_ = (dir_ / "ca.pem").string();
    FILE* f = std::fopen(ca_file_.c_str(), "wb");
    if (!f || !PEM_write_X509(f, impl_->ca)) throw std::runtime_error("cannot write " + ca_file_);
    std::fclose(f);
}

TestCertificates::~TestCertificates() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

TestCertificates::Pair TestCertificates::server(Kind kind) const {
    const int i = static_cast<int>(kind);
    return {impl_->certs[i], impl_->keys[i]};
}

} // namespace zavri::test
