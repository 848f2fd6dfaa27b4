#include "Platform/Http/HttpSession.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "Platform/Text/Text.h"

namespace vorli::platform::http {

namespace {

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            throw HttpError(HttpErrorKind::unknown, "libcurl could not be initialised");
        }
    });
}

bool isToken(std::string_view name) {
    static constexpr std::string_view separators = "()<>@,;:\\\"/[]?={} \t";
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte > 0x20 && byte < 0x7f && separators.find(c) == std::string_view::npos;
    });
}

bool isFieldValue(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

void append(HeaderList& list, const std::string& line) {
    curl_slist* extended = curl_slist_append(list.get(), line.c_str());
    if (extended == nullptr) {
        throw std::bad_alloc();
    }
    (void)list.release();
    list.reset(extended);
}

// The request's own fields, plus blanks that stop libcurl from adding fields of its own
// that the caller did not ask for.
HeaderList headerListFor(const HttpRequest& request) {
    HeaderList list;
    for (const auto& [name, value] : request.headers.fields()) {
        if (!isToken(name) || !isFieldValue(value)) {
            throw std::invalid_argument("HTTP header field with an unusable name or value");
        }
        // "Name:" would tell libcurl to drop the field; "Name;" sends it empty.
        append(list, value.empty() ? name + ";" : name + ": " + value);
    }
    // A body would otherwise be labelled as a form, and a large one would wait for
    // "100 Continue".
    if (!request.headers.contains("Content-Type")) {
        append(list, "Content-Type:");
    }
    if (!request.headers.contains("Expect")) {
        append(list, "Expect:");
    }
    return list;
}

struct Reply {
    HttpHeaders headers;
    Data body;
    std::optional<std::size_t> maximumBodyBytes;
    // Whether the reply can have a body: not one to HEAD, whose Content-Length tells of a body
    // that is not sent.
    bool expectsBody = true;
    // The status of the reply whose header or body is coming in: an interim reply's (1xx) until
    // the final one's status line replaces it. 0 when the status line gave none.
    int status = 0;
    // Between a status line and the blank line that ends its header; a trailer after a chunked
    // body comes outside it.
    bool inHeader = false;
    // A success whose body passed the bound: a failed request.
    bool overLong = false;
    // A reply of another status whose body was cut at the bound: a complete reply.
    bool cut = false;
    // Set by the TLS layer's message callback, on the thread that performs the request.
    bool tlsVerdict = false;
};

// Only a success stands or falls with its body. A status line that gave no status is held to
// the bound as a success would be.
bool isBoundToItsBody(int status) { return status == 0 || (status >= 200 && status < 300); }

std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* context) {
    auto* reply = static_cast<Reply*>(context);
    const std::size_t length = size * count;
    if (reply->maximumBodyBytes && length > *reply->maximumBodyBytes - reply->body.size()) {
        if (isBoundToItsBody(reply->status)) {
            reply->overLong = true;
            return 0;  // ends the transfer
        }
        // An error page or a redirect is its status whatever its body says: what fits is kept,
        // and the rest is not waited for (a body that never ends would otherwise hold the
        // request for good).
        const std::size_t fits = *reply->maximumBodyBytes - reply->body.size();
        reply->body.insert(reply->body.end(), data, data + fits);
        reply->cut = true;
        return 0;  // ends the transfer
    }
    reply->body.insert(reply->body.end(), data, data + length);
    return length;
}

// Whether the handshake came to a TLS verdict: an alert sent or received (other than the
// close_notify of an orderly end), or a reply that is no TLS at all. Without one, a failed
// handshake was cut off by the network. Called by the TLS layer on the requesting thread.
void watchTls(int, int, int contentType, const void* data, std::size_t length, SSL*, void* context) {
    auto* reply = static_cast<Reply*>(context);
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (contentType == SSL3_RT_ALERT && length >= 2 && bytes[1] != SSL3_AD_CLOSE_NOTIFY) {
        reply->tlsVerdict = true;
    } else if (contentType == SSL3_RT_HEADER && length >= 5) {
        // A record header: change cipher spec, alert, handshake or application data (20 to 23)
        // of a TLS version (3.x); anything else is a peer that does not speak TLS.
        if (bytes[0] < SSL3_RT_CHANGE_CIPHER_SPEC || bytes[0] > SSL3_RT_APPLICATION_DATA || bytes[1] != 3) {
            reply->tlsVerdict = true;
        }
    }
}

