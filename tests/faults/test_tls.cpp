// TLS: zavri-get verifies server certificates. Bad ones are rejected with the
// client's message and nothing is written; a certificate from a CA the client
// was told to trust is accepted.

#include "faults/FaultSupport.h"

using namespace zavri;
using namespace zavri::test;

namespace {

// One certificate the server shows and whether the client is told to trust the test CA.
// UntrustedCa and TrustedCa share a certificate and differ only in that.
struct TlsCase {
    const char* id;
    TestServer::Tls tls;
    bool trust_test_ca;
    const char* message; // empty: accepted
};

// Lets GoogleTest print the row by its id instead of its bytes.
void PrintTo(const TlsCase& c, std::ostream* os)
{
    *os << c.id;
}

class Tls : public ::testing::TestWithParam<TlsCase> {};

} // namespace

TEST_P(Tls, CertificateIsJudged)
{
    const TlsCase& c = GetParam();
    TestServer server(c.tls);
    constexpr std::int64_t size = 3'000'000;
    server.serve("/t.bin", size, 5);
    Sandbox box;
    std::vector<std::string> args{"-q", "-c", "2"};
    if (c.trust_test_ca) {
        args.push_back("--ca-file");
        args.push_back(TestServer::ca_file());
    }
    args.push_back(server.url("/t.bin"));
    args.push_back(box.downloads.str());
    const auto r = box.run(args, 60s);
    if (!*c.message) {
        EXPECT_EQ(r.exit_code, 0) << describe(r);
        EXPECT_EQ(sha_of(box.downloads / "t.bin"), TestServer::content_sha256(size, 5));
        return;
    }
    EXPECT_EQ(r.exit_code, EXIT_NETWORK) << describe(r);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_TRUE(tree(box.downloads.path()).empty());
    // The refusal comes during the handshake, before HTTP begins, so the server must not have seen
    // a transfer request.
    EXPECT_TRUE(transfer_ranges(server, "/t.bin").empty());
}

// The first three rows trust the test CA, so their refusal comes from the certificate itself and
// not from a missing --ca-file. Each message is a piece of the text expected in stderr.
INSTANTIATE_TEST_SUITE_P(
    Certificates, Tls,
    ::testing::Values(TlsCase{"SelfSigned", TestServer::Tls::SelfSigned, true, "self-signed certificate"},
                      TlsCase{"Expired", TestServer::Tls::Expired, true, "certificate has expired"},
                      TlsCase{"WrongHost", TestServer::Tls::WrongHost, true, "subject name"},
                      TlsCase{"UntrustedCa", TestServer::Tls::Trusted, false, "SSL certificate problem"},
                      TlsCase{"TrustedCa", TestServer::Tls::Trusted, true, ""}),
    [](const ::testing::TestParamInfo<TlsCase>& info) { return std::string(info.param.id); });
