/*
 * Runs the default sign-in client against a local HTTPS server and checks when a certificate chain
 * named in the info dictionary makes it accept that server. Each test first installs a dictionary
 * with a base address and usually a chain path, then looks at signInServiceTrust and at how a
 * configuration request ends. The dictionary is shared state outside the fixture, so it has to be
 * installed before the client is built and is removed after each test.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "Authentication/AuthAPI.h"
#include "Authentication/SignInServiceTrust.h"
#include "Platform/Bundle/Bundle.h"
#include "Platform/Http/HttpError.h"
#include "Platform/Json/Json.h"
#include "Platform/Runtime/ManualExecutor.h"
#include "Support/HttpsTestServer.h"
#include "Support/ProgramRun.h"
#include "Support/TaskTestSupport.h"

using namespace vorli;
using platform::http::HttpError;
using platform::http::HttpErrorKind;
using test::HttpsTestServer;
using test::TestResponse;

namespace {

// Serves one configuration reply and keeps a chain file in a temporary folder. The file holds the
// server's certificate first and its authority's second; the cases without a fitting chain depart
// from this layout or from the loopback address.
class SignInServiceTrustTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.route("GET", "/v1/auth/config",
                     TestResponse{200, {{"Content-Type", "application/json"}},
                                  R"({"mode":"development","smsEnabled":false,"consentVersion":"2026-01"})"});
        chainFile = (folder.path() / "chain.pem").string();
        std::ofstream(chainFile) << server.certificatePem() << server.certificateAuthorityPem();
    }
    void TearDown() override { platform::bundle::installInfoDictionary(std::nullopt); }

    // Replaces the whole dictionary, so nothing from an earlier case carries over. An empty chain
    // still leaves the key present, which is a different case from having no key.
    void installInfo(const std::string& base, const std::string& chain) {
        platform::bundle::installInfoDictionary(
            platform::json::Value{{"VORLIAuthBaseURL", base}, {kLoopbackCertificateChainInfoKey, chain}});
    }

    // How the default client's configuration request ends: "ok", or the transport's failure.
    std::string configurationOutcome() {
        try {
            // The client is a temporary, but it lives until the end of the full expression and so
            // outlasts the request being run.
            test::runToCompletion(executor, AuthAPI().configuration());
            return "ok";
        } catch (const HttpError& error) {
            // Only a failed secure connection counts as untrusted. A refused connection or a bad
            // reply gets another text, so it can't pass for a certificate refusal.
            return error.kind() == HttpErrorKind::secureConnectionFailed ? "untrusted" : "transport failure";
        } catch (const std::exception& error) {
            return std::string("failure: ") + error.what();
        }
    }

    HttpsTestServer server;
    test::TemporaryFolder folder;
    std::string chainFile;
    platform::runtime::ManualExecutor executor;
};

TEST_F(SignInServiceTrustTest, TheDefaultClientTrustsALoopbackServiceWhoseChainTheInfoDictionaryNames) {
    installInfo(server.url("/"), chainFile);
    const auto trust = signInServiceTrust();
    ASSERT_TRUE(trust.has_value());
    EXPECT_EQ(trust->host, "127.0.0.1");
    // The file holds two certificates, but only the server's own ends up here.
    EXPECT_EQ(trust->serverCertificatePem, server.certificatePem());
    EXPECT_EQ(configurationOutcome(), "ok");
    ASSERT_EQ(server.requests().size(), 1u);
    // The base address ends in a slash, and the path must still come out with a single one.
    EXPECT_EQ(server.requests()[0].path, "/v1/auth/config");
}

// The client's own session takes a reply up to its bound and refuses a longer one as a bad server
// response; a configuration padded with blanks stays valid JSON at any length.
TEST_F(SignInServiceTrustTest, TheDefaultClientRefusesAReplyLongerThanItsBound) {
    const std::string configuration = R"({"mode":"development","smsEnabled":false,"consentVersion":"2026-01"})";
    installInfo(server.url("/"), chainFile);
    // The bound itself and one byte more, so an error of one in either direction fails a pass.
    for (const std::size_t length : {AuthAPI::maximumReplyBytes, AuthAPI::maximumReplyBytes + 1}) {
        SCOPED_TRACE(length);
        // Registers the route again with a body of exactly the wanted length: the configuration is
        // 68 bytes, so length - 68 blanks go in front of it.
        server.route("GET", "/v1/auth/config",
                     TestResponse{200, {{"Content-Type", "application/json"}},
                                  std::string(length - configuration.size(), ' ') + configuration});
        std::string outcome;
        try {
            test::runToCompletion(executor, AuthAPI().configuration());
            outcome = "ok";
        } catch (const HttpError& error) {
            outcome = platform::http::httpErrorKindName(error.kind());
        }
        EXPECT_EQ(outcome, length > AuthAPI::maximumReplyBytes ? "badServerResponse" : "ok");
    }
}

TEST_F(SignInServiceTrustTest, WithoutAFittingChainTheServiceStaysUntrusted) {
    const std::string port = std::to_string(server.port());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before anything reads it.
    std::ofstream(folder.path() / "authority-only.pem") << server.certificateAuthorityPem();
    {
        // Far beyond any chain: refused before it is read as one.
        std::ofstream huge(folder.path() / "huge.pem");
        // A fitting chain comes first and 71680 newlines follow, so the size alone can be the
        // reason for refusal.
        huge << server.certificatePem() << server.certificateAuthorityPem() << std::string(70 * 1024, '\n');
    }
    const struct {
        const char* what;
        std::string base;
        std::string chain;
    } cases[] = {
        {"no chain named", server.url("/"), ""},
        {"a missing file", server.url("/"), (folder.path() / "missing.pem").string()},
        {"a file that is no chain", server.url("/"), (folder.path() / "authority-only.pem").string()},
        {"a file too large for a chain", server.url("/"), (folder.path() / "huge.pem").string()},
        // The certificate also names localhost, but a name is never trusted this way.
        {"a service reached by name", "https://localhost:" + port + "/", chainFile},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        installInfo(c.base, c.chain);
        // Checked apart from the request, so a failure shows whether the chain was wrongly
        // accepted or the client went its own way.
        EXPECT_FALSE(signInServiceTrust().has_value());
        EXPECT_EQ(configurationOutcome(), "untrusted");
    }
    // Without the key at all, as every build writes the dictionary.
    platform::bundle::installInfoDictionary(platform::json::Value{{"VORLIAuthBaseURL", server.url("/")}});
    EXPECT_FALSE(signInServiceTrust().has_value());
    EXPECT_EQ(configurationOutcome(), "untrusted");
    // Across all the cases no request reached the server: the client gave up while securing the
    // connection, before sending any HTTP.
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
