/*
 * Runs an HTTPS server inside the test process and scripts how it answers, well or badly. The
 * constructor makes the keys and certificates, binds a loopback port and starts a thread that
 * accepts connections; a connection goes through handshake, one parsed request, a route lookup and
 * the behaviour of that route. Tests add routes and read recorded requests from their own threads,
 * so one mutex guards the routes, the record and the stop flag. Socket waits also watch an eventfd
 * that the destructor makes readable, which lets blocked connections end before their threads are
 * joined.
 */
#include "Support/HttpsTestServer.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace vorli::test {

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("HttpsTestServer: " + what);
}

// Turns an OpenSSL free function into a stateless deleter, so that early exits through fail()
// release what was built so far. The template accepts just functions that return void.
template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
// BIO_free returns an int and so does not fit Deleter's function type; this wrapper drops the
// result.
void freeBio(BIO* bio) { BIO_free(bio); }
using Bio = std::unique_ptr<BIO, Deleter<BIO, freeBio>>;

PKey newKey() {
    PKey key(EVP_EC_gen("P-256"));
    if (!key) fail("EC key generation failed");
    return key;
}

// Builds the extension from OpenSSL's text syntax. The context gives the issuer and the subject,
// from which values such as "hash" and "keyid:always" derive key identifiers, so the public key
// must be set before this is called. A self-signed certificate is passed as both.
void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    // X509_add_ext stores a copy, so the local extension is still freed here; -1 appends it after
    // those already present.
    if (!extension || X509_add_ext(certificate, extension.get(), -1) != 1) {
        fail(std::string("cannot add extension ") + value);
    }
}

// Certificates of one issuer must differ in serial number. The counter is shared by the whole
// process and atomic, so servers made on several threads under one authority get different
// numbers.
std::atomic<long> nextSerial{1};

// A certificate valid from an hour ago for a day; self-signed when no issuer is given.
Certificate newCertificate(const std::string& commonName, EVP_PKEY* key, X509* issuer) {
    Certificate certificate(X509_new());
    if (!certificate) fail("X509_new");
    // Extensions are allowed only in version 3 certificates.
    X509_set_version(certificate.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), nextSerial++);
    // The offsets are seconds from now. The start in the past leaves room for a client whose clock
    // is a little behind.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 3600);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    // The name belongs to the certificate and is edited in place. The first -1 takes the length
    // from the terminating zero, the second appends the entry, and 0 starts a new name component.
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(certificate.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509_set_pubkey(certificate.get(), key);
    return certificate;
}

// Has to come after the last change to the certificate: the signature covers all fields and
// extensions, so one added later would make it invalid.
void sign(X509* certificate, EVP_PKEY* key) {
    if (X509_sign(certificate, key, EVP_sha256()) <= 0) fail("X509_sign");
}

