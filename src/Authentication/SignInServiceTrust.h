#pragma once

#include <optional>

#include "Platform/Http/LoopbackServerTrust.h"

namespace vorli {

// The Info key that names a PEM file with the certificate chain of a sign-in service on this
// machine (its certificate, then its own authority). The build never writes it: only a test
// run's own Info dictionary does, for a service it started on loopback.
inline constexpr const char* kLoopbackCertificateChainInfoKey = "VORLILoopbackCertificateChain";

// What the app trusts for the sign-in service's host beyond the system's authorities: nothing,
// unless the Info dictionary names a chain file and the service's base URL ("VORLIAuthBaseURL")
// is on a loopback address that the chain's certificate is valid for. The sign-in client then
// verifies that host against the chain's authority, and the portal's web view accepts the
// chain's certificate for that host; every other host is untouched. A missing, unreadable or
// unfitting file is no trust at all, so the service then fails as untrusted.
std::optional<platform::http::LoopbackServerTrust> signInServiceTrust();

}  // namespace vorli
