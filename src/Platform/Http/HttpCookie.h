#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Platform/Http/HttpMessage.h"
#include "Platform/Url/Url.h"

namespace vorli::platform::http {

// A cookie as the platform's HTTPCookie records it from a Set-Cookie field.
struct HttpCookie {
    std::string name;
    std::string value;
    // The request host for a host-only cookie; "." followed by the Domain attribute
    // (lower-cased, its own leading dot dropped) otherwise.
    std::string domain;
    std::string path;
    bool secure = false;
    bool httpOnly = false;
    // Seconds since 1970; none for a session cookie. Never later than latestExpiry.
    std::optional<double> expiresDate;

    // 9999-12-31 23:59:59 UTC: a lifetime longer than any date can hold ends there.
    static constexpr double latestExpiry = 253402300799.0;

    // The cookies of a reply's Set-Cookie fields for the URL it came from (RFC 6265,
    // section 5.2 and 5.3 steps 4-7), in order. A field without "=" in its first pair,
    // with an empty name, or with a Domain the host does not match is dropped.
    // `now` (seconds since 1970) anchors Max-Age.
    static std::vector<HttpCookie> cookies(const HttpHeaders& responseHeaders, const url::Url& url, double now);
};

}  // namespace vorli::platform::http
