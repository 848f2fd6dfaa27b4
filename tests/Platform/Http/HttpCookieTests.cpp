/*
 * Feeds Set-Cookie header fields to the cookie parser and checks the records that come out. Each
 * test goes through parse(), which packs the fields into HttpHeaders and calls HttpCookie::cookies
 * with a request URL and a fixed clock, so relative lifetimes have exact answers. The table-driven
 * tests cover scope (domain and path) and expiry, and name the failing row through SCOPED_TRACE.
 */
#include <gtest/gtest.h>

#include <string>

#include "Platform/Http/HttpCookie.h"

using namespace vorli::platform;
using namespace vorli::platform::http;

namespace {

// The clock handed to the parser, in seconds since 1970. Max-Age counts from it, so Max-Age=60
// must give exactly 1700000060.
constexpr double kNow = 1'700'000'000;

// The url must be one that Url::parse accepts, because its result is dereferenced unchecked. The
// fields are taken by value so that each string can be moved into the headers.
std::vector<HttpCookie> parse(std::vector<std::string> fields, const std::string& url = "https://auth.example.com") {
    HttpHeaders headers;
    for (auto& field : fields) headers.add("Set-Cookie", std::move(field));
    return HttpCookie::cookies(headers, *url::Url::parse(url), kNow);
}

// The second field shows the tolerance: attribute names match in any case, and blanks around name
// and value go while inner ones stay, so " r 2 " becomes "r 2".
TEST(HttpCookie, RecordsEveryAttributeOfEachFieldInOrder) {
    auto cookies = parse({"__Host-vorli_access=a1; Path=/; Secure; HttpOnly; SameSite=Lax",
                          "__Host-vorli_refresh = r 2 ;secure;HTTPONLY;path=/",
                          "plain=v"});
    ASSERT_EQ(cookies.size(), 3u);
    EXPECT_EQ(cookies[0].name, "__Host-vorli_access");
    EXPECT_EQ(cookies[0].value, "a1");
    EXPECT_EQ(cookies[0].domain, "auth.example.com");
    EXPECT_EQ(cookies[0].path, "/");
    EXPECT_TRUE(cookies[0].secure);
    EXPECT_TRUE(cookies[0].httpOnly);
    EXPECT_FALSE(cookies[0].expiresDate.has_value());
    EXPECT_EQ(cookies[1].name, "__Host-vorli_refresh");
    EXPECT_EQ(cookies[1].value, "r 2");
    EXPECT_TRUE(cookies[1].secure);
    EXPECT_TRUE(cookies[1].httpOnly);
    EXPECT_EQ(cookies[2].name, "plain");
    EXPECT_FALSE(cookies[2].secure);
    EXPECT_FALSE(cookies[2].httpOnly);
}

// A bad field is skipped without costing its neighbours: no equals sign, an empty name, or nothing
// ahead of the first semicolon.
TEST(HttpCookie, FieldsWithoutANameValuePairAreDropped) {
    auto cookies = parse({"novalue", "=nameless", "; Path=/", "ok=1"});
    ASSERT_EQ(cookies.size(), 1u);
    EXPECT_EQ(cookies[0].name, "ok");
}

TEST(HttpCookie, DomainAndPathFollowRfc6265) {
    struct Case {
        const char* field;
        const char* url;
        bool kept;
        const char* domain;
        const char* path;
    };
    // Without a usable Domain the cookie keeps the bare host; with one, the domain is lower-cased
    // and gets a leading dot. ample.com is refused although example.com ends in those letters, as
    // the match must fall on a label boundary. A missing or relative Path yields the request path
    // up to its last slash, so /v1/x gives /v1.
    const Case cases[] = {
        {"a=1", "https://auth.example.com", true, "auth.example.com", "/"},
        {"a=1; Domain=example.com", "https://auth.example.com", true, ".example.com", "/"},
        {"a=1; Domain=.Auth.Example.com", "https://auth.example.com", true, ".auth.example.com", "/"},
        {"a=1; Domain=other.com", "https://auth.example.com", false, "", ""},
        {"a=1; Domain=ample.com", "https://auth.example.com", false, "", ""},
        {"a=1; Domain=", "https://auth.example.com", true, "auth.example.com", "/"},
        {"a=1", "https://auth.example.com/v1/auth/web-session", true, "auth.example.com", "/v1/auth"},
        {"a=1; Path=relative", "https://auth.example.com/v1/x", true, "auth.example.com", "/v1"},
        {"a=1; Path=/deep/path", "https://auth.example.com", true, "auth.example.com", "/deep/path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        auto cookies = parse({c.field}, c.url);
        ASSERT_EQ(cookies.size(), c.kept ? 1u : 0u);
        if (c.kept) {
            EXPECT_EQ(cookies[0].domain, c.domain);
            EXPECT_EQ(cookies[0].path, c.path);
        }
    }
}

TEST(HttpCookie, ExpiryFromExpiresAndMaxAge) {
    struct Case {
        const char* field;
        std::optional<double> expires;
    };
    // An unreadable date or number leaves the cookie without an expiry instead of dropping it, and
    // a cookie already expired is still returned.
    const Case cases[] = {
        {"a=1; Expires=Wed, 21 Oct 2015 07:28:00 GMT", 1445412480},
        {"a=1; Expires=Wednesday, 21-Oct-15 07:28:00 GMT", 1445412480},
        {"a=1; Expires=Thu Jan  1 00:00:00 1970", 0},
        {"a=1; Expires=not a date", std::nullopt},
        {"a=1; Expires=Mon, 30 Feb 2015 07:28:00 GMT", std::nullopt},
        {"a=1; Expires=Wed, 21 Oct 2015 24:28:00 GMT", std::nullopt},
        {"a=1; Max-Age=60", kNow + 60},
        {"a=1; Max-Age=0", 0},
        {"a=1; Max-Age=-5", 0},
        {"a=1; Max-Age=1x", std::nullopt},
        // A lifetime beyond any date, however many digits it has, ends at the latest date.
        {"a=1; Max-Age=9223372036854775807", HttpCookie::latestExpiry},
        {"a=1; Max-Age=99999999999999999999999999999999", HttpCookie::latestExpiry},
        {"a=1; Max-Age=-99999999999999999999999999999999", 0},
        // Max-Age wins whatever the order.
        {"a=1; Max-Age=60; Expires=Wed, 21 Oct 2015 07:28:00 GMT", kNow + 60},
        {"a=1; Expires=Wed, 21 Oct 2015 07:28:00 GMT; Max-Age=60", kNow + 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        auto cookies = parse({c.field});
        ASSERT_EQ(cookies.size(), 1u);
        // Compares optionals, so an expiry of 0 (already over) is told apart from no expiry at
        // all.
        EXPECT_EQ(cookies[0].expiresDate, c.expires);
    }
}

}  // namespace
