/*
 * Checks which host spellings count as loopback and which PEM chains are accepted for such a host.
 * isLoopbackHost is tested on its own, while loopbackServerTrust gets chains joined from the
 * certificates of HttpsTestServer objects. A chain passes in one form, the server certificate
 * followed by the authority that issued it, and the result then hands back the host and both
 * certificates separately.
 */
#include <gtest/gtest.h>

#include <string>

#include "Platform/Http/LoopbackServerTrust.h"
#include "Support/HttpsTestServer.h"

using namespace vorli::platform::http;
using vorli::test::HttpsTestServer;
using vorli::test::TestCertificateAuthority;

namespace {

TEST(LoopbackServerTrust, OnlyLiteralLoopbackAddressesAreLoopbackHosts) {
    const struct {
        const char* host;
        bool loopback;
    } cases[] = {
        {"127.0.0.1", true},        {"127.255.3.9", true},  {"[::1]", true},      {"[0:0:0:0:0:0:0:1]", true},
        {"128.0.0.1", false},       {"10.0.0.1", false},    {"::1", false},       {"[::2]", false},
        {"[::ffff:127.0.0.1]", false}, {"localhost", false}, {"auth.example.com", false}, {"", false},
        {"127.0.0.1.example.com", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isLoopbackHost(c.host), c.loopback) << c.host;
    }
}

TEST(LoopbackServerTrust, AServerCertificateAndItsAuthorityAreTrustedForTheAddressTheCertificateNames) {
    HttpsTestServer server;
    const std::string chain = server.certificatePem() + server.certificateAuthorityPem();
    const auto trust = loopbackServerTrust(chain, "127.0.0.1");
    // Stops the test here, since reading through an empty optional below would be undefined.
    ASSERT_TRUE(trust.has_value());
    EXPECT_EQ(trust->host, "127.0.0.1");
    EXPECT_EQ(trust->serverCertificatePem, server.certificatePem());
    EXPECT_EQ(trust->certificateAuthorityPem, server.certificateAuthorityPem());
}

TEST(LoopbackServerTrust, NothingIsTrustedUnlessTheChainFitsTheLoopbackHost) {
    TestCertificateAuthority authority;
    // The servers take a pointer to the authority, so it is declared before them and destroyed
    // after them.
    HttpsTestServer server(HttpsTestServer::Options{.issuer = &authority, .dnsNames = {"localhost"}, .ipAddresses = {"127.0.0.1"}});
    HttpsTestServer stranger;  // issued by an authority of its own
    // Shares the authority with the good server, so its refusal comes from the missing IP address
    // and not from the issuer.
    HttpsTestServer named(HttpsTestServer::Options{.issuer = &authority, .dnsNames = {"auth.example.com"}, .ipAddresses = {}});
    const std::string& leaf = server.certificatePem();
    const std::string& ca = authority.certificatePem();
    const struct {
        const char* what;
        std::string chain;
        const char* host;
    } cases[] = {
        {"a host that is no loopback address", leaf + ca, "auth.example.com"},
        {"a name, even one the certificate carries", leaf + ca, "localhost"},
        {"a loopback address the certificate does not name", leaf + ca, "127.0.0.2"},
        {"a certificate for a name only", named.certificatePem() + ca, "127.0.0.1"},
        {"the authority first", ca + leaf, "127.0.0.1"},
        {"the certificate alone", leaf, "127.0.0.1"},
        {"the authority alone", ca, "127.0.0.1"},
        {"one certificate too many", leaf + ca + ca, "127.0.0.1"},
        {"another authority", leaf + stranger.certificateAuthorityPem(), "127.0.0.1"},
        {"a server certificate in the authority's place", stranger.certificatePem() + leaf, "127.0.0.1"},
        {"no PEM at all", "not a certificate", "127.0.0.1"},
        {"nothing", "", "127.0.0.1"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(loopbackServerTrust(c.chain, c.host).has_value()) << c.what;
    }
    // The same chain is good for its own address.
    EXPECT_TRUE(loopbackServerTrust(leaf + ca, "127.0.0.1").has_value());
}

}  // namespace
