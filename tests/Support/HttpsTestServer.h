#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A real HTTPS server on 127.0.0.1 for the tests of the URL session and of the web engine, with
// its own certificate authority made at run time. It serves one connection at a time on a
// background thread (or, when asked, each on a thread of its own) and closes each connection
// after its reply.
namespace vorli::test {

// A certificate authority (P-256) that issues server certificates.
class TestCertificateAuthority {
public:
    explicit TestCertificateAuthority(const std::string& commonName = "VORLI Test CA");
    ~TestCertificateAuthority();
    TestCertificateAuthority(const TestCertificateAuthority&) = delete;
    TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

    const std::string& certificatePem() const;

    struct Impl;
    const Impl& impl() const { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

struct RecordedRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
    std::string body;
    // When the whole request had been read.
    std::chrono::steady_clock::time_point receivedAt{};

    // Every value of the name (any case).
    std::vector<std::string> headerValues(const std::string& name) const;
};

struct TestResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

class HttpsTestServer {
public:
    using Handler = std::function<TestResponse(const RecordedRequest&)>;

    struct Options {
        // The issuer of the server's certificate; the server's own authority when absent.
        const TestCertificateAuthority* issuer = nullptr;
        std::vector<std::string> dnsNames{"localhost"};
        std::vector<std::string> ipAddresses{"127.0.0.1"};
        // Every connection on a thread of its own, for a client that opens connections ahead
        // of its requests and may leave them idle (a web engine), which would otherwise hold
        // up every other.
        bool threadPerConnection = false;
        // The host that url() names; one of the names above.
        std::string host = "127.0.0.1";
    };

    // For a web engine: every connection on a thread of its own, the URL naming `host`
    // ("127.0.0.1" or "localhost": two servers on different hosts are two origins). A web view
    // accepts the certificate only when told to trust it for that host.
    static Options webEngine(std::string host = "127.0.0.1");

    HttpsTestServer();
    explicit HttpsTestServer(Options options);
    ~HttpsTestServer();
    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;

    int port() const;
    const std::string& host() const;
    // "https://<host>:<port>" followed by the path.
    std::string url(const std::string& pathAndQuery = "/") const;
    // The authority that issued the server's certificate (PEM), to hand to the session.
    const std::string& certificateAuthorityPem() const;
    // The server's own certificate (PEM), as it presents it.
    const std::string& certificatePem() const;

    // Routes are matched on the method and the path without its query. A request that
    // matches no route gets a 404.
    void route(const std::string& method, const std::string& path, Handler handler);
    void route(const std::string& method, const std::string& path, TestResponse response);
    // Reads the request and then sends nothing, holding the connection until the client
    // gives up (or the server stops).
    void neverAnswer(const std::string& method, const std::string& path);
    // Closes the connection without a reply once the request is read.
    void closeWithoutAnswer(const std::string& method, const std::string& path);
    // Sends the status line, the header (with the full Content-Length) and the first
    // `sentBytes` of the body, then closes the connection without a TLS close.
    void closeMidBody(const std::string& method, const std::string& path, TestResponse response, std::size_t sentBytes);
    // As closeMidBody, but then holds the connection open without sending more.
    void stallMidBody(const std::string& method, const std::string& path, TestResponse response, std::size_t sentBytes);
    // Answers with the handler's response, computed when the request arrives, but while
    // `released` (called again and again, each call waiting at most the slice it is given)
    // says the answer is held, only its header goes out, and then a blank of a chunked body now
    // and then: a client that gives up on a stalled transfer keeps waiting for as long as the
    // hold lasts. The body follows the blanks once released; it must be one where leading
    // blanks mean nothing (JSON). Not held when the request arrives, the answer is a plain one.
    using Release = std::function<bool(std::chrono::milliseconds slice)>;
    void holdBody(const std::string& method, const std::string& path, Release released, Handler handler);
    // Waits this long before answering.
    void delayed(const std::string& method, const std::string& path, std::chrono::milliseconds delay,
                 TestResponse response);

    // The requests received so far, in order, and their paths.
    std::vector<RecordedRequest> requests() const;
    std::vector<std::string> paths() const;
    // Blocks until at least `count` requests have been read, or the server stops; true when
    // they came.
    bool waitForRequests(std::size_t count) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace vorli::test
