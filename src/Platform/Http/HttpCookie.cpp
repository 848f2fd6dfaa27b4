/*
 * Turns the Set-Cookie fields of a reply into cookie records, each field parsed on its own so that
 * a refused one does not stop the others. Every field goes to parseSetCookie, which splits off the
 * name and value, gathers the attributes in a loop and only then settles expiry, domain and path,
 * since a later attribute can replace an earlier one. Expires goes through parseCookieDate, and a
 * Domain is held against the request's host by domainMatches. The parsers work on views into the
 * field and share no state; the finished cookie owns its strings.
 */
#include "Platform/Http/HttpCookie.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <limits>
#include <string_view>

#include "Platform/Text/Text.h"

namespace vorli::platform::http {

namespace {

std::string_view trimmed(std::string_view text) {
    auto isSpace = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

// The colon (0x3a) falls between the second and third range and so is no delimiter: "10:18:14"
// must stay one token for parseTime. The hyphen (0x2d) is one, so "09-Jun-21" splits into three
// tokens.
bool isDelimiter(unsigned char c) {
    return c == 0x09 || (c >= 0x20 && c <= 0x2f) || (c >= 0x3b && c <= 0x40) || (c >= 0x5b && c <= 0x60) ||
           (c >= 0x7b && c <= 0x7e);
}

// Leading digits of a token, between min and max of them, as a number.
std::optional<int> leadingDigits(std::string_view token, std::size_t minimum, std::size_t maximum) {
    std::size_t count = 0;
    while (count < token.size() && std::isdigit(static_cast<unsigned char>(token[count]))) ++count;
    // A longer run is refused, not cut short: with a maximum of 2, "2021" gives nothing and so is
    // not mistaken for day 20. Text after the digits is allowed, so "9th" gives 9.
    if (count < minimum || count > maximum) return std::nullopt;
    int value = 0;
    std::from_chars(token.data(), token.data() + count, value);
    return value;
}

struct TimeOfDay {
    int hour, minute, second;
};

// hms-time = time-field ":" time-field ":" time-field, each 1*2DIGIT, then non-digits.
std::optional<TimeOfDay> parseTime(std::string_view token) {
    int fields[3] = {};
    std::size_t position = 0;
    for (int index = 0; index < 3; ++index) {
        std::size_t start = position;
        // Up to three digits are read although two are the limit: the third makes the count 3,
        // which is refused below, and the cap keeps the number from overflowing on a long run.
        while (position < token.size() && position - start < 3 && std::isdigit(static_cast<unsigned char>(token[position]))) {
            fields[index] = fields[index] * 10 + (token[position] - '0');
            ++position;
        }
        std::size_t count = position - start;
        if (count < 1 || count > 2) return std::nullopt;
        if (index < 2) {
            if (position >= token.size() || token[position] != ':') return std::nullopt;
            ++position;
        }
    }
    if (position < token.size() && std::isdigit(static_cast<unsigned char>(token[position]))) return std::nullopt;
    return TimeOfDay{fields[0], fields[1], fields[2]};
}

// The cookie-date algorithm of RFC 6265 section 5.1.1.
std::optional<double> parseCookieDate(std::string_view text) {
    std::optional<int> hour, minute, second, day, month, year;
    static constexpr std::string_view months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                  "jul", "aug", "sep", "oct", "nov", "dec"};
    std::size_t position = 0;
    while (position < text.size()) {
        while (position < text.size() && isDelimiter(static_cast<unsigned char>(text[position]))) ++position;
        std::size_t end = position;
        while (end < text.size() && !isDelimiter(static_cast<unsigned char>(text[end]))) ++end;
        std::string_view token = text.substr(position, end - position);
        position = end;
        if (token.empty()) continue;
        // Each token fills the first still empty part that accepts it, tried as time, day, month,
        // then year. The order matters: in "09 Jun 21", 09 becomes the day, and 21 can become the
        // year only because the day is already taken. Tokens that fit nothing, such as "Wed" or
        // "GMT", are passed over.
        if (!hour) {
            if (auto time = parseTime(token)) {
                hour = time->hour, minute = time->minute, second = time->second;
                continue;
            }
        }
        if (!day) {
            if (auto d = leadingDigits(token, 1, 2)) {
                day = d;
                continue;
            }
        }
        if (!month && token.size() >= 3) {
            // Three letters decide, in any case, so "June" and "JUN" both give 6.
            std::string prefix = text::asciiLowercased(token.substr(0, 3));
            auto found = std::find(std::begin(months), std::end(months), prefix);
            if (found != std::end(months)) {
                month = static_cast<int>(found - std::begin(months)) + 1;
                continue;
            }
        }
        if (!year) {
            if (auto y = leadingDigits(token, 2, 4)) {
                year = y;
                continue;
            }
        }
    }
    if (!hour || !day || !month || !year) return std::nullopt;
    // Two-digit years are widened before the range check below: 94 becomes 1994 and 21 becomes
    // 2021. A result of the first line is at least 1970, so the second leaves it alone.
    if (*year >= 70 && *year <= 99) *year += 1900;
    if (*year >= 0 && *year <= 69) *year += 2000;
    if (*day < 1 || *day > 31 || *year < 1601 || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    std::tm calendar{};
    calendar.tm_year = *year - 1900;
    calendar.tm_mon = *month - 1;
    calendar.tm_mday = *day;
    calendar.tm_hour = *hour;
    calendar.tm_min = *minute;
    calendar.tm_sec = *second;
    // timegm reads the fields as UTC, whatever the local time zone, and normalises them in place;
    // the check after it relies on that.
    std::time_t seconds = ::timegm(&calendar);
    // A day past the month's end (Feb 30) would roll over: the date does not exist.
    if (calendar.tm_mday != *day) return std::nullopt;
    return static_cast<double>(seconds);
}

bool domainMatches(const std::string& host, const std::string& domain) {
    if (host == domain) return true;
    return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.' &&
           std::none_of(host.begin(), host.end(), [](char c) { return c == ':' || c == '['; }) &&
           !std::all_of(host.begin(), host.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.'; });
}

// The path up to, but without, its last slash: "/a/b" gives "/a", while "/a" and an empty path
// give "/".
std::string defaultPath(const std::string& path) {
    if (path.empty() || path[0] != '/') return "/";
    auto slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::optional<HttpCookie> parseSetCookie(std::string_view field, const url::Url& url, double now) {
    auto semicolon = field.find(';');
    std::string_view pair = field.substr(0, semicolon);
    // Only the first "=" separates, so "a=b=c" has the value "b=c". An empty value is accepted, an
    // empty name is not.
    auto equals = pair.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    HttpCookie cookie;
    cookie.name = std::string(trimmed(pair.substr(0, equals)));
    cookie.value = std::string(trimmed(pair.substr(equals + 1)));
    if (cookie.name.empty()) return std::nullopt;

    std::optional<std::string> domainAttribute;
    std::optional<std::string> pathAttribute;
    std::optional<double> expires;
    std::optional<double> maxAge;
    std::string_view rest = semicolon == std::string_view::npos ? std::string_view() : field.substr(semicolon + 1);
    while (!rest.empty()) {
        auto next = rest.find(';');
        std::string_view attribute = rest.substr(0, next);
        rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
        auto attributeEquals = attribute.find('=');
        std::string name = text::asciiLowercased(trimmed(attribute.substr(0, attributeEquals)));
        std::string_view value =
            attributeEquals == std::string_view::npos ? std::string_view() : trimmed(attribute.substr(attributeEquals + 1));
        if (name == "expires") {
            // A date that does not parse leaves an earlier valid Expires in force.
            if (auto date = parseCookieDate(value)) expires = date;
        } else if (name == "max-age") {
            std::string_view digits = value.starts_with('-') ? value.substr(1) : value;
            // Anything but digits after an optional minus, "+5" or "1h" for instance, leaves the
            // attribute ignored.
            if (!digits.empty() && std::all_of(digits.begin(), digits.end(),
                                               [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
                long long seconds = 0;
                auto [end, error] = std::from_chars(value.data() + (value.starts_with('-') ? 1 : 0),
                                                    value.data() + value.size(), seconds);
                (void)end;
                // The digits were parsed without their sign, so a number too large for long long
                // becomes the largest double first and takes its sign afterwards. With now at
                // 1000, "3600" gives 4600 and "-5" gives 0.
                double delta = error == std::errc() ? static_cast<double>(seconds) : std::numeric_limits<double>::max();
                if (value.starts_with('-')) delta = -delta;
                // Zero or less expires the cookie at once; a lifetime of any length ends by the
                // latest date there is.
                maxAge = delta <= 0 ? 0.0 : std::min(now + delta, HttpCookie::latestExpiry);
            }
        } else if (name == "domain") {
            if (!value.empty()) {
                // A lone "." leaves an empty domain, which is treated further down as if there
                // were no Domain.
                std::string_view bare = value.starts_with('.') ? value.substr(1) : value;
                domainAttribute = text::asciiLowercased(bare);
            }
        } else if (name == "path") {
            // A path that does not start with a slash also clears an earlier one, so the default
            // path applies.
            pathAttribute = !value.empty() && value[0] == '/' ? std::optional<std::string>(std::string(value))
                                                              : std::nullopt;
        } else if (name == "secure") {
            cookie.secure = true;
        } else if (name == "httponly") {
            cookie.httpOnly = true;
        }
    }
    // Max-Age wins over Expires whichever came first in the field.
    cookie.expiresDate = maxAge ? maxAge : expires;
    if (cookie.expiresDate) cookie.expiresDate = std::min(*cookie.expiresDate, HttpCookie::latestExpiry);
    if (domainAttribute && !domainAttribute->empty()) {
        // The attribute was lower-cased when it was read, so the host must be too before the two
        // are compared.
        if (!domainMatches(text::asciiLowercased(url.host()), *domainAttribute)) return std::nullopt;
        cookie.domain = "." + *domainAttribute;
    } else {
        // A host-only cookie takes the request's host as it is written.
        cookie.domain = url.host();
    }
    cookie.path = pathAttribute.value_or(defaultPath(url.path()));
    return cookie;
}

}  // namespace

std::vector<HttpCookie> HttpCookie::cookies(const HttpHeaders& responseHeaders, const url::Url& url, double now) {
    std::vector<HttpCookie> result;
    for (const auto& field : responseHeaders.values("Set-Cookie")) {
        if (auto cookie = parseSetCookie(field, url, now)) result.push_back(std::move(*cookie));
    }
    return result;
}

}  // namespace vorli::platform::http
