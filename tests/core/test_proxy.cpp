// The proxy text as users paste it, and downloads through real proxies
// (tinyproxy for HTTP and CONNECT, microsocks for SOCKS5) started by the test.

#include "core/DownloadEngine.h"
#include "core/DownloadError.h"
#include "core/HttpClient.h"
#include "core/network.h"
#include "core/proxy.h"

#include "support/EngineRecorder.h"
#include "support/LocalProxy.h"
#include "support/Sha256.h"
#include "support/TempDir.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>

using namespace zavri;
using namespace zavri::test;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t MiB = 1 << 20;

// The message curl_proxy throws, or "" when it accepts the text.
std::string rejection(const std::string& text)
{
    try {
        curl_proxy(text);
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Setting) << text;
        return e.what();
    }
    return {};
}

} // namespace

TEST(ProxyText, WhatUsersPasteBecomesLibcurlsForm)
{
    const struct {
        const char* text;
        const char* curl;
    } cases[] = {
        {"", ""},
        {"  \t\n", ""},
        {"127.0.0.1:3128", "http://127.0.0.1:3128"},
        {" proxy.example:8080 \n", "http://proxy.example:8080"},
        {"proxy.example", "http://proxy.example"},
        {"HTTP://Proxy.Example:8080/", "http://Proxy.Example:8080"},
        {"https://proxy.example:443", "https://proxy.example:443"},
        {"socks5://127.0.0.1:1080", "socks5://127.0.0.1:1080"},
        {"SOCKS5H://gw.example:01080", "socks5h://gw.example:1080"},
        {"[::1]:3128", "http://[::1]:3128"},
        {"socks5://[fe80::1%25eth0]:1080", "socks5://[fe80::1%25eth0]:1080"},
        {"user:pw@127.0.0.1:3128", "http://user:pw@127.0.0.1:3128"},
        {"http://user@host:1", "http://user@host:1"},
        {"http://user:@host:1", "http://user:@host:1"},
        // Raw special characters are encoded; escapes already there stay.
        {"http://me:p@ss:w/rd#1@host:1", "http://me:p%40ss%3Aw%2Frd%231@host:1"},
        {"http://me:p%40ss@host:1", "http://me:p%40ss@host:1"},
        {"socks5://d\xC3\xA9j\xC3\xA0:\xE2\x82\xAC@host:1", "socks5://d%C3%A9j%C3%A0:%E2%82%AC@host:1"},
    };
    for (const auto& c : cases) {
        std::string got;
        ASSERT_NO_THROW(got = curl_proxy(c.text)) << c.text;
        EXPECT_EQ(got, c.curl) << c.text;
        // What it gives is taken back unchanged, so a second pass (the engine's
        // after the command line's) cannot double-encode.
        EXPECT_EQ(curl_proxy(got), got) << c.text;
    }
}

TEST(ProxyText, UnusableTextsAreRefusedNamingTheSettingNeverThePassword)
{
    const struct {
        const char* text;
        const char* reason;
    } cases[] = {
        {"ftp://u:Secr3t@host:21", "the scheme \"ftp://\" is not supported"},
        {"socks4://host:1080", "the scheme \"socks4://\" is not supported"},
        {"u:Secr3t://host:1", "the text before \"://\" is not a scheme"},
        {"://host:1", "\"://\" has no scheme before it"},
        {"http://u:Secr3t@", "it names no host"},
        {"http://u:Secr3t@:8080", "it names no host"},
        {"host:99999", "\"99999\" is not a port number from 1 to 65535"},
        {"host:0", "\"0\" is not a port number from 1 to 65535"},
        {"u:Secr3t@host:80a", "\"80a\" is not a port number from 1 to 65535"},
        {"host:", "the port after \":\" is missing"},
        {"http://host:1/path", "it has no path"},
        {"http://host:1?x=1", "it has no path"},
        {"pro xy:1", "a space or a control character"},
        {"u:Secr3t@ho$t:1", "\"ho$t\" is not a host name"},
        {":Secr3t@host:1", "no user name"},
        {"::1:3128", "an IPv6 address needs brackets"},
        {"[::1:3128", "no closing \"]\""},
        {"[::g]:1", "is not an IPv6 address"},
        {"[::1]3128", "only \":port\" may follow"},
    };
    for (const auto& c : cases) {
        const std::string message = rejection(c.text);
        EXPECT_NE(message.find(c.reason), std::string::npos) << c.text << "\n" << message;
        EXPECT_EQ(message.rfind("The proxy setting cannot be used: ", 0), 0u) << message;
        EXPECT_EQ(message.find("Secr3t"), std::string::npos) << message;
    }
}

