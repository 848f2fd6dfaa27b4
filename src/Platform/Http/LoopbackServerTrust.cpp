/*
 * Decides whether a PEM chain of two certificates may vouch for a server at a literal loopback
 * address, and hands both back as newly written PEM when it does. The checks run from cheap to
 * costly: the form of the host, the number of certificates, whether the second is a self-issued
 * authority, then OpenSSL's verification. A refusal at any step is an empty optional without a
 * reason. The OpenSSL objects are held by smart pointers, so an early return frees them.
 */
#include "Platform/Http/LoopbackServerTrust.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstring>
#include <memory>
#include <vector>

namespace vorli::platform::http {

namespace {

struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct CertificateDeleter {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct StoreDeleter {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct StoreContextDeleter {
    void operator()(X509_STORE_CTX* context) const { X509_STORE_CTX_free(context); }
};
using Certificate = std::unique_ptr<X509, CertificateDeleter>;

// The address as OpenSSL's verifier reads it: IPv6 without its brackets.
std::string addressText(const std::string& host) {
    // "[::1]" becomes "::1"; an IPv4 address passes through unchanged.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

std::vector<Certificate> certificatesIn(const std::string& pem) {
    std::vector<Certificate> certificates;
    // BIO_new_mem_buf takes an int and reads a negative length as "up to the terminating zero", so
    // a larger size must not reach the cast.
    if (pem.size() > static_cast<std::size_t>(INT_MAX)) return certificates;
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return certificates;
    while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        certificates.emplace_back(certificate);
    }
    // The end of the text leaves a "no start line" behind; it is no failure of anyone else's.
    ERR_clear_error();
    return certificates;
}

std::string pemOf(X509* certificate) {
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) return {};
    // `data` points into the BIO's own buffer, so the text is copied out before the BIO is freed
    // on return.
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// The store holds this one authority and no system certificates, and no intermediates are passed,
// so the authority must have issued the server's certificate directly. The context refers to the
// store and is declared after it, so it is destroyed first.
bool verifies(X509* server, X509* authority, const std::string& host) {
    std::unique_ptr<X509_STORE, StoreDeleter> store(X509_STORE_new());
    std::unique_ptr<X509_STORE_CTX, StoreContextDeleter> context(X509_STORE_CTX_new());
    if (!store || !context || X509_STORE_add_cert(store.get(), authority) != 1 ||
        X509_STORE_CTX_init(context.get(), store.get(), server, nullptr) != 1 ||
        X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_SERVER) != 1 ||
        X509_VERIFY_PARAM_set1_ip_asc(X509_STORE_CTX_get0_param(context.get()), addressText(host).c_str()) != 1) {
        ERR_clear_error();
        return false;
    }
    const bool valid = X509_verify_cert(context.get()) == 1;
    ERR_clear_error();
    return valid;
}

}  // namespace

bool isLoopbackHost(const std::string& host) {
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    if (host.size() < 2 || host.front() != '[' || host.back() != ']') return false;
    in6_addr v6{};
    // Comparing the parsed bytes lets a longer spelling such as "[0:0:0:0:0:0:0:1]" count too.
    return ::inet_pton(AF_INET6, addressText(host).c_str(), &v6) == 1 &&
           std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
}

std::optional<LoopbackServerTrust> loopbackServerTrust(const std::string& chainPem, const std::string& host) {
    if (!isLoopbackHost(host)) return std::nullopt;
    std::vector<Certificate> chain = certificatesIn(chainPem);
    if (chain.size() != 2) return std::nullopt;
    X509* server = chain[0].get();
    X509* authority = chain[1].get();
    // The second must be an authority's own, self-signed certificate, not one more server's.
    if (X509_check_ca(authority) < 1 || X509_check_issued(authority, authority) != X509_V_OK) return std::nullopt;
    if (!verifies(server, authority, host)) return std::nullopt;
    LoopbackServerTrust trust{host, pemOf(authority), pemOf(server)};
    if (trust.certificateAuthorityPem.empty() || trust.serverCertificatePem.empty()) return std::nullopt;
    return trust;
}

}  // namespace vorli::platform::http
