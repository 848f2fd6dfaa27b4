/*
 * Runs a small HTTPS server on the loopback interface, with an authority and a server certificate
 * made anew for each instance. One thread accepts connections and gives each its own thread, which
 * does the TLS handshake, reads a single request, records it, answers it from the route table and
 * closes. Routes and recorded requests are shared with the test's thread under one mutex, so both
 * can be used while the server runs. Every wait on a socket also watches an eventfd, which the
 * destructor makes readable to end all threads before it joins them.
 */
#include "Support/WebTestServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

namespace vorli::test {

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("WebTestServer: " + what); }

// This deleter and the ones below let unique_ptr own OpenSSL objects, so they are released on
// early returns and when fail() throws.
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct ContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;

// A P-256 certificate for `subject`, signed by the issuer (itself when none is given).
Certificate issue(const std::string& subject, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
                  const std::vector<std::pair<int, std::string>>& extensions) {
    // Gives the certificates of one process different serial numbers, since an issuer and serial
    // together are meant to identify one certificate. It is counted without a lock, so
    // certificates are issued from one thread at a time.
    static long serial = 1;
    Certificate certificate(X509_new());
    if (!certificate) fail("X509_new");
    X509_set_version(certificate.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial++);
    // Valid from an hour ago until 24 hours from now, so a client clock slightly behind does not
    // find the certificate not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate.get()), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(subject.c_str()), -1, -1, 0);
    // For a self-signed certificate the signer is the certificate itself. Its subject therefore
    // has to be set before the issuer name is copied from it, and issuerKey has to be its own key.
    X509* signer = issuer != nullptr ? issuer : certificate.get();
    X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer));
    X509_set_pubkey(certificate.get(), key);
    // Follows X509_set_pubkey() because the "hash" key identifier is computed from the public key.
    // "keyid:always" in turn reads the identifier in the issuer's certificate, so the authority
    // has to carry one.
    for (const auto& [nid, value] : extensions) {
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        X509V3_set_ctx(&context, signer, certificate.get(), nullptr, nullptr, 0);
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
        if (extension == nullptr || X509_add_ext(certificate.get(), extension, -1) != 1) fail("extension " + value);
        // X509_add_ext() stored a copy, so this one is still ours to free.
        X509_EXTENSION_free(extension);
    }
    // Comes last because the signature covers all the fields above. X509_sign() returns the
    // signature's size, so success is any positive value, not just 1.
    if (X509_sign(certificate.get(), issuerKey, EVP_sha256()) <= 0) fail("X509_sign");
    return certificate;
}

std::string pem(X509* certificate) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr || PEM_write_bio_X509(bio, certificate) != 1) fail("PEM_write_bio_X509");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // The data belongs to the BIO and has no terminating zero, so it is copied by size before the
    // BIO is freed.
    std::string text(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return text;
}

std::string lowercase(std::string text) {
    // std::tolower() is undefined for negative values, which a plain char can hold for bytes above
    // 127.
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A default Route answers but has no handler; serve() starts from one and turns it into the 404
// for a request without a route.
struct Route {
    WebTestServer::Handler handler;
    bool answers = true;
};

}  // namespace

// The fields down to the two descriptors are set before the acceptor thread starts and stay
// unchanged while threads run, so they are read without the mutex.
struct WebTestServer::Impl {
    std::string host;
    int port = 0;
    std::string certificatePem;
    std::string authorityPem;
    std::unique_ptr<SSL_CTX, ContextFree> context;
    int listener = -1;
    int wake = -1;  // an eventfd, readable once the server stops

    // Guards routes, received and connections. It is not held while a handler runs or while a
    // socket is waited on.
    mutable std::mutex mutex;
    std::map<std::pair<std::string, std::string>, Route> routes;
    std::vector<RecordedRequest> received;
    std::thread acceptor;
    // Finished threads stay here as well; they are joined only in the destructor.
    std::vector<std::thread> connections;

