/*
 * Sorts libcurl results into a small set of error kinds and gives each kind a numeric code and a
 * name. A failed transfer passes through httpErrorKindForCurlCode first; the HttpError built from
 * that kind puts its name into the message and looks its code up on demand.
 */
#include "Platform/Http/HttpError.h"

#include <curl/curl.h>

#include <cerrno>

namespace vorli::platform::http {

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new kind. The return after it serves only values outside the enumeration.
int urlErrorCode(HttpErrorKind kind) {
    switch (kind) {
        case HttpErrorKind::timedOut: return -1001;
        case HttpErrorKind::cannotFindHost: return -1003;
        case HttpErrorKind::cannotConnectToHost: return -1004;
        case HttpErrorKind::networkConnectionLost: return -1005;
        case HttpErrorKind::notConnectedToInternet: return -1009;
        case HttpErrorKind::badServerResponse: return -1011;
        case HttpErrorKind::secureConnectionFailed: return -1200;
        case HttpErrorKind::unsupportedURL: return -1002;
        case HttpErrorKind::cancelled: return -999;
        case HttpErrorKind::unknown: return -1;
    }
    return -1;
}

const char* httpErrorKindName(HttpErrorKind kind) {
    switch (kind) {
        case HttpErrorKind::timedOut: return "timedOut";
        case HttpErrorKind::cannotFindHost: return "cannotFindHost";
        case HttpErrorKind::cannotConnectToHost: return "cannotConnectToHost";
        case HttpErrorKind::networkConnectionLost: return "networkConnectionLost";
        case HttpErrorKind::notConnectedToInternet: return "notConnectedToInternet";
        case HttpErrorKind::badServerResponse: return "badServerResponse";
        case HttpErrorKind::secureConnectionFailed: return "secureConnectionFailed";
        case HttpErrorKind::unsupportedURL: return "unsupportedURL";
        case HttpErrorKind::cancelled: return "cancelled";
        case HttpErrorKind::unknown: return "unknown";
    }
    return "unknown";
}

// The two extra arguments each matter for one result only: osErrno for a failed connect,
// tlsVerdict for a failed handshake. Other codes ignore them.
HttpErrorKind httpErrorKindForCurlCode(int curlCode, long osErrno, bool tlsVerdict) {
    switch (static_cast<CURLcode>(curlCode)) {
        case CURLE_OPERATION_TIMEDOUT:
            return HttpErrorKind::timedOut;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return HttpErrorKind::cannotFindHost;
        case CURLE_COULDNT_CONNECT:
            // No route at all means this machine has no network; anything else (refused,
            // host unreachable) is the far side's doing.
            if (osErrno == ENETUNREACH || osErrno == ENETDOWN) {
                return HttpErrorKind::notConnectedToInternet;
            }
            return HttpErrorKind::cannotConnectToHost;
        // In these cases the exchange broke off or brought nothing back, so the connection is
        // taken as lost.
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
            return HttpErrorKind::networkConnectionLost;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_HTTP3:
        case CURLE_FILESIZE_EXCEEDED:
            return HttpErrorKind::badServerResponse;
        case CURLE_SSL_CONNECT_ERROR:
            // A reset or an end of the connection mid-handshake (a Wi-Fi hand-over, a flaky
            // access point) says nothing about the server's TLS.
            return tlsVerdict ? HttpErrorKind::secureConnectionFailed : HttpErrorKind::networkConnectionLost;
        // These name a definite TLS or certificate problem, so they count as a secure connection
        // failure whatever tlsVerdict says.
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CLIENTCERT:
            return HttpErrorKind::secureConnectionFailed;
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return HttpErrorKind::unsupportedURL;
        // The session's progress callback returns 1 once a stop is requested, and libcurl then
        // reports this code.
        case CURLE_ABORTED_BY_CALLBACK:
            return HttpErrorKind::cancelled;
        // CURLE_WRITE_ERROR would end up here. The session therefore deals with bodies it ended at
        // its size bound before it asks for a kind.
        default:
            return HttpErrorKind::unknown;
    }
}

// The message reads like "timedOut: detail". The base class is built before kind_, so the name has
// to come from the parameter.
HttpError::HttpError(HttpErrorKind kind, std::string detail)
    : std::runtime_error(std::string(httpErrorKindName(kind)) + ": " + detail), kind_(kind) {}

}  // namespace vorli::platform::http
