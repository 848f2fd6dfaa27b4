#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>

#include "Platform/Http/HttpError.h"
#include "Platform/Http/HttpMessage.h"

// The URL session: an ephemeral connection that keeps nothing between requests.
namespace vorli::platform::http {

// Authorities (PEM) trusted for the requests to one host only, in place of the system's: a
// service on this machine with a certificate of its own authority. Requests to every other host
// are verified against the system's trust store as usual.
struct HostCertificateAuthorities {
    std::string host;  // exactly as Url::host() gives it
    std::string certificateAuthorities;
};

struct HttpSessionConfiguration {
    // How long a request may wait for further data (connecting included) before it fails
    // with timedOut.
    std::chrono::seconds timeout{20};
    // Certificates (PEM) the server's chain must end in instead of the system's trust
    // store. Verification of the chain and of the host name is never turned off.
    std::optional<std::string> certificateAuthorities{};
    // Authorities for one host; where both are set, these win for that host.
    std::optional<HostCertificateAuthorities> hostCertificateAuthorities{};
    // Plain http is refused unless this is set (tests that show what happens on it).
    bool allowsPlainHttp = false;
    // The longest reply body taken. A success (2xx) with a longer one fails with
    // badServerResponse as soon as its length is announced or its data passes the bound; a reply
    // of any other status stays its status, with its body cut at the bound and the rest not
    // read. No more than the bound is ever held.
    std::optional<std::size_t> maximumBodyBytes{};
};

// No cookie storage, no cache, redirects never followed (a 3xx comes back as the reply),
// TLS always verified. Each request uses its own connection; the session has no mutable
// state and may serve several threads at once.
class HttpSession {
public:
    explicit HttpSession(HttpSessionConfiguration configuration = {});

    // Sends the request and waits on the calling thread for the whole reply. Any status is
    // a reply; transport failures throw HttpError. A stop requested on the token ends the
    // request with cancelled.
    HttpResponse perform(const HttpRequest& request, std::stop_token stop = {}) const;

    const HttpSessionConfiguration& configuration() const { return configuration_; }

private:
    HttpSessionConfiguration configuration_;
};

}  // namespace vorli::platform::http