    // Waits for the direction on the socket; false once the server stops.
    bool waitFor(int fd, short events) const {
        // Nothing reads the eventfd, so once written it stays readable and a single write ends the
        // waits of all threads, including those that begin later. There is no timeout: a silent
        // client is waited for until the server stops.
        pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
        for (;;) {
            const int ready = ::poll(fds, 2, -1);
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0 || (fds[1].revents & POLLIN) != 0) return false;
            // Errors and hang-ups count as ready too; the next call on the socket then reports
            // them.
            if (fds[0].revents != 0) return true;
        }
    }

    // Runs an SSL call on the non-blocking socket until it completes; false on a failure, a
    // closed connection or a stop.
    template <typename Call>
    bool complete(SSL* ssl, int fd, Call call, int* result = nullptr) const {
        // The call is repeated as it stands after each wait, so it has to keep its arguments the
        // same until it succeeds.
        for (;;) {
            const int value = call();
            if (value > 0) {
                if (result != nullptr) *result = value;
                return true;
            }
            const int error = SSL_get_error(ssl, value);
            // The direction comes from OpenSSL and not from the call, since TLS may need to read
            // in order to finish a write, and the other way round.
            if (error == SSL_ERROR_WANT_READ) {
                if (!waitFor(fd, POLLIN)) return false;
            } else if (error == SSL_ERROR_WANT_WRITE) {
                if (!waitFor(fd, POLLOUT)) return false;
            } else {
                return false;
            }
        }
    }

    // Reads one request, or nothing if the client leaves, the server stops or the request line
    // lacks its two spaces. A request without Content-Length is taken to have an empty body.
    std::optional<RecordedRequest> read(SSL* ssl, int fd) const {
        std::string buffer;
        char chunk[4096];
        auto more = [&] {
            int count = 0;
            if (!complete(ssl, fd, [&] { return SSL_read(ssl, chunk, sizeof chunk); }, &count)) return false;
            buffer.append(chunk, static_cast<std::size_t>(count));
            return true;
        };
        std::size_t headerEnd;
        // A read may end anywhere, even inside the blank line, so the whole buffer is searched
        // again after each one.
        while ((headerEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
            if (!more()) return std::nullopt;
        }
        RecordedRequest request;
        std::size_t lineEnd = buffer.find("\r\n");
        const std::string requestLine = buffer.substr(0, lineEnd);
        // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
        // from 4 on and the path is "/a". Without a question mark the path is the whole target.
        const auto first = requestLine.find(' ');
        const auto second = requestLine.find(' ', first + 1);
        if (first == std::string::npos || second == std::string::npos) return std::nullopt;
        request.method = requestLine.substr(0, first);
        request.target = requestLine.substr(first + 1, second - first - 1);
        request.path = request.target.substr(0, request.target.find('?'));
        std::size_t contentLength = 0;
        // headerEnd is where the last header's own line break begins, so every line in this loop
        // has an end to find. With no headers the loop starts beyond headerEnd and does not run.
        for (std::size_t at = lineEnd + 2; at < headerEnd;) {
            const std::size_t end = buffer.find("\r\n", at);
            const std::string line = buffer.substr(at, end - at);
            at = end + 2;
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            // For an empty value the search gives npos, and npos + 1 wraps to 0, so the erase is
            // still valid.
            value.erase(value.find_last_not_of(" \t") + 1);
            request.headers.emplace_back(line.substr(0, colon), value);
            // Header names are compared without regard to case but recorded as sent. A length that
            // is no number makes std::stoul() throw, which ends this connection through the
            // handler in accept().
            if (lowercase(line.substr(0, colon)) == "content-length") contentLength = std::stoul(value);
        }
        // Part of the body may have arrived with the headers. With headerEnd at 60 and a length of
        // 5, the request is complete at 69 bytes.
        while (buffer.size() < headerEnd + 4 + contentLength) {
            if (!more()) return std::nullopt;
        }
        request.body = buffer.substr(headerEnd + 4, contentLength);
        return request;
    }

    void serve(int fd) {
        std::unique_ptr<SSL, SslFree> ssl(SSL_new(context.get()));
        if (ssl && SSL_set_fd(ssl.get(), fd) == 1 && complete(ssl.get(), fd, [&] { return SSL_accept(ssl.get()); })) {
            if (auto request = read(ssl.get(), fd)) {
                Route route;
                {
                    // The request is recorded before the reply is sent, so a test that has seen
                    // the reply finds it in requests(). The route is copied out, which lets the
                    // handler run without the lock and use the server's own methods.
                    std::lock_guard lock(mutex);
                    received.push_back(*request);
                    auto found = routes.find({request->method, request->path});
                    if (found != routes.end()) route = found->second;
                }
                // Keeps the connection open and discards what arrives, until the client leaves or
                // the server stops.
                if (!route.answers) {
                    char sink[1024];
                    while (complete(ssl.get(), fd, [&] { return SSL_read(ssl.get(), sink, sizeof sink); })) {
                    }
                } else {
                    // Runs on the connection's thread, so a handler may run alongside the test and
                    // other handlers and has to guard what it shares with them.
                    TestResponse response = route.handler ? route.handler(*request) : TestResponse{404, {}, "not found"};
                    std::string reply = "HTTP/1.1 " + std::to_string(response.status) + " Test\r\n";
                    for (const auto& [name, value] : response.headers) reply += name + ": " + value + "\r\n";
                    // Length and connection headers are added here, so a route's own headers
                    // should not repeat them.
                    reply += "Content-Length: " + std::to_string(response.body.size()) + "\r\nConnection: close\r\n\r\n";
                    reply += response.body;
                    std::string_view rest(reply);
                    bool written = true;
                    while (written && !rest.empty()) {
                        int count = 0;
                        // A reply of 40000 bytes goes out as 16384, 16384 and 7232. OpenSSL
                        // expects a retried write to have the same buffer and length, which holds
                        // because rest moves on only after a success.
                        const int chunk = static_cast<int>(std::min<std::size_t>(rest.size(), 16384));
                        written = complete(ssl.get(), fd, [&] { return SSL_write(ssl.get(), rest.data(), chunk); }, &count);
                        if (written) rest.remove_prefix(static_cast<std::size_t>(count));
                    }
                    // Sends the TLS closing message, so the client can tell a finished reply from
                    // a cut connection; the client's own is not waited for.
                    if (written) SSL_shutdown(ssl.get());
                }
            }
        }
        // The SSL object goes before its socket. SSL_set_fd() does not hand over the descriptor,
        // so closing it remains a separate step.
        ssl.reset();
        ::close(fd);
    }

    void accept() {
        // A client that leaves mid-reply must not end the test process with SIGPIPE.
        sigset_t pipe;
        // A new thread inherits the signal mask of the one that creates it, so blocking the signal
        // here covers the connection threads too. A write to a closed socket then fails with an
        // error, which complete() reports as false.
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        while (waitFor(listener, POLLIN)) {
            // complete() relies on a non-blocking socket; with a blocking one a thread could sleep
            // inside OpenSSL and miss the stop. The flag is given here because Linux does not pass
            // it on from the listener.
            const int client = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            // The client may be gone between the poll and this call, so a failure just leads back
            // to waiting.
            if (client < 0) continue;
            std::lock_guard lock(mutex);
            connections.emplace_back([this, client] {
                // An exception leaving a thread would end the process. serve() closes the socket
                // only when it returns normally, so the close in the handler is not a second one.
                try {
                    serve(client);
                } catch (...) {
                    ::close(client);
                }
            });
        }
    }
};

