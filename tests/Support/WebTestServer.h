#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Support/HttpsTestServer.h"

// An HTTPS server on 127.0.0.1 for tests of the web engine, which opens connections ahead of
// its requests and may leave them idle: every connection is served on a thread of its own, so
// none holds up another. Its certificate is issued by an authority made at run time for this
// server alone; a web view accepts it only when told to trust that certificate for the host.
namespace vorli::test {

class WebTestServer {
public:
    using Handler = std::function<TestResponse(const RecordedRequest&)>;

    // The names the certificate is issued for; the URL names the first.
    explicit WebTestServer(std::string host = "127.0.0.1");
    ~WebTestServer();
    WebTestServer(const WebTestServer&) = delete;
    WebTestServer& operator=(const WebTestServer&) = delete;

    int port() const;
    const std::string& host() const;
    // "https://<host>:<port>" followed by the path.
    std::string url(const std::string& pathAndQuery = "/") const;
    // The server's own certificate (PEM), and the authority that issued it.
    const std::string& certificatePem() const;
    const std::string& authorityPem() const;

    // Routes match the method and the path without its query; anything else gets a 404.
    void route(const std::string& method, const std::string& path, Handler handler);
    void route(const std::string& method, const std::string& path, TestResponse response);
    // Reads the request and answers nothing, until the client leaves or the server stops.
    void neverAnswer(const std::string& method, const std::string& path);

    // The requests read so far, in the order they were read.
    std::vector<RecordedRequest> requests() const;
    std::vector<std::string> paths() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace vorli::test
