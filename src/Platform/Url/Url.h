#pragma once

#include <optional>
#include <string>
#include <string_view>

// URL components, as the platform's URL and URLComponents give them.
namespace vorli::platform::url {

// An absolute URL split into its parts. Parts keep their percent-encoding and letter case as
// written (compare schemes and hosts without case where a rule says so). Only absolute URLs
// with a host parse.
class Url {
public:
    // The URL of the text, or nothing when the text is not an absolute URL with a host
    // (also on spaces, control characters or a port outside 1..65535; no trimming).
    static std::optional<Url> parse(std::string_view text);

    const std::string& scheme() const { return scheme_; }
    const std::optional<std::string>& user() const { return user_; }
    const std::optional<std::string>& password() const { return password_; }
    // For an IPv6 literal, the address within its brackets, as in "[::1]".
    const std::string& host() const { return host_; }
    // The port written in the URL, if any.
    const std::optional<int>& port() const { return port_; }
    // The written port, else the scheme's default (443 for https, 80 for http), else none.
    std::optional<int> effectivePort() const;
    // "/" when the URL has no path.
    const std::string& path() const { return path_; }
    const std::optional<std::string>& query() const { return query_; }
    const std::optional<std::string>& fragment() const { return fragment_; }

    // The whole URL as text.
    const std::string& string() const { return text_; }

    // A reference resolved against this URL (RFC 3986), made absolute; nothing when the
    // result does not parse.
    std::optional<Url> resolving(std::string_view reference) const;

    friend bool operator==(const Url& a, const Url& b) { return a.text_ == b.text_; }

private:
    Url() = default;
    // Fills the parts from a handle of libcurl's URL API (a CURLU*).
    static std::optional<Url> fromHandle(void* handle, std::string_view writtenScheme);

    std::string text_;
    std::string scheme_;
    std::optional<std::string> user_;
    std::optional<std::string> password_;
    std::string host_;
    std::optional<int> port_;
    std::string path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

}  // namespace vorli::platform::url