// The host has to lead clients to the IPv4 loopback interface, the only one listened on. It also
// becomes the name in the certificate, so clients have to connect with exactly this host.
WebTestServer::WebTestServer(std::string host) : impl_(std::make_unique<Impl>()) {
    impl_->host = std::move(host);
    Key authorityKey(EVP_EC_gen("P-256"));
    Key serverKey(EVP_EC_gen("P-256"));
    if (!authorityKey || !serverKey) fail("EVP_EC_gen");
    Certificate authority = issue("VORLI web test authority", authorityKey.get(), nullptr, authorityKey.get(),
                                  {{NID_basic_constraints, "critical,CA:TRUE"},
                                   {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                   {NID_subject_key_identifier, "hash"}});
    // Clients check addresses and names against different kinds of alternative name. A host of
    // digits and dots gets an "IP:" entry, while "localhost" gets "DNS:localhost".
    const bool isAddress = impl_->host.find_first_not_of("0123456789.") == std::string::npos;
    Certificate leaf = issue(impl_->host, serverKey.get(), authority.get(), authorityKey.get(),
                             {{NID_subject_alt_name, (isAddress ? "IP:" : "DNS:") + impl_->host},
                              {NID_basic_constraints, "critical,CA:FALSE"},
                              {NID_key_usage, "critical,digitalSignature"},
                              {NID_ext_key_usage, "serverAuth"},
                              {NID_authority_key_identifier, "keyid:always"}});
    impl_->authorityPem = pem(authority.get());
    impl_->certificatePem = pem(leaf.get());
    impl_->context.reset(SSL_CTX_new(TLS_server_method()));
    // The context takes its own references to both certificates and the key, so the local owners
    // can release theirs at the end of the constructor.
    if (!impl_->context || SSL_CTX_use_certificate(impl_->context.get(), leaf.get()) != 1 ||
        SSL_CTX_use_PrivateKey(impl_->context.get(), serverKey.get()) != 1 ||
        SSL_CTX_add1_chain_cert(impl_->context.get(), authority.get()) != 1) {
        fail("TLS context");
    }

    impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (impl_->listener < 0 || ::bind(impl_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(impl_->listener, 64) != 0) {
        fail("listen");
    }
    // The port was left at zero for bind(), so the system picked a free one, and it is read back
    // here. Several servers can therefore run at once.
    socklen_t length = sizeof address;
    ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&address), &length);
    impl_->port = ntohs(address.sin_port);
    impl_->wake = ::eventfd(0, EFD_CLOEXEC);
    if (impl_->wake < 0) fail("eventfd");
    // Started last, since the thread uses the listener, the eventfd and the context at once. It
    // holds the address of Impl, which stays the same for the server's life.
    impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept(); });
}

