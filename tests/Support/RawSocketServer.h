#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

// A TCP server on 127.0.0.1 that hands each connection, one after another, to the test's own
// behaviour: for peers that break the protocol in ways a real server library will not (a reset in
// the middle of a TLS handshake, a reply that never ends).
namespace vorli::test {

class RawSocketServer {
public:
    // Runs on the server's thread with the connected socket; the server closes it afterwards.
    using Behaviour = std::function<void(int socket)>;

    explicit RawSocketServer(Behaviour behaviour);
    ~RawSocketServer();
    RawSocketServer(const RawSocketServer&) = delete;
    RawSocketServer& operator=(const RawSocketServer&) = delete;

    int port() const { return port_; }
    // "<scheme>://127.0.0.1:<port>" followed by the path.
    std::string url(const std::string& scheme, const std::string& path = "/") const;
    int connections() const { return connections_.load(); }

    // Reads what the peer sends until it has sent at least `count` bytes, the peer closes or a
    // second passes; returns what came.
    static std::string readAtLeast(int socket, std::size_t count);
    // Makes the server's close of the connection a reset instead of an orderly end.
    static void closeWithReset(int socket);

private:
    Behaviour behaviour_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<int> connections_{0};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace vorli::test