TEST(ProxyText, DisplayAndRedactionDropThePassword)
{
    EXPECT_EQ(proxy_display("socks5h://me:p%40ss@gw.example:1080"), "socks5h://gw.example:1080");
    EXPECT_EQ(proxy_display("http://[::1]:3128"), "http://[::1]:3128");
    EXPECT_EQ(redact_proxy_password("bad 'http://me:p%40ss@h:1' and p@ss", "http://me:p%40ss@h:1"),
              "bad 'http://me:***@h:1' and ***");
    EXPECT_EQ(redact_proxy_password("no secret here", "http://me@h:1"), "no secret here");
}

namespace {

class ThroughProxy : public ::testing::Test {
protected:
    static void SetUpTestSuite() { http_global_init(); }

    TempDir dir;

    // Runs one download to its end on this thread; returns the terminal event.
    EngineEvent download(const std::string& url, const fs::path& dest, const std::string& proxy,
                         long long threads = 4, const std::string& ca_file = {})
    {
        EngineOptions o;
        o.parts_dir = dir / "parts";
        o.network.proxy = proxy;
        o.network.ca_file = ca_file;
        o.network.connect_timeout = std::chrono::seconds(10);
        EngineRecorder recorder;
        DownloadEngine engine(1, url, dest.string(), threads, recorder.callbacks(), o);
        engine.run();
        return recorder.terminal();
    }

    // Every request reached the origin from the proxy's outgoing address.
    static void expect_all_from_proxy(const TestServer& origin)
    {
        const auto requests = origin.requests();
        ASSERT_FALSE(requests.empty());
        for (const auto& r : requests)
            EXPECT_EQ(r.remote_addr, LocalProxy::OUTGOING_ADDR) << r.target << " " << r.header("Range");
    }
};

} // namespace

TEST_F(ThroughProxy, HttpProxyCarriesProbeAndEverySegment)
{
    TestServer origin;
    origin.serve("/big.bin", 3 * MiB + 17, 5);
    LocalProxy proxy(LocalProxy::Kind::Http);

    const auto end = download(origin.url("/big.bin"), dir / "big.bin", proxy.address());
    ASSERT_EQ(end.name, "completed") << end.text;
    EXPECT_EQ(Sha256::of_file(dir / "big.bin"), TestServer::content_sha256(3 * MiB + 17, 5));
    expect_all_from_proxy(origin);
    for (const auto& r : origin.requests())
        EXPECT_NE(r.header("Via").find("tinyproxy"), std::string::npos);
}

TEST_F(ThroughProxy, HttpsGoesThroughAConnectTunnel)
{
    TestServer origin(TestServer::Tls::Trusted);
    origin.serve("/secure.bin", 2 * MiB + 3, 6);
    LocalProxy proxy(LocalProxy::Kind::Http);

    const auto end = download(origin.url("/secure.bin"), dir / "secure.bin", "http://" + proxy.address(), 4,
                              TestServer::ca_file());
    ASSERT_EQ(end.name, "completed") << end.text;
    EXPECT_EQ(Sha256::of_file(dir / "secure.bin"), TestServer::content_sha256(2 * MiB + 3, 6));
    expect_all_from_proxy(origin);
    // The proxy saw only tunnels: it cannot read a request inside TLS.
    EXPECT_NE(proxy.log().find("CONNECT 127.0.0.1:" + std::to_string(origin.port())), std::string::npos)
        << proxy.log();
    for (const auto& r : origin.requests())
        EXPECT_FALSE(r.has_header("Via"));
}

