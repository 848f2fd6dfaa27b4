#pragma once

#include <optional>
#include <string>

namespace vorli::platform::http {

// A server on this machine whose certificate was issued by an authority of its own, which the
// system's trust store does not know (a service made for a test run). It is trusted for its one
// host and nowhere else: the HTTPS session verifies that host against the authority instead of
// the system's, and a web view accepts exactly the server's certificate for that host.
struct LoopbackServerTrust {
    std::string host;                     // exactly as Url::host() gives it ("127.0.0.1", "[::1]")
    std::string certificateAuthorityPem;  // the authority that issued the server's certificate
    std::string serverCertificatePem;     // the server's own certificate
};

// True for a literal loopback address as a URL writes it: IPv4 127.0.0.0/8 or "[::1]". Names
// ("localhost" included) are not: what they resolve to is not the URL's to say.
bool isLoopbackHost(const std::string& host);

// From the PEM text of a server's chain: the server's certificate, then the self-signed
// authority that issued it, and nothing else. Nothing unless the host is a loopback address and
// the server's certificate verifies against that authority as a TLS server certificate for the
// host (signature, validity period, usage and the address in its alternative names).
std::optional<LoopbackServerTrust> loopbackServerTrust(const std::string& chainPem, const std::string& host);

}  // namespace vorli::platform::http