CURLcode prepareTls(CURL*, void* context, void* reply) {
    auto* tls = static_cast<SSL_CTX*>(context);
    SSL_CTX_set_msg_callback(tls, &watchTls);
    SSL_CTX_set_msg_callback_arg(tls, reply);
    return CURLE_OK;
}

std::string_view trimmed(std::string_view text) {
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

// The status of a status line ("HTTP/1.1 503 Service Unavailable", "HTTP/2 200"), or 0.
int statusOf(std::string_view line) {
    const auto space = line.find(' ');
    if (space == std::string_view::npos || line.size() < space + 4) return 0;
    int status = 0;
    for (char c : line.substr(space + 1, 3)) {
        if (c < '0' || c > '9') return 0;
        status = status * 10 + (c - '0');
    }
    return status;
}

// Whether a Content-Length of the header announces more than `bound` bytes.
bool announcesMoreThan(const HttpHeaders& headers, std::size_t bound) {
    for (const auto& length : headers.values("Content-Length")) {
        std::uint64_t value = 0;
        const char* end = length.data() + length.size();
        const auto [parsed, error] = std::from_chars(length.data(), end, value);
        // A value that is no number is libcurl's to refuse.
        if (parsed != end) continue;
        if (error == std::errc::result_out_of_range || (error == std::errc() && value > bound)) return true;
    }
    return false;
}

std::size_t collectHeader(char* data, std::size_t size, std::size_t count, void* context) {
    auto* reply = static_cast<Reply*>(context);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new status line: an interim reply (1xx) came before; only the final one counts.
        reply->headers = HttpHeaders();
        reply->status = statusOf(line);
        reply->inHeader = true;
        return line.size();
    }
    if (trimmed(line).empty()) {
        // The end of a header. A success announced over the bound is refused before any of its
        // body is read; the length of any other reply is no reason to fail it, as its status
        // is the answer. (The status of a reply is only known here: libcurl's own bound on the
        // announced length would refuse an error page of any status.)
        // A 204 has no body, whatever its header says (libcurl reads none).
        if (reply->inHeader && reply->maximumBodyBytes && reply->expectsBody && reply->status != 204 &&
            isBoundToItsBody(reply->status) && announcesMoreThan(reply->headers, *reply->maximumBodyBytes)) {
            reply->overLong = true;
            return 0;  // ends the transfer
        }
        reply->inHeader = false;
        return line.size();
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) {
        return line.size();
    }
    reply->headers.add(std::string(trimmed(line.substr(0, colon))), std::string(trimmed(line.substr(colon + 1))));
    return line.size();
}

int checkStop(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* stop = static_cast<std::stop_token*>(context);
    return stop->stop_requested() ? 1 : 0;
}

template <typename Value>
void setOption(CURL* handle, CURLoption option, Value value) {
    CURLcode result = curl_easy_setopt(handle, option, value);
    if (result != CURLE_OK) {
        throw HttpError(HttpErrorKind::unknown, std::string("libcurl refused an option: ") + curl_easy_strerror(result));
    }
}

}  // namespace

HttpSession::HttpSession(HttpSessionConfiguration configuration) : configuration_(std::move(configuration)) {
    if (configuration_.timeout.count() <= 0) {
        throw std::invalid_argument("HTTP session time-out must be positive");
    }
}

