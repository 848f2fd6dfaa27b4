#include "Platform/Url/Url.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "Platform/Text/Text.h"

namespace vorli::platform::url {

namespace {

struct UrlHandleDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

struct CurlTextDeleter {
    void operator()(char* text) const { curl_free(text); }
};

// Parts are asked for as written: no decoding, no default port filled in, no scheme guessed.
std::optional<std::string> part(CURLU* handle, CURLUPart which) {
    char* raw = nullptr;
    if (curl_url_get(handle, which, &raw, 0) != CURLUE_OK || raw == nullptr) {
        return std::nullopt;
    }
    std::unique_ptr<char, CurlTextDeleter> owned(raw);
    return std::string(raw);
}

bool hasForbiddenCharacter(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7f;
    });
}

// Flags shared by parsing and resolving: any scheme is accepted as the platform's URL
// does, but nothing is guessed or rewritten behind the caller's back.
constexpr unsigned int kParseFlags = CURLU_NON_SUPPORT_SCHEME;

// The scheme as the text writes it (RFC 3986: a letter, then letters, digits, "+", "-", "."
// up to the first ":"), or nothing for a reference without a scheme.
std::string_view schemeOf(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) {
        return {};
    }
    const std::string_view scheme = text.substr(0, colon);
    const bool valid = std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
    return valid ? scheme : std::string_view{};
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
    // libcurl would quietly percent-encode spaces or strip them; the platform's parser
    // refuses such text, and so do we.
    if (text.empty() || hasForbiddenCharacter(text)) {
        return std::nullopt;
    }
    // libcurl reads "https:///p" as the host "p"; for the platform that URL has no host.
    if (auto authority = text.find("://"); authority != std::string_view::npos &&
                                           text.substr(authority + 3, 1) == "/") {
        return std::nullopt;
    }
    UrlHandle handle(curl_url());
    if (!handle) {
        return std::nullopt;
    }
    std::string copy(text);
    if (curl_url_set(handle.get(), CURLUPART_URL, copy.c_str(), kParseFlags) != CURLUE_OK) {
        return std::nullopt;
    }
    return fromHandle(static_cast<void*>(handle.get()), schemeOf(text));
}

std::optional<Url> Url::resolving(std::string_view reference) const {
    if (hasForbiddenCharacter(reference)) {
        return std::nullopt;
    }
    UrlHandle handle(curl_url());
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, text_.c_str(), kParseFlags) != CURLUE_OK) {
        return std::nullopt;
    }
    std::string copy(reference);
    if (curl_url_set(handle.get(), CURLUPART_URL, copy.c_str(), kParseFlags) != CURLUE_OK) {
        return std::nullopt;
    }
    const std::string_view referenceScheme = schemeOf(reference);
    return fromHandle(static_cast<void*>(handle.get()), referenceScheme.empty() ? std::string_view(scheme_) : referenceScheme);
}

std::optional<int> Url::effectivePort() const {
    if (port_) {
        return port_;
    }
    const std::string scheme = text::asciiLowercased(scheme_);
    if (scheme == "https") {
        return 443;
    }
    if (scheme == "http") {
        return 80;
    }
    return std::nullopt;
}

std::optional<Url> Url::fromHandle(void* opaque, std::string_view writtenScheme) {
    auto* handle = static_cast<CURLU*>(opaque);
    Url url;
    auto scheme = part(handle, CURLUPART_SCHEME);
    auto host = part(handle, CURLUPART_HOST);
    auto text = part(handle, CURLUPART_URL);
    if (!scheme || !host || host->empty() || !text) {
        return std::nullopt;
    }
    // libcurl lower-cases the scheme; the platform's URL keeps it, and the host, as written.
    url.scheme_ = *scheme;
    if (writtenScheme.size() == scheme->size() && text::asciiLowercased(writtenScheme) == *scheme) {
        url.scheme_ = std::string(writtenScheme);
        text->replace(0, writtenScheme.size(), writtenScheme);
    }
    url.host_ = *host;
    url.user_ = part(handle, CURLUPART_USER);
    url.password_ = part(handle, CURLUPART_PASSWORD);
    if (auto port = part(handle, CURLUPART_PORT)) {
        // libcurl has already refused anything but digits in 0..65535.
        int value = std::stoi(*port);
        if (value < 1) {
            return std::nullopt;
        }
        url.port_ = value;
    }
    url.path_ = part(handle, CURLUPART_PATH).value_or("/");
    url.query_ = part(handle, CURLUPART_QUERY);
    url.fragment_ = part(handle, CURLUPART_FRAGMENT);
    url.text_ = *text;
    return url;
}

}  // namespace vorli::platform::url