// Waits for running handlers to return, so a handler must not block on something that happens only
// after the server is destroyed. The descriptors are closed last because the threads poll them
// until they end.
WebTestServer::~WebTestServer() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(impl_->wake, &one, sizeof one);
    impl_->acceptor.join();
    // No new connection threads once the acceptor has ended.
    for (auto& connection : impl_->connections) connection.join();
    ::close(impl_->listener);
    ::close(impl_->wake);
}

int WebTestServer::port() const { return impl_->port; }
const std::string& WebTestServer::host() const { return impl_->host; }
// The path has to bring its leading slash, since nothing is put between it and the port.
std::string WebTestServer::url(const std::string& pathAndQuery) const {
    return "https://" + impl_->host + ":" + std::to_string(impl_->port) + pathAndQuery;
}
const std::string& WebTestServer::certificatePem() const { return impl_->certificatePem; }
const std::string& WebTestServer::authorityPem() const { return impl_->authorityPem; }

// The path is matched without its query, and the method exactly as sent. A later call for the same
// pair replaces the earlier one, while a request that has already looked up its route keeps the
// old handler.
void WebTestServer::route(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes[{method, path}] = Route{std::move(handler), true};
}

void WebTestServer::route(const std::string& method, const std::string& path, TestResponse response) {
    // The handler keeps its own copy of the response and returns a fresh one for each request.
    route(method, path, [response](const RecordedRequest&) { return response; });
}

void WebTestServer::neverAnswer(const std::string& method, const std::string& path) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes[{method, path}] = Route{{}, false};
}

// Returns a copy taken under the lock, so the caller can go through it while further requests
// arrive. The order is that in which requests were fully read, not that in which clients
// connected.
std::vector<RecordedRequest> WebTestServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->received;
}

std::vector<std::string> WebTestServer::paths() const {
    std::vector<std::string> result;
    for (const auto& request : requests()) result.push_back(request.path);
    return result;
}

}  // namespace vorli::test