std::string pemOf(X509* certificate) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) fail("PEM_write_bio_X509");
    char* data = nullptr;
    // The pointer leads into memory the BIO owns, so the bytes are copied into the string before
    // the BIO is freed on return.
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string lowercased(std::string text) {
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which a plain char above 127 can be.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Clients act on the number and not on the phrase, so a status missing here still makes a valid
// line: 418 gives "HTTP/1.1 418 Status".
std::string reasonFor(int status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 302: return "Found";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 404: return "Not Found";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

// Sole owner of a descriptor, with -1 for none. A move leaves -1 behind, so the number is closed
// once; a second close could hit an unrelated descriptor that has since been given the same
// number.
struct FileDescriptor {
    int fd = -1;
    FileDescriptor() = default;
    explicit FileDescriptor(int value) : fd(value) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        // Without this check a self-move would close the descriptor it is meant to keep.
        if (this != &other) {
            reset();
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }
    ~FileDescriptor() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

}  // namespace

// Reached through impl() by the server's constructor, which needs the private key to sign and the
// certificate as issuer.
struct TestCertificateAuthority::Impl {
    PKey key;
    Certificate certificate;
    std::string pem;
};

TestCertificateAuthority::TestCertificateAuthority(const std::string& commonName) : impl_(std::make_unique<Impl>()) {
    impl_->key = newKey();
    impl_->certificate = newCertificate(commonName, impl_->key.get(), nullptr);
    X509* certificate = impl_->certificate.get();
    // Marks the certificate as one that may issue others; clients refuse a chain whose issuer
    // lacks this.
    addExtension(certificate, certificate, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(certificate, certificate, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Server certificates refer to this identifier through "keyid:always", which fails when the
    // issuer has none.
    addExtension(certificate, certificate, NID_subject_key_identifier, "hash");
    sign(certificate, impl_->key.get());
    impl_->pem = pemOf(certificate);
}

TestCertificateAuthority::~TestCertificateAuthority() = default;

const std::string& TestCertificateAuthority::certificatePem() const {
    return impl_->pem;
}

std::vector<std::string> RecordedRequest::headerValues(const std::string& name) const {
    std::vector<std::string> values;
    for (const auto& [fieldName, value] : headers) {
        // Field names are compared without regard to case, as HTTP requires. Repeated fields give
        // several values in the order received, and an absent one gives an empty vector.
        if (lowercased(fieldName) == lowercased(name)) values.push_back(value);
    }
    return values;
}

namespace {

enum class Behaviour { respond, neverAnswer, closeWithoutAnswer, closeMidBody, stallMidBody, holdBody };

// What serve() needs to answer one request. The handler stays empty for neverAnswer and
// closeWithoutAnswer, which return before calling it; sentBytes counts only for the two mid-body
// behaviours, and released only for holdBody.
struct Route {
    Behaviour behaviour = Behaviour::respond;
    HttpsTestServer::Handler handler;
    std::size_t sentBytes = 0;
    std::chrono::milliseconds delay{0};
    HttpsTestServer::Release released;
};

// How often a held body sends a blank: far more than the one byte a second that a client's
// stalled-transfer limit asks for, also on a loaded machine.
constexpr std::chrono::milliseconds kHeldBodyPace{250};

// One piece of a chunked body: the size in hexadecimal, the bytes, and a line end after each. 26
// bytes are announced as "1a". Empty input gives "0\r\n\r\n", which ends the body, so callers must
// not pass it for a piece in the middle.
std::string chunk(std::string_view bytes) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    return size + std::string(bytes) + "\r\n";
}

struct SslDeleter {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using Ssl = std::unique_ptr<SSL, SslDeleter>;
struct SslContextDeleter {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using SslContext = std::unique_ptr<SSL_CTX, SslContextDeleter>;

}  // namespace

struct HttpsTestServer::Impl {
    std::unique_ptr<TestCertificateAuthority> ownAuthority;
    // Points to ownAuthority or to the caller's authority. It is not owned in the second case, so
    // that authority must outlive the server.
    const TestCertificateAuthority* issuer = nullptr;
    PKey serverKey;
    Certificate serverCertificate;
    std::string serverCertificatePem;
    SslContext context;
    FileDescriptor listener;
    FileDescriptor wake;  // an eventfd, readable once the server stops
    std::string host;
    int port = 0;

    // Guards routes, received and stopping. The other members used by the server threads are set
    // before the first of them starts, and need no lock.
    mutable std::mutex mutex;
    mutable std::condition_variable requestArrived;
    std::map<std::pair<std::string, std::string>, Route> routes;
    std::vector<RecordedRequest> received;
    bool stopping = false;
    bool threadPerConnection = false;
    std::thread thread;
    struct Connection {
        std::thread thread;
        // Shared with the connection's thread, so the flag keeps its address when the vector moves
        // its elements.
        std::shared_ptr<std::atomic<bool>> done;
    };
    // Used by `thread` alone while it runs, and joined after it.
    std::vector<Connection> connections;

    // Waits until the socket is ready for the direction, or the server stops.
    bool waitFor(int fd, short events) const {
        // Nothing reads the eventfd, so once written it stays readable and ends this wait in
        // whichever threads are in it, now or later.
        pollfd fds[2] = {{fd, events, 0}, {wake.fd, POLLIN, 0}};
        for (;;) {
            int ready = ::poll(fds, 2, -1);
            if (ready < 0 && errno == EINTR) continue;
            // The stop is looked at before the socket, so a busy client cannot delay the shutdown.
            if (ready < 0 || (fds[1].revents & POLLIN) != 0) return false;
            // Errors and hang-ups count as ready too: the SSL call that follows then reports the
            // failure.
            if (fds[0].revents != 0) return true;
        }
    }

    // Runs an SSL call on the non-blocking socket until it completes; false on failure,
    // on a closed connection or when the server stops.
    template <typename Call>
    bool complete(SSL* ssl, int fd, Call call, int* result = nullptr) const {
        for (;;) {
            int value = call();
            if (value > 0) {
                if (result != nullptr) *result = value;
                return true;
            }
            // The direction to wait for comes from the error, not from the call, since TLS may
            // need to read during a write or write during a read. The call is then repeated with
            // the same arguments, as OpenSSL expects of an unfinished SSL_write.
            int error = SSL_get_error(ssl, value);
            if (error == SSL_ERROR_WANT_READ) {
                if (!waitFor(fd, POLLIN)) return false;
            } else if (error == SSL_ERROR_WANT_WRITE) {
                if (!waitFor(fd, POLLOUT)) return false;
            } else {
                return false;
            }
        }
    }

    bool writeAll(SSL* ssl, int fd, std::string_view bytes) const {
        while (!bytes.empty()) {
            int written = 0;
            // The cap keeps the length within an int and matches the largest TLS record. 40000
            // bytes go out as 16384, 16384 and 7232. The view advances only after a write
            // completes, so a retry sees the same pointer and length.
            int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 16384));
            if (!complete(ssl, fd, [&] { return SSL_write(ssl, bytes.data(), chunk); }, &written)) {
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(written));
        }
        return true;
    }

    // Reads one request (header and a Content-Length body); nothing when the client goes.
    std::optional<RecordedRequest> readRequest(SSL* ssl, int fd) const {
        std::string buffer;
        char chunk[4096];
        auto readMore = [&] {
            int count = 0;
            if (!complete(ssl, fd, [&] { return SSL_read(ssl, chunk, sizeof chunk); }, &count)) {
                return false;
            }
            buffer.append(chunk, static_cast<std::size_t>(count));
            return true;
        };
        std::size_t headerEnd;
        // A read may end anywhere, even inside the blank line, so the whole buffer is searched
        // again after each one. It may also hold the start of the body already.
        while ((headerEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
            if (!readMore()) return std::nullopt;
        }
        RecordedRequest request;
        std::string_view head(buffer.data(), headerEnd);
        auto lineEnd = head.find("\r\n");
        std::string_view requestLine = head.substr(0, lineEnd);
        auto firstSpace = requestLine.find(' ');
        // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
        // "/a?x=1" and the path "/a". With no space at all, npos + 1 wraps to 0 and this search
        // fails as well.
        auto secondSpace = requestLine.find(' ', firstSpace + 1);
        if (firstSpace == std::string_view::npos || secondSpace == std::string_view::npos) return std::nullopt;
        request.method = std::string(requestLine.substr(0, firstSpace));
        request.target = std::string(requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1));
        request.path = request.target.substr(0, request.target.find('?'));
        std::size_t contentLength = 0;
        // The head stops before the blank line, so a request without header fields has no line end
        // in it and leaves nothing to parse.
        std::string_view rest = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
        while (!rest.empty()) {
            auto end = rest.find("\r\n");
            std::string_view line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
            auto colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            std::string name(line.substr(0, colon));
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
            // A value that is not a number makes std::stoul throw; serveGuarded() catches that,
            // and the connection ends with the request unrecorded.
            if (lowercased(name) == "content-length") contentLength = std::stoul(std::string(value));
            request.headers.emplace_back(std::move(name), std::string(value));
        }
        // The 4 skips the blank line's "\r\n\r\n". With the header ending at 30 and a length of 5,
        // reading goes on until the buffer has 39 bytes. Without a Content-Length the body is
        // empty.
        std::size_t bodyStart = headerEnd + 4;
        while (buffer.size() < bodyStart + contentLength) {
            if (!readMore()) return std::nullopt;
        }
        request.body = buffer.substr(bodyStart, contentLength);
        request.receivedAt = std::chrono::steady_clock::now();
        return request;
    }

    // With the body's length, or (none given) for a chunked body.
    static std::string header(const TestResponse& response, std::optional<std::size_t> contentLength) {
        std::string text = "HTTP/1.1 " + std::to_string(response.status) + " " + reasonFor(response.status) + "\r\n";
        bool hasLength = false;
        for (const auto& [name, value] : response.headers) {
            // A length set by the response itself is kept and not added a second time, so a test
            // can announce a length of its own choosing.
            hasLength = hasLength || lowercased(name) == "content-length";
            text += name + ": " + value + "\r\n";
        }
        if (!contentLength) {
            text += "Transfer-Encoding: chunked\r\n";
        } else if (!hasLength) {
            text += "Content-Length: " + std::to_string(*contentLength) + "\r\n";
        }
        text += "Connection: close\r\n\r\n";
        return text;
    }

    // The held answer: the header, blanks until the release (or until the client or the server
    // goes), then the body.
    void sendHeld(SSL* ssl, int fd, const TestResponse& response, const HttpsTestServer::Release& released) const {
        if (!writeAll(ssl, fd, header(response, std::nullopt))) return;
        // The release call also sets the pace, as it may wait up to the slice before it answers.
        // If it says no four times and then yes, four blanks precede the body.
        while (!released(kHeldBodyPace)) {
            // A zero timeout only looks whether the server is stopping; the waiting has been done
            // in the release call.
            pollfd stop{wake.fd, POLLIN, 0};
            if (::poll(&stop, 1, 0) != 0 || !writeAll(ssl, fd, chunk(" "))) return;
        }
        // An empty body adds no chunk, because a chunk of size zero would end the body ahead of
        // the terminator sent next.
        std::string rest = response.body.empty() ? std::string() : chunk(response.body);
        if (writeAll(ssl, fd, rest + "0\r\n\r\n")) SSL_shutdown(ssl);
    }

    void serve(int fd) {
        Ssl ssl(SSL_new(context.get()));
        // The SSL object does not take over the descriptor; run() or the connection's thread
        // closes it after this method has returned and freed the SSL object.
        if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) return;
        if (!complete(ssl.get(), fd, [&] { return SSL_accept(ssl.get()); })) return;
        auto request = readRequest(ssl.get(), fd);
        if (!request) return;
        Route route;
        {
            std::lock_guard lock(mutex);
            // Recorded before anything is sent, so a test that has its reply is sure to find the
            // request in requests().
            received.push_back(*request);
            auto found = routes.find({request->method, request->path});
            if (found != routes.end()) {
                // The route is copied, and the handler runs after the lock is released. It may
                // therefore call requests() or route() on this server, which would deadlock under
                // the lock, and replacing a route does not disturb an answer under way.
                route = found->second;
            } else {
                route.handler = [](const RecordedRequest&) { return TestResponse{404, {}, "not found"}; };
            }
        }
        requestArrived.notify_all();
        switch (route.behaviour) {
            case Behaviour::neverAnswer:
                holdUntilClientLeaves(ssl.get(), fd);
                return;
            case Behaviour::closeWithoutAnswer:
                return;  // no TLS close either: the connection just ends
            case Behaviour::closeMidBody:
            case Behaviour::stallMidBody: {
                TestResponse response = route.handler(*request);
                // The header announces the full length while the body is cut: with 10 bytes and
                // sentBytes 4, the client is left waiting for 6. A sentBytes beyond the body sends
                // it whole.
                std::string partial = header(response, response.body.size()) +
                                      response.body.substr(0, std::min(route.sentBytes, response.body.size()));
                if (!writeAll(ssl.get(), fd, partial)) return;
                if (route.behaviour == Behaviour::stallMidBody) holdUntilClientLeaves(ssl.get(), fd);
                return;
            }
            case Behaviour::holdBody: {
                TestResponse response = route.handler(*request);
                // A zero slice asks without waiting. If already released, the answer goes out with
                // a Content-Length and no leading blanks.
                if (!route.released(std::chrono::milliseconds(0))) {
                    sendHeld(ssl.get(), fd, response, route.released);
                    return;
                }
                if (writeAll(ssl.get(), fd, header(response, response.body.size()) + response.body)) {
                    // Sends the TLS close notice, which tells the client that the end of the
                    // stream is intended. The client's own notice is not waited for.
                    SSL_shutdown(ssl.get());
                }
                return;
            }
            case Behaviour::respond:
                break;
        }
        if (route.delay.count() > 0) {
            pollfd wait{wake.fd, POLLIN, 0};
            // The delay is a poll on the eventfd rather than a sleep, so a stop cuts it short and
            // no reply is sent. The handler runs after the delay.
            if (::poll(&wait, 1, static_cast<int>(route.delay.count())) != 0) return;
        }
        TestResponse response = route.handler(*request);
        if (writeAll(ssl.get(), fd, header(response, response.body.size()) + response.body)) {
            SSL_shutdown(ssl.get());
        }
    }

    // Reads and drops whatever comes until the client closes or the server stops.
    void holdUntilClientLeaves(SSL* ssl, int fd) const {
        char sink[1024];
        // Reading is how the client's departure is noticed: the loop ends when the read fails, on
        // a close or on a stop.
        while (complete(ssl, fd, [&] { return SSL_read(ssl, sink, sizeof sink); })) {
        }
    }

    void run() {
        // A client that gives up mid-handshake must not kill the test process: writes to
        // its closed socket fail with EPIPE instead.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        // Threads inherit the mask of the thread that starts them, so the connection threads
        // created below are covered too.
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        for (;;) {
            if (!waitFor(listener.fd, POLLIN)) return;
            // The accepted socket has to be non-blocking: complete() relies on OpenSSL asking to
            // wait, and a blocking read would never look at the eventfd.
            FileDescriptor client(::accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (client.fd < 0) continue;
            if (threadPerConnection) {
                // Threads of connections that have ended go first, so that a client that asks
                // often does not pile them up.
                std::erase_if(connections, [](Connection& connection) {
                    if (!connection.done->load()) return false;
                    // The flag is the last thing the thread sets, so this join returns almost at
                    // once and does not hold up the next accept.
                    connection.thread.join();
                    return true;
                });
                auto done = std::make_shared<std::atomic<bool>>(false);
                auto socket = std::make_shared<FileDescriptor>(std::move(client));
                connections.push_back(Connection{std::thread([this, socket, done] {
                                                     serveGuarded(socket->fd);
                                                     // Closes the socket before the flag is set, so the
                                                     // client sees the end of the connection without
                                                     // waiting for the thread to be joined.
                                                     socket->reset();
                                                     done->store(true);
                                                 }),
                                                 done});
            } else {
                // Served on the accepting thread: the next connection waits until this one ends,
                // so a neverAnswer route holds up the others until its client leaves.
                serveGuarded(client.fd);
            }
        }
    }

    // An exception that left a thread's function would end the whole test process, so both ways of
    // serving go through here.
    void serveGuarded(int fd) {
        try {
            serve(fd);
        } catch (...) {
            // A handler that throws loses its connection; the server goes on.
        }
    }
};

HttpsTestServer::HttpsTestServer() : HttpsTestServer(Options{}) {}

HttpsTestServer::HttpsTestServer(Options options) : impl_(std::make_unique<Impl>()) {
    if (options.issuer == nullptr) {
        impl_->ownAuthority = std::make_unique<TestCertificateAuthority>();
        impl_->issuer = impl_->ownAuthority.get();
    } else {
        impl_->issuer = options.issuer;
    }
    const auto& authority = impl_->issuer->impl();
    impl_->serverKey = newKey();
    std::string commonName = options.dnsNames.empty() ? "test server" : options.dnsNames.front();
    impl_->serverCertificate =
        newCertificate(commonName, impl_->serverKey.get(), authority.certificate.get());
    X509* certificate = impl_->serverCertificate.get();
    std::string names;
    for (const auto& dns : options.dnsNames) names += (names.empty() ? "" : ",") + std::string("DNS:") + dns;
    for (const auto& ip : options.ipAddresses) names += (names.empty() ? "" : ",") + std::string("IP:") + ip;
    if (!names.empty()) addExtension(certificate, authority.certificate.get(), NID_subject_alt_name, names.c_str());
    addExtension(certificate, authority.certificate.get(), NID_basic_constraints, "critical,CA:FALSE");
    // An elliptic-curve key only signs in the handshake, so no key encipherment is asked for.
    addExtension(certificate, authority.certificate.get(), NID_key_usage, "critical,digitalSignature");
    addExtension(certificate, authority.certificate.get(), NID_ext_key_usage, "serverAuth");
    addExtension(certificate, authority.certificate.get(), NID_authority_key_identifier, "keyid:always");
    sign(certificate, authority.key.get());
    impl_->serverCertificatePem = pemOf(certificate);

    impl_->context.reset(SSL_CTX_new(TLS_server_method()));
    if (!impl_->context || SSL_CTX_use_certificate(impl_->context.get(), certificate) != 1 ||
        SSL_CTX_use_PrivateKey(impl_->context.get(), impl_->serverKey.get()) != 1) {
        fail("TLS context set-up");
    }

    impl_->listener = FileDescriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (impl_->listener.fd < 0) fail("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free one, so that servers and test processes can run side by
    // side; getsockname() then tells which it was.
    address.sin_port = 0;
    if (::bind(impl_->listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(impl_->listener.fd, 64) != 0) {
        fail("bind/listen");
    }
    socklen_t length = sizeof address;
    ::getsockname(impl_->listener.fd, reinterpret_cast<sockaddr*>(&address), &length);
    impl_->port = ntohs(address.sin_port);
    impl_->threadPerConnection = options.threadPerConnection;
    impl_->host = options.host;
    impl_->wake = FileDescriptor(::eventfd(0, EFD_CLOEXEC));
    if (impl_->wake.fd < 0) fail("eventfd");
    // Started last, since run() reads the listener, the eventfd and the connection mode without a
    // lock. Clients that connect before it runs wait in the listen queue.
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

HttpsTestServer::~HttpsTestServer() {
    {
        std::lock_guard lock(impl_->mutex);
        // The flag releases threads in waitForRequests(), and the eventfd releases those waiting
        // on sockets. Neither interrupts a handler, so handlers must return for the joins below to
        // finish.
        impl_->stopping = true;
    }
    impl_->requestArrived.notify_all();
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(impl_->wake.fd, &one, sizeof one);
    // This thread goes first: it alone adds and removes connections, so the vector is stable when
    // the loop reads it.
    impl_->thread.join();
    for (auto& connection : impl_->connections) connection.thread.join();
}

// The certificate names stay at their defaults, which cover both hosts that the URL may use.
HttpsTestServer::Options HttpsTestServer::webEngine(std::string host) {
    Options options;
    options.threadPerConnection = true;
    options.host = std::move(host);
    return options;
}

int HttpsTestServer::port() const {
    return impl_->port;
}

const std::string& HttpsTestServer::host() const {
    return impl_->host;
}

// The parts are simply joined, so the path must start with a slash or it would run into the port
// number.
std::string HttpsTestServer::url(const std::string& pathAndQuery) const {
    return "https://" + impl_->host + ":" + std::to_string(impl_->port) + pathAndQuery;
}

const std::string& HttpsTestServer::certificateAuthorityPem() const {
    return impl_->issuer->certificatePem();
}

const std::string& HttpsTestServer::certificatePem() const {
    return impl_->serverCertificatePem;
}

void HttpsTestServer::route(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    // Replaces an earlier route for the same method and path, so a test can change the answer
    // between requests.
    impl_->routes[{method, path}] = Route{Behaviour::respond, std::move(handler), 0, {}, {}};
}

void HttpsTestServer::route(const std::string& method, const std::string& path, TestResponse response) {
    // The overload called takes the lock; locking here as well would deadlock, as the mutex is not
    // recursive.
    route(method, path, [response](const RecordedRequest&) { return response; });
}

void HttpsTestServer::neverAnswer(const std::string& method, const std::string& path) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes[{method, path}] = Route{Behaviour::neverAnswer, {}, 0, {}, {}};
}

void HttpsTestServer::closeWithoutAnswer(const std::string& method, const std::string& path) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes[{method, path}] = Route{Behaviour::closeWithoutAnswer, {}, 0, {}, {}};
}

void HttpsTestServer::closeMidBody(const std::string& method, const std::string& path, TestResponse response,
                                   std::size_t sentBytes) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes[{method, path}] =
        Route{Behaviour::closeMidBody, [response](const RecordedRequest&) { return response; }, sentBytes, {}, {}};
}

void HttpsTestServer::stallMidBody(const std::string& method, const std::string& path, TestResponse response,
                                   std::size_t sentBytes) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes[{method, path}] =
        Route{Behaviour::stallMidBody, [response](const RecordedRequest&) { return response; }, sentBytes, {}, {}};
}

void HttpsTestServer::holdBody(const std::string& method, const std::string& path, Release released,
                               Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes[{method, path}] = Route{Behaviour::holdBody, std::move(handler), 0, {}, std::move(released)};
}

void HttpsTestServer::delayed(const std::string& method, const std::string& path, std::chrono::milliseconds delay,
                              TestResponse response) {
    std::lock_guard lock(impl_->mutex);
    // An ordinary answer with a delay: serve() waits in its respond branch, after the request has
    // been recorded, so waitForRequests() can return before the reply is sent.
    impl_->routes[{method, path}] =
        Route{Behaviour::respond, [response](const RecordedRequest&) { return response; }, 0, delay, {}};
}

std::vector<RecordedRequest> HttpsTestServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->received;
}

std::vector<std::string> HttpsTestServer::paths() const {
    std::vector<std::string> paths;
    // requests() returns a copy made under the lock, so the loop itself runs without it.
    for (const auto& request : requests()) paths.push_back(request.path);
    return paths;
}

// Counts from the start of the server, not from the call: with two requests already recorded,
// waiting for 2 returns true at once.
bool HttpsTestServer::waitForRequests(std::size_t count) const {
    std::unique_lock lock(impl_->mutex);
    // The bound only keeps a broken test from hanging; no test depends on it.
    return impl_->requestArrived.wait_for(lock, std::chrono::seconds(30),
                                          [&] { return impl_->stopping || impl_->received.size() >= count; }) &&
           impl_->received.size() >= count;
}

}  // namespace vorli::test
