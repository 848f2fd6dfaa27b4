#pragma once

#include <stdexcept>
#include <string>

// Transport failures of the URL session, with the platform's URL error codes.
namespace vorli::platform::http {

enum class HttpErrorKind {
    timedOut,                // -1001
    cannotFindHost,          // -1003
    cannotConnectToHost,     // -1004
    networkConnectionLost,   // -1005
    notConnectedToInternet,  // -1009
    badServerResponse,       // -1011
    secureConnectionFailed,  // -1200
    unsupportedURL,          // -1002
    cancelled,               // -999
    unknown,                 // -1
};

// The platform's numeric code of a kind.
int urlErrorCode(HttpErrorKind kind);
const char* httpErrorKindName(HttpErrorKind kind);

// The kind of a libcurl result code; the operating system's errno of a failed connect
// tells a missing network apart from a host that refuses. `tlsVerdict` says whether a failed
// TLS handshake came to a verdict (an alert sent or received, or a peer that answered with no
// TLS): one that ends without a verdict was cut off by the network (reset, or closed), which is
// a lost connection, not a TLS failure.
HttpErrorKind httpErrorKindForCurlCode(int curlCode, long osErrno, bool tlsVerdict);

class HttpError : public std::runtime_error {
public:
    HttpError(HttpErrorKind kind, std::string detail);

    HttpErrorKind kind() const { return kind_; }
    int code() const { return urlErrorCode(kind_); }

private:
    HttpErrorKind kind_;
};

}  // namespace vorli::platform::http
