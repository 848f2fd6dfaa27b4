/*
 * Listens on a loopback port picked by the system and runs the test's behaviour on one background
 * thread, a connection at a time. The thread alternates between short polls and a look at the stop
 * flag, so the destructor can end it without a wake-up. A behaviour that blocks holds up both
 * later connections and destruction.
 */
#include "Support/RawSocketServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace vorli::test {

RawSocketServer::RawSocketServer(Behaviour behaviour) : behaviour_(std::move(behaviour)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("no socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in address is still zero, which lets the kernel choose a free one; getsockname then
    // writes the chosen port back.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener_);
        throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    // Started last, because the loop uses the listening socket at once.
    thread_ = std::thread([this] {
        while (!stopping_) {
            pollfd waiting{listener_, POLLIN, 0};
            // The 50 ms limit bounds how long an idle server takes to notice stopping_.
            if (::poll(&waiting, 1, 50) <= 0) continue;
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            ++connections_;
            behaviour_(connection);
            ::close(connection);
        }
    });
}

RawSocketServer::~RawSocketServer() {
    stopping_ = true;
    // The join comes before the close, so the thread never polls a descriptor number that has been
    // released.
    thread_.join();
    ::close(listener_);
}

std::string RawSocketServer::url(const std::string& scheme, const std::string& path) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::string RawSocketServer::readAtLeast(int socket, std::size_t count) {
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    char buffer[4096];
    while (received.size() < count && std::chrono::steady_clock::now() < deadline) {
        pollfd waiting{socket, POLLIN, 0};
        if (::poll(&waiting, 1, 50) <= 0) continue;
        const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
        // Zero means the peer closed and a negative result is an error; either way, what came so
        // far is returned.
        if (got <= 0) break;
        // A whole chunk is kept, so asking for 5 bytes may return more if the peer sent them
        // together.
        received.append(buffer, static_cast<std::size_t>(got));
    }
    return received;
}

void RawSocketServer::closeWithReset(int socket) {
    // Lingering switched on with a timeout of zero makes close drop unsent data and send a reset.
    // The behaviour has to call this before it returns, as the server closes the socket right
    // after.
    linger abortive{1, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
}

}  // namespace vorli::test