TEST_F(ThroughProxy, CredentialsWithSpecialCharactersAsPasted)
{
    TestServer origin;
    origin.serve("/a.bin", 1 * MiB, 7);
    {
        // tinyproxy's configuration takes no special characters.
        LocalProxy http(LocalProxy::Kind::Http, "me", "s3cr.et-pw");
        const auto end = download(origin.url("/a.bin"), dir / "http.bin", "me:s3cr.et-pw@" + http.address());
        ASSERT_EQ(end.name, "completed") << end.text;
        EXPECT_EQ(Sha256::of_file(dir / "http.bin"), TestServer::content_sha256(1 * MiB, 7));

        const auto refused = download(origin.url("/a.bin"), dir / "refused.bin", "me:Secr3t@" + http.address());
        ASSERT_EQ(refused.name, "failed");
        // tinyproxy refuses with 401 where others send 407.
        EXPECT_EQ(refused.text.rfind("HTTP error 40", 0), 0u) << refused.text;
        EXPECT_EQ(refused.text.find("Secr3t"), std::string::npos) << refused.text;
    }
    // What the proxy checks against is the password as the user knows it.
    const std::string password = "p@ss:w/rd";
    for (const char* scheme : {"socks5://", "socks5h://"}) {
        SCOPED_TRACE(scheme);
        origin.clear_requests();
        LocalProxy socks(LocalProxy::Kind::Socks5, "me", password);
        const auto end = download(origin.url("/a.bin"), dir / (std::string(scheme, 6) + ".bin"),
                                  scheme + std::string("me:") + password + "@" + socks.address());
        ASSERT_EQ(end.name, "completed") << end.text;
        EXPECT_EQ(Sha256::of_file(dir / (std::string(scheme, 6) + ".bin")), TestServer::content_sha256(1 * MiB, 7));
        expect_all_from_proxy(origin);
    }
}

TEST_F(ThroughProxy, AWrongProxyFailsClearlyAndNeverGoesDirect)
{
    TestServer origin;
    origin.serve("/x.bin", 1000);
    const std::string dead = "127.0.0.1:" + std::to_string(LocalProxy::free_port());
    LocalProxy socks(LocalProxy::Kind::Socks5, "me", "right");
    const struct {
        std::string proxy;
        std::string message_start;
    } cases[] = {
        {"http://me:Secr3t@" + dead, "Proxy setting (http://" + dead + "): "},
        {"socks5://me:Secr3t@" + dead, "Proxy setting (socks5://" + dead + "): "},
        {"socks5://me:Secr3t@" + socks.address(), "Proxy setting (socks5://" + socks.address() + "): "},
        {"ftp://me:Secr3t@" + dead, "The proxy setting cannot be used: the scheme \"ftp://\" is not supported"},
    };
    for (const auto& c : cases) {
        const auto end = download(origin.url("/x.bin"), dir / "x.bin", c.proxy, 1);
        ASSERT_EQ(end.name, "failed") << c.proxy;
        EXPECT_EQ(end.text.rfind(c.message_start, 0), 0u) << end.text;
        EXPECT_EQ(end.text.find("Secr3t"), std::string::npos) << end.text;
    }
    EXPECT_TRUE(origin.requests().empty());
    EXPECT_FALSE(fs::exists(dir / "x.bin"));
}

TEST_F(ThroughProxy, TheProbeGoesThroughItToo)
{
    TestServer origin;
    origin.serve("/named.iso", 4000);
    LocalProxy proxy(LocalProxy::Kind::Socks5);
    NetworkOptions options;
    options.proxy = "socks5h://" + proxy.address();
    const ProbeResult probe = probe_url(origin.url("/named.iso"), options);
    EXPECT_EQ(probe.filename, "named.iso");
    EXPECT_EQ(probe.total_size, 4000);
    expect_all_from_proxy(origin);

    options.proxy = "gopher://" + proxy.address();
    EXPECT_THROW(probe_url(origin.url("/named.iso"), options), DownloadError);
}

// The environment's proxy variables apply without a proxy of ours, as in curl,
// and never bypass one: its no_proxy does not send requests around it.
TEST_F(ThroughProxy, TheEnvironmentAppliesOnlyWithoutAProxyOfOurs)
{
    TestServer origin;
    origin.serve("/env.bin", 5000, 3);
    LocalProxy env_proxy(LocalProxy::Kind::Http);
    LocalProxy ours(LocalProxy::Kind::Socks5);
    struct Restore {
        ~Restore()
        {
            unsetenv("http_proxy");
            unsetenv("no_proxy");
        }
    } restore;
    setenv("http_proxy", ("http://" + env_proxy.address()).c_str(), 1);

    const auto by_env = download(origin.url("/env.bin"), dir / "env.bin", "", 1);
    ASSERT_EQ(by_env.name, "completed") << by_env.text;
    expect_all_from_proxy(origin);
    EXPECT_NE(origin.requests().front().header("Via").find("tinyproxy"), std::string::npos);

    origin.clear_requests();
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    const auto by_ours = download(origin.url("/env.bin"), dir / "ours.bin", "socks5://" + ours.address(), 1);
    ASSERT_EQ(by_ours.name, "completed") << by_ours.text;
    expect_all_from_proxy(origin);
    for (const auto& r : origin.requests())
        EXPECT_FALSE(r.has_header("Via")); // microsocks, not the environment's tinyproxy
}
