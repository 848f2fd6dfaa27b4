#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Platform/Url/Url.h"

using vorli::platform::url::Url;

namespace {

struct Components {
    const char* text;
    const char* scheme;
    std::optional<std::string> user;
    std::optional<std::string> password;
    const char* host;
    std::optional<int> port;
    int effectivePort;
    const char* path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

TEST(UrlParse, SplitsEveryComponent) {
    const Components cases[] = {
        {"https://auth.example.com", "https", {}, {}, "auth.example.com", {}, 443, "/", {}, {}},
        // Scheme and host keep their letter case.
        {"HTTPS://Auth.Example.COM:8443/v1/me?x=1&y=%20#top", "HTTPS", {}, {}, "Auth.Example.COM", 8443, 8443,
         "/v1/me", "x=1&y=%20", "top"},
        {"https://alice:s3cret@h.example/p", "https", "alice", "s3cret", "h.example", {}, 443, "/p", {}, {}},
        {"https://alice@h.example", "https", "alice", {}, "h.example", {}, 443, "/", {}, {}},
        // An empty user is still a user: a rule that refuses user names refuses it too.
        {"https://@h.example/", "https", "", {}, "h.example", {}, 443, "/", {}, {}},
        {"https://[::1]:9443/p", "https", {}, {}, "[::1]", 9443, 9443, "/p", {}, {}},
        {"https://127.0.0.1", "https", {}, {}, "127.0.0.1", {}, 443, "/", {}, {}},
        {"https://h.example:443", "https", {}, {}, "h.example", 443, 443, "/", {}, {}},
        // An empty port is no port.
        {"https://h.example:/p", "https", {}, {}, "h.example", {}, 443, "/p", {}, {}},
        {"http://h.example", "http", {}, {}, "h.example", {}, 80, "/", {}, {}},
        {"https://h.example?q", "https", {}, {}, "h.example", {}, 443, "/", "q", {}},
        {"https://h.example#f", "https", {}, {}, "h.example", {}, 443, "/", {}, "f"},
        // Escapes stay as written, an encoded slash is not a separator.
        {"https://h.example/a%2Fb", "https", {}, {}, "h.example", {}, 443, "/a%2Fb", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto url = Url::parse(c.text);
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->scheme(), c.scheme);
        EXPECT_EQ(url->user(), c.user);
        EXPECT_EQ(url->password(), c.password);
        EXPECT_EQ(url->host(), c.host);
        EXPECT_EQ(url->port(), c.port);
        EXPECT_EQ(url->effectivePort(), c.effectivePort);
        EXPECT_EQ(url->path(), c.path);
        EXPECT_EQ(url->query(), c.query);
        EXPECT_EQ(url->fragment(), c.fragment);
    }
}

TEST(UrlParse, RefusesTextThatIsNoAbsoluteUrlWithAHost) {
    const char* cases[] = {
        "",
        "auth.example.com",
        "/v1/me",
        "https://",
        "https:///v1/me",
        "https://h.example:0/",
        "https://h.example:65536/",
        "https://h.example:12ab/",
        "https://h.example/a b",
        " https://h.example/",
        "https://h.example/\n",
        "https://h.example/\t",
        "mailto:someone@example.com",
        "file:///etc/passwd",
        "https://[::1/",
    };
    for (const char* text : cases) {
        EXPECT_FALSE(Url::parse(text).has_value()) << "\"" << text << "\"";
    }
}

TEST(UrlParse, AnUnknownSchemeWithAHostParses) {
    auto url = Url::parse("vorli://callback/done?x=1");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme(), "vorli");
    EXPECT_EQ(url->host(), "callback");
    EXPECT_EQ(url->effectivePort(), std::nullopt);
}

TEST(UrlParse, DotSegmentsAreRemoved) {
    EXPECT_EQ(Url::parse("https://h.example/a/../b/./c")->path(), "/b/c");
}

TEST(UrlResolve, ReferencesAgainstABaseFollowRfc3986) {
    auto base = Url::parse("https://auth.example.com:8443/base/path?x=1#f");
    ASSERT_TRUE(base.has_value());
    struct Case {
        const char* reference;
        const char* expected;
    };
    const Case cases[] = {
        // An absolute path keeps only scheme, host and port of the base.
        {"/v1/auth/config", "https://auth.example.com:8443/v1/auth/config"},
        {"v1/me", "https://auth.example.com:8443/base/v1/me"},
        {"../up", "https://auth.example.com:8443/up"},
        {"?q=2", "https://auth.example.com:8443/base/path?q=2"},
        {"//other.example/x", "https://other.example/x"},
        {"https://z.example/", "https://z.example/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reference);
        auto resolved = base->resolving(c.reference);
        ASSERT_TRUE(resolved.has_value());
        EXPECT_EQ(resolved->string(), c.expected);
    }
    EXPECT_FALSE(base->resolving("/a b").has_value());
}

TEST(UrlResolve, TheSchemeAndHostKeepTheirLetterCase) {
    auto base = Url::parse("HTTPS://Auth.Example.com/base");
    ASSERT_TRUE(base.has_value());
    auto resolved = base->resolving("/v1/me");
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(resolved->string(), "HTTPS://Auth.Example.com/v1/me");
    EXPECT_EQ(resolved->scheme(), "HTTPS");
    EXPECT_EQ(resolved->host(), "Auth.Example.com");
    EXPECT_EQ(resolved->effectivePort(), 443);
    auto other = base->resolving("VorliAlipayAuth://SafePay/x");
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->scheme(), "VorliAlipayAuth");
    EXPECT_EQ(other->host(), "SafePay");
}

TEST(UrlResolve, TheBaseKeepsItsUserAndThePathIsReplaced) {
    auto resolved = Url::parse("https://u:p@h.example/base")->resolving("/v1/me");
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(resolved->user(), "u");
    EXPECT_EQ(resolved->password(), "p");
    EXPECT_EQ(resolved->path(), "/v1/me");
    EXPECT_EQ(resolved->query(), std::nullopt);
}

}  // namespace