HttpResponse HttpSession::perform(const HttpRequest& request, std::stop_token stop) const {
    const std::string scheme = text::asciiLowercased(request.url.scheme());
    if (scheme != "https" && !(scheme == "http" && configuration_.allowsPlainHttp)) {
        throw HttpError(HttpErrorKind::unsupportedURL, "scheme not allowed: " + scheme);
    }
    if (request.method.empty() || !isToken(request.method)) {
        throw std::invalid_argument("HTTP method is not a token");
    }
    if (stop.stop_requested()) {
        throw HttpError(HttpErrorKind::cancelled, "cancelled before sending");
    }
    initialiseCurlOnce();
    // Ahead of the handle, which may still use them while it is cleaned up.
    char errorBuffer[CURL_ERROR_SIZE] = {};
    Reply reply;
    EasyHandle easy(curl_easy_init());
    if (!easy) {
        throw HttpError(HttpErrorKind::unknown, "no libcurl handle");
    }
    CURL* handle = easy.get();

    setOption(handle, CURLOPT_ERRORBUFFER, errorBuffer);
    setOption(handle, CURLOPT_NOSIGNAL, 1L);
    setOption(handle, CURLOPT_URL, request.url.string().c_str());
    setOption(handle, CURLOPT_PROTOCOLS_STR, configuration_.allowsPlainHttp ? "https,http" : "https");
    setOption(handle, CURLOPT_FOLLOWLOCATION, 0L);
    // The cookie engine stays off (no CURLOPT_COOKIEFILE): nothing is stored or sent.
    setOption(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    setOption(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_blob authorities{};
    const std::string* trusted = configuration_.certificateAuthorities ? &*configuration_.certificateAuthorities : nullptr;
    if (const auto& forHost = configuration_.hostCertificateAuthorities; forHost && request.url.host() == forHost->host) {
        trusted = &forHost->certificateAuthorities;
    }
    if (trusted != nullptr) {
        authorities.data = const_cast<char*>(trusted->data());
        authorities.len = trusted->size();
        authorities.flags = CURL_BLOB_COPY;
        setOption(handle, CURLOPT_CAINFO_BLOB, &authorities);
        // Only the handed authorities, not the system's as well.
        setOption(handle, CURLOPT_CAINFO, static_cast<char*>(nullptr));
        setOption(handle, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    }
    // The time-out is the longest wait for data, not a bound on the whole transfer: a
    // connection must come up within it, and afterwards a stall of that length ends it.
    const long seconds = static_cast<long>(configuration_.timeout.count());
    setOption(handle, CURLOPT_CONNECTTIMEOUT, seconds);
    setOption(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    setOption(handle, CURLOPT_LOW_SPEED_TIME, seconds);

    if (request.method == "HEAD") {
        setOption(handle, CURLOPT_NOBODY, 1L);
    } else if (request.method == "GET" && request.body.empty()) {
        setOption(handle, CURLOPT_HTTPGET, 1L);
    } else {
        // Any other method, or a body: the body goes as it is, even when empty.
        setOption(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        setOption(handle, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(request.body.data()));
        if (request.method != "POST") {
            setOption(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
    }
    HeaderList headers = headerListFor(request);
    setOption(handle, CURLOPT_HTTPHEADER, headers.get());

    setOption(handle, CURLOPT_WRITEFUNCTION, &collectBody);
    setOption(handle, CURLOPT_WRITEDATA, &reply);
    setOption(handle, CURLOPT_HEADERFUNCTION, &collectHeader);
    setOption(handle, CURLOPT_HEADERDATA, &reply);
    setOption(handle, CURLOPT_NOPROGRESS, 0L);
    setOption(handle, CURLOPT_XFERINFOFUNCTION, &checkStop);
    setOption(handle, CURLOPT_XFERINFODATA, &stop);
    setOption(handle, CURLOPT_SSL_CTX_FUNCTION, &prepareTls);
    setOption(handle, CURLOPT_SSL_CTX_DATA, &reply);
    reply.maximumBodyBytes = configuration_.maximumBodyBytes;
    reply.expectsBody = request.method != "HEAD";

    CURLcode result = curl_easy_perform(handle);
    if (reply.overLong) {
        throw HttpError(HttpErrorKind::badServerResponse,
                        "reply body longer than " + std::to_string(*configuration_.maximumBodyBytes) + " bytes");
    }
    if (reply.cut && result == CURLE_WRITE_ERROR) {
        // The transfer was ended on purpose once the body reached the bound: the reply is
        // whole but for the rest of its body.
        result = CURLE_OK;
    }
    if (result != CURLE_OK) {
        long osErrno = 0;
        curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &osErrno);
        std::string detail = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(result);
        throw HttpError(httpErrorKindForCurlCode(result, osErrno, reply.tlsVerdict), detail);
    }
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (status <= 0) {
        throw HttpError(HttpErrorKind::badServerResponse, "no HTTP status");
    }
    HttpResponse response;
    response.statusCode = static_cast<int>(status);
    response.headers = std::move(reply.headers);
    response.body = std::move(reply.body);
    return response;
}

}  // namespace vorli::platform::http
