/*
 * Runs HttpSession::perform against local servers and checks both what the caller gets back and
 * what went over the wire. HttpsTestServer answers scripted routes over TLS and records the
 * requests that reach it, while RawSocketServer hands a bare socket to a lambda for broken
 * handshakes and oversized replies. A reply with any HTTP status comes back as an HttpResponse,
 * and transport failures arrive as an HttpError whose kind the tests compare. Many tests also
 * count the recorded requests, to show that nothing was sent, followed or repeated. The error
 * mapping and the header container are tested directly, without a server.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>

#include "Platform/Http/HttpSession.h"
#include "Support/HttpsTestServer.h"
#include "Support/RawSocketServer.h"

using namespace vorli::platform;
using namespace vorli::platform::http;
using vorli::test::HttpsTestServer;
using vorli::test::RawSocketServer;
using vorli::test::RecordedRequest;
using vorli::test::TestCertificateAuthority;
using vorli::test::TestResponse;

namespace {

// ASSERT macros cannot be used in a function that returns a value, so a bad URL is recorded as a
// failure and the test goes on with a placeholder. The .invalid domain is reserved, so that
// placeholder cannot reach a real host.
url::Url urlOf(const std::string& text) {
    auto url = url::Url::parse(text);
    EXPECT_TRUE(url.has_value()) << text;
    return url.value_or(*url::Url::parse("https://invalid.invalid/"));
}

HttpRequest requestTo(const std::string& text, std::string method = "GET") {
    return HttpRequest{.method = std::move(method), .url = urlOf(text), .headers = {}, .body = {}};
}

class HttpSessionTest : public ::testing::Test {
protected:
    // Trusts just the authorities given, as PEM text, and refuses plain http. Tests that wait for
    // a time-out pass 1 second to stay short; the one that cancels passes 60 so that the time-out
    // cannot get in first.
    HttpSession sessionTrusting(const std::string& authorities, int timeoutSeconds = 2) {
        return HttpSession(HttpSessionConfiguration{
            .timeout = std::chrono::seconds(timeoutSeconds), .certificateAuthorities = authorities, .allowsPlainHttp = false});
    }

    // Returns the kind of the HttpError that perform throws. If a reply arrives instead, the test
    // is marked as failed and unknown is returned, so a comparison with a specific kind fails too.
    // Other exception types pass through uncaught.
    HttpErrorKind failureOf(const HttpSession& session, const HttpRequest& request) {
        try {
            auto response = session.perform(request);
            ADD_FAILURE() << "expected a transport failure, got status " << response.statusCode;
        } catch (const HttpError& error) {
            return error.kind();
        }
        return HttpErrorKind::unknown;
    }

    // Must stay ahead of session: members are initialised in the order of their declaration, and
    // the session's initialiser asks the server for its authority's certificate.
    HttpsTestServer server;
    HttpSession session = sessionTrusting(server.certificateAuthorityPem());
};

// Gives the header names as a set, so a test can state the complete list of fields without regard
// to order or case. Repeated fields collapse into one here; tests that care about repeats use
// headerValues. The unsigned char parameter keeps std::tolower within its defined range for bytes
// above 127.
std::set<std::string> lowercasedNames(const RecordedRequest& request) {
    std::set<std::string> names;
    for (const auto& field : request.headers) {
        std::string name = field.first;
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        names.insert(name);
    }
    return names;
}

TEST_F(HttpSessionTest, PostRoundTripsHeadersAndBody) {
    // The route is registered without the query, yet the request carries ?x=1: routing goes by
    // path, and the recorded target further down must still hold the query.
    server.route("POST", "/v1/auth/sms/verify", [](const RecordedRequest&) {
        return TestResponse{201, {{"Content-Type", "application/json"}, {"X-Trace", "abc"}}, R"({"ok":true})"};
    });
    HttpRequest request = requestTo(server.url("/v1/auth/sms/verify?x=1"), "POST");
    request.headers.set("Accept", "application/json");
    request.headers.set("Cache-Control", "no-store");
    request.headers.set("Content-Type", "application/json");
    request.headers.set("Authorization", "Bearer t0k3n");
    request.headers.set("X-Device-Id", "device-1");
    // An empty value must still reach the server as a field. libcurl takes a custom header with
    // nothing after the colon as an order to leave that header out, so this case needs its own
    // treatment.
    request.headers.set("X-Empty", "");
    // The non-ASCII characters take several bytes each in UTF-8, so a Content-Length that counted
    // characters would differ from body.size(), which counts bytes.
    const std::string body = R"({"code":"123456","phone":"+86 138 0000 0000","名字":"张三"})";
    request.body = dataFromString(body);

    HttpResponse response = session.perform(request);

    EXPECT_EQ(response.statusCode, 201);
    EXPECT_EQ(stringFromData(response.body), R"({"ok":true})");
    // Both lookups use another letter case than the server sent, as header names are
    // case-insensitive.
    EXPECT_EQ(response.headers.value("content-type"), "application/json");
    EXPECT_EQ(response.headers.value("X-TRACE"), "abc");

    auto received = server.requests();
    ASSERT_EQ(received.size(), 1u);
    const RecordedRequest& sent = received[0];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/v1/auth/sms/verify?x=1");
    EXPECT_EQ(sent.body, body);
    const std::pair<std::string, std::string> expected[] = {
        {"Accept", "application/json"},
        {"Cache-Control", "no-store"},
        {"Content-Type", "application/json"},
        {"Authorization", "Bearer t0k3n"},
        {"X-Device-Id", "device-1"},
        {"X-Empty", ""},
        {"Content-Length", std::to_string(body.size())},
        {"Host", "127.0.0.1:" + std::to_string(server.port())},
    };
    // Comparing with a one-element list also catches a field that was sent twice, for instance a
    // caller's Content-Type next to one added by the transport.
    for (const auto& [name, value] : expected) {
        EXPECT_EQ(sent.headerValues(name), std::vector<std::string>{value}) << name;
    }
    // Nothing more than what was asked for and what HTTP/1.1 itself needs.
    EXPECT_EQ(lowercasedNames(sent), (std::set<std::string>{"accept", "cache-control", "content-type", "authorization",
                                                             "x-device-id", "x-empty", "content-length", "host"}));
}

TEST_F(HttpSessionTest, GetSendsNoBodyAndNoHeadersOfItsOwnChoosing) {
    server.route("GET", "/v1/me", TestResponse{200, {}, "me"});
    HttpResponse response = session.perform(requestTo(server.url("/v1/me")));
    EXPECT_EQ(response.statusCode, 200);
    EXPECT_EQ(stringFromData(response.body), "me");
    auto sent = server.requests().at(0);
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.body, "");
    // No form content type, no Expect, no cookie, no user agent.
    EXPECT_EQ(lowercasedNames(sent), (std::set<std::string>{"host", "accept"}));
    // The request set no Accept of its own; this value comes from the transport's default and is
    // the one extra field allowed here.
    EXPECT_EQ(sent.headerValues("Accept"), std::vector<std::string>{"*/*"});
}

// By default libcurl labels posted data as application/x-www-form-urlencoded, and it can announce
// a large body with Expect: 100-continue and hold it back for the server's go-ahead. Neither field
// may show up, and all 200000 bytes must arrive.
TEST_F(HttpSessionTest, BodiesWithoutContentTypeAreNotLabelledAsFormsAndLargeOnesDoNotWait) {
    server.route("PUT", "/upload", TestResponse{204, {}, ""});
    HttpRequest request = requestTo(server.url("/upload"), "PUT");
    request.body = Data(200000, 0x5a);
    HttpResponse response = session.perform(request);
    EXPECT_EQ(response.statusCode, 204);
    auto sent = server.requests().at(0);
    EXPECT_EQ(sent.method, "PUT");
    EXPECT_EQ(sent.body.size(), 200000u);
    EXPECT_TRUE(sent.headerValues("Content-Type").empty());
    EXPECT_TRUE(sent.headerValues("Expect").empty());
}

TEST_F(HttpSessionTest, EmptyPostAndOtherMethodsSendTheirMethod) {
    for (const char* method : {"POST", "DELETE", "PATCH"}) {
        // Each route answers with its own method name, so the reply's body shows which handler was
        // reached.
        server.route(method, "/m", TestResponse{200, {}, method});
    }
    for (const char* method : {"POST", "DELETE", "PATCH"}) {
        SCOPED_TRACE(method);
        HttpResponse response = session.perform(requestTo(server.url("/m"), method));
        EXPECT_EQ(stringFromData(response.body), method);
    }
    auto sent = server.requests();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].method, "POST");
    // An empty POST has to state its length as 0; without the field a server could not tell an
    // empty body from a missing length.
    EXPECT_EQ(sent[0].headerValues("Content-Length"), std::vector<std::string>{"0"});
    EXPECT_EQ(sent[1].method, "DELETE");
    EXPECT_EQ(sent[2].method, "PATCH");
}

// Set-Cookie fields cannot be joined into one line, so each must survive separately and in order,
// including the one whose name is in lower case.
TEST_F(HttpSessionTest, EverySetCookieIsKeptAndNoCookieIsEverSentBack) {
    server.route("POST", "/v1/auth/web-session", TestResponse{200,
                                                              {{"Set-Cookie", "__Host-vorli_access=a; Path=/; Secure; HttpOnly"},
                                                               {"Set-Cookie", "__Host-vorli_refresh=r; Path=/; Secure; HttpOnly"},
                                                               {"set-cookie", "extra=1; Path=/"}},
                                                              ""});
    server.route("GET", "/v1/me", TestResponse{200, {}, ""});
    HttpResponse response = session.perform(requestTo(server.url("/v1/auth/web-session"), "POST"));
    EXPECT_EQ(response.headers.values("Set-Cookie"),
              (std::vector<std::string>{"__Host-vorli_access=a; Path=/; Secure; HttpOnly",
                                        "__Host-vorli_refresh=r; Path=/; Secure; HttpOnly", "extra=1; Path=/"}));
    // The cookies above have Path=/ and this goes to the same host over TLS, so a client with a
    // cookie store would attach them to both requests that follow.
    session.perform(requestTo(server.url("/v1/me")));
    session.perform(requestTo(server.url("/v1/auth/web-session"), "POST"));
    auto sent = server.requests();
    ASSERT_EQ(sent.size(), 3u);
    for (const auto& request : sent) {
        EXPECT_TRUE(request.headerValues("Cookie").empty()) << request.path;
    }
}

// The reply invites caching: max-age=3600 would let a cache answer the second call by itself, and
// the ETag would let it ask with If-None-Match. Getting "reply 2" and an unconditional second
// request rules out both.
TEST_F(HttpSessionTest, RepliesAreNeverServedFromACache) {
    int served = 0;
    server.route("GET", "/v1/auth/config", [&served](const RecordedRequest&) {
        ++served;
        return TestResponse{200,
                            {{"Cache-Control", "public, max-age=3600"}, {"ETag", "\"v1\""}},
                            "reply " + std::to_string(served)};
    });
    EXPECT_EQ(stringFromData(session.perform(requestTo(server.url("/v1/auth/config"))).body), "reply 1");
    EXPECT_EQ(stringFromData(session.perform(requestTo(server.url("/v1/auth/config"))).body), "reply 2");
    auto sent = server.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[1].headerValues("If-None-Match").empty());
}

// The target of the redirect has a working route, so a client that followed it would return 200
// with "followed" and leave two recorded requests. The caller must get the 302 itself, with its
// Location and body.
TEST_F(HttpSessionTest, ARedirectIsReturnedNotFollowed) {
    server.route("POST", "/v1/auth/refresh",
                 TestResponse{302, {{"Location", "/elsewhere"}}, R"({"error":{"code":"MOVED"}})"});
    server.route("POST", "/elsewhere", TestResponse{200, {}, "followed"});
    HttpResponse response = session.perform(requestTo(server.url("/v1/auth/refresh"), "POST"));
    EXPECT_EQ(response.statusCode, 302);
    EXPECT_EQ(response.headers.value("location"), "/elsewhere");
    EXPECT_EQ(stringFromData(response.body), R"({"error":{"code":"MOVED"}})");
    EXPECT_EQ(server.requests().size(), 1u);
}

// An HTTP error status does not throw; the caller reads status, headers and body as with a
// success. The last check relies on the test server answering 404 for a path without a route.
TEST_F(HttpSessionTest, ErrorStatusesAreRepliesWithTheirHeaders) {
    server.route("POST", "/limited", TestResponse{429, {{"Retry-After", "30"}}, ""});
    server.route("GET", "/down", TestResponse{503, {}, "<html>down</html>"});
    HttpResponse limited = session.perform(requestTo(server.url("/limited"), "POST"));
    EXPECT_EQ(limited.statusCode, 429);
    EXPECT_EQ(limited.headers.value("retry-after"), "30");
    EXPECT_TRUE(limited.body.empty());
    HttpResponse down = session.perform(requestTo(server.url("/down")));
    EXPECT_EQ(down.statusCode, 503);
    EXPECT_EQ(stringFromData(down.body), "<html>down</html>");
    EXPECT_EQ(session.perform(requestTo(server.url("/nowhere"))).statusCode, 404);
}

TEST_F(HttpSessionTest, AServerThatNeverAnswersTimesOut) {
    server.neverAnswer("GET", "/v1/me");
    EXPECT_EQ(failureOf(sessionTrusting(server.certificateAuthorityPem(), 1), requestTo(server.url("/v1/me"))),
              HttpErrorKind::timedOut);
    // The request did arrive, so the time-out came from waiting for the answer, and it was sent
    // just once: a time-out does not lead to a second attempt.
    EXPECT_EQ(server.requests().size(), 1u);
}

// The 200 has come in by the time the body stalls. The call must still fail instead of returning a
// success with a shortened body.
TEST_F(HttpSessionTest, AReplyThatStallsMidBodyTimesOut) {
    server.stallMidBody("GET", "/v1/me", TestResponse{200, {}, std::string(1000, 'x')}, 10);
    EXPECT_EQ(failureOf(sessionTrusting(server.certificateAuthorityPem(), 1), requestTo(server.url("/v1/me"))),
              HttpErrorKind::timedOut);
}

// A test server can hold an answer back for longer than the session's time-out without the
// session giving up: the header comes at once and blanks keep the transfer going until the body.
TEST_F(HttpSessionTest, AHeldBodyKeepsTheRequestGoingPastTheTimeOut) {
    struct Case {
        const char* name;
        std::chrono::seconds held;
        const char* transferEncoding;
    };
    const Case cases[] = {
        {"not held when asked", std::chrono::seconds(0), ""},
        {"held for two time-outs", std::chrono::seconds(4), "chunked"},
    };
    const std::string body = R"({"mode":"development"})";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex mutex;
        // Nobody notifies this condition variable; waiting on it is just a way to sleep for one
        // slice. A spurious wake-up does no harm, because the clock decides whether the hold is
        // over.
        std::condition_variable nothing;
        // Taken before the request starts, so with a hold of 0 the very first question is answered
        // with true and the reply goes out unheld.
        const auto releasedAt = std::chrono::steady_clock::now() + c.held;
        server.holdBody(
            "GET", "/v1/auth/config",
            [&](std::chrono::milliseconds slice) {
                std::unique_lock lock(mutex);
                nothing.wait_for(lock, slice);
                return std::chrono::steady_clock::now() >= releasedAt;
            },
            [&](const RecordedRequest&) { return TestResponse{200, {{"Content-Type", "application/json"}}, body}; });
        const HttpResponse response =
            sessionTrusting(server.certificateAuthorityPem(), 2).perform(requestTo(server.url("/v1/auth/config")));
        EXPECT_EQ(response.statusCode, 200);
        EXPECT_EQ(response.headers.value("transfer-encoding").value_or(""), c.transferEncoding);
        const std::string received = stringFromData(response.body);
        // Blanks ahead of the body, as many as the hold took, and nothing else.
        const auto start = received.find_first_not_of(' ');
        ASSERT_NE(start, std::string::npos) << received;
        EXPECT_EQ(received.substr(start), body);
        // Blanks must be there exactly when there was a hold: start is 0 for the first row and
        // above 0 for the second. JSON permits leading blanks, so the body stays readable to a
        // parser.
        EXPECT_EQ(start > 0, c.held.count() > 0) << start;
    }
}

// A connection cut halfway through the body and one closed without a reply give the same kind. The
// final count of two shows that neither request was tried again.
TEST_F(HttpSessionTest, AConnectionThatEndsEarlyIsLost) {
    server.closeMidBody("GET", "/mid-body", TestResponse{200, {}, std::string(1000, 'x')}, 100);
    server.closeWithoutAnswer("GET", "/no-answer");
    EXPECT_EQ(failureOf(session, requestTo(server.url("/mid-body"))), HttpErrorKind::networkConnectionLost);
    EXPECT_EQ(failureOf(session, requestTo(server.url("/no-answer"))), HttpErrorKind::networkConnectionLost);
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(HttpSessionTest, AClosedPortCannotBeConnectedTo) {
    // A bound socket that never listens: its port stays taken and refuses connections.
    int socketFd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(socketFd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The bind used port 0, so the kernel chose a free port; getsockname writes it back into
    // address, and the target is built from there. The socket stays open until after the call so
    // that no other process can take the port.
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(socketFd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    std::string target = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/v1/me";
    EXPECT_EQ(failureOf(session, requestTo(target)), HttpErrorKind::cannotConnectToHost);
    ::close(socketFd);
}

// RFC 2606 reserves .invalid, so the name cannot resolve on any properly set up network.
TEST_F(HttpSessionTest, AHostUnderTheInvalidDomainIsNotFound) {
    EXPECT_EQ(failureOf(session, requestTo("https://auth.vorli-test.invalid/v1/me")), HttpErrorKind::cannotFindHost);
}

// The route exists and would answer 200, so the failure can only come from the certificate check.
// No request may be recorded: verification has to end before the method, path or headers are sent.
TEST_F(HttpSessionTest, ACertificateFromAnotherAuthorityIsRefused) {
    TestCertificateAuthority stranger("Stranger CA");
    server.route("GET", "/v1/me", TestResponse{200, {}, "me"});
    EXPECT_EQ(failureOf(sessionTrusting(stranger.certificatePem()), requestTo(server.url("/v1/me"))),
              HttpErrorKind::secureConnectionFailed);
    // Without a handed authority the system's trust store applies, which knows no test CA.
    EXPECT_EQ(failureOf(HttpSession(HttpSessionConfiguration{.timeout = std::chrono::seconds(2), .certificateAuthorities = {}, .allowsPlainHttp = false}),
                        requestTo(server.url("/v1/me"))),
              HttpErrorKind::secureConnectionFailed);
    EXPECT_TRUE(server.requests().empty());
}

// The session trusts the authority that issued the certificate, so what is wrong is the name
// alone: the certificate covers auth.example.com and no IP address. A client that checked the
// chain but not the name would get the 200.
TEST(HttpSessionNames, ACertificateForAnotherNameIsRefused) {
    // Declared ahead of the server, which is given its address, so that it is destroyed after the
    // server.
    TestCertificateAuthority authority;
    HttpsTestServer server(HttpsTestServer::Options{.issuer = &authority, .dnsNames = {"auth.example.com"}, .ipAddresses = {}});
    server.route("GET", "/v1/me", TestResponse{200, {}, "me"});
    HttpSession session(HttpSessionConfiguration{.timeout = std::chrono::seconds(2),
                                                 .certificateAuthorities = authority.certificatePem(),
                                                 .allowsPlainHttp = false});
    try {
        session.perform(requestTo(server.url("/v1/me")));
        FAIL() << "a certificate for another name was accepted";
    } catch (const HttpError& error) {
        EXPECT_EQ(error.kind(), HttpErrorKind::secureConnectionFailed);
        // The numeric code that goes with secureConnectionFailed; the mapping test further down
        // pins the same pair.
        EXPECT_EQ(error.code(), -1200);
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpSessionNames, TheHostNameLocalhostIsVerifiedAgainstItsCertificate) {
    HttpsTestServer server;
    server.route("GET", "/v1/me", TestResponse{200, {}, "me"});
    HttpSession session(HttpSessionConfiguration{.timeout = std::chrono::seconds(2),
                                                 .certificateAuthorities = server.certificateAuthorityPem(),
                                                 .allowsPlainHttp = false});
    // The URL is put together by hand because the server's own url() gives the address form. The
    // name must match the certificate, and the Host field must carry it together with the
    // non-default port.
    auto response = session.perform(requestTo("https://localhost:" + std::to_string(server.port()) + "/v1/me"));
    EXPECT_EQ(response.statusCode, 200);
    EXPECT_EQ(server.requests().at(0).headerValues("Host"),
              std::vector<std::string>{"localhost:" + std::to_string(server.port())});
}

// The far side of a handshake that goes wrong: the network cutting it off is a lost connection
// (the sign-in keeps its credential for it), a TLS verdict stays a TLS failure.
TEST_F(HttpSessionTest, AHandshakeCutOffByTheNetworkIsLostAndOneTheServerRefusesIsATlsFailure) {
    // Each peer is a function that gets the accepted socket and plays the server's side of the
    // handshake. The kind expected depends on whether the peer said anything in or instead of TLS,
    // or simply went away.
    struct Case {
        const char* name;
        RawSocketServer::Behaviour peer;
        HttpErrorKind kind;
    };
    // A TLS record: a fatal handshake_failure alert.
    static const std::string alert("\x15\x03\x03\x00\x02\x02\x28", 7);
    const Case cases[] = {
        {"reset after the client's hello",
         [](int socket) {
             // Five bytes are the length of a TLS record header, so the client's hello is under
             // way before the reset. The row "reset at once" leaves this wait out and expects the
             // same kind.
             RawSocketServer::readAtLeast(socket, 5);
             RawSocketServer::closeWithReset(socket);
         },
         HttpErrorKind::networkConnectionLost},
        {"closed after the client's hello", [](int socket) { RawSocketServer::readAtLeast(socket, 5); },
         HttpErrorKind::networkConnectionLost},
        {"reset at once", [](int socket) { RawSocketServer::closeWithReset(socket); }, HttpErrorKind::networkConnectionLost},
        {"a fatal alert",
         [](int socket) {
             RawSocketServer::readAtLeast(socket, 5);
             ::send(socket, alert.data(), alert.size(), MSG_NOSIGNAL);
         },
         HttpErrorKind::secureConnectionFailed},
        {"a reply that is no TLS",
         [](int socket) {
             RawSocketServer::readAtLeast(socket, 5);
             // Plain HTTP where a TLS record is due. The client can tell that this is not TLS, so
             // it counts as a failure of the handshake and not as a lost connection.
             const std::string reply = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
             ::send(socket, reply.data(), reply.size(), MSG_NOSIGNAL);
         },
         HttpErrorKind::secureConnectionFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawSocketServer peer(c.peer);
        const HttpErrorKind kind = failureOf(session, requestTo(peer.url("https", "/v1/auth/config")));
        EXPECT_EQ(kind, c.kind) << httpErrorKindName(kind);
        // A failed handshake must not be followed by a second connection, for instance one with
        // other TLS settings.
        EXPECT_EQ(peer.connections(), 1);
    }
}

namespace {

// Sends the header of a chunked reply with the status line's `status` ("200 OK"), then chunks of
// `chunk` bytes until `total` went out or the client stopped taking them; keeps how many body
// bytes the client was sent.
RawSocketServer::Behaviour endlessChunks(std::size_t chunk, std::size_t total, std::atomic<std::size_t>& sent,
                                         std::string status = "200 OK") {
    // The counter is captured by reference so the test can read it afterwards; it has to outlive
    // the server that runs this function. The other values are copied, as the arguments are gone
    // by the time a client connects.
    return [chunk, total, &sent, status](int socket) {
        RawSocketServer::readAtLeast(socket, 4);
        std::string header = "HTTP/1.1 " + status + "\r\nTransfer-Encoding: chunked\r\n\r\n";
        // MSG_NOSIGNAL turns a write to a closed connection into an error result. Without it the
        // signal SIGPIPE would by default end the whole test process as soon as the client hangs
        // up.
        if (::send(socket, header.data(), header.size(), MSG_NOSIGNAL) < 0) return;
        char size[32];
        // Chunk sizes are written in hexadecimal: 64 * 1024 bytes give the line "10000".
        std::snprintf(size, sizeof size, "%zx\r\n", chunk);
        const std::string framed = size + std::string(chunk, 'x') + "\r\n";
        // The loop tests the shared counter and does not reset it, so each use needs a counter
        // that starts at 0. With chunks of a quarter of the total it runs four times and then
        // sends the closing zero-length chunk.
        while (sent < total) {
            std::size_t at = 0;
            // send may take only part of the buffer, so the rest is offered again from where it
            // stopped. A lost piece would break the chunk framing and make the reply invalid for
            // another reason than its size.
            while (at < framed.size()) {
                const ssize_t wrote = ::send(socket, framed.data() + at, framed.size() - at, MSG_NOSIGNAL);
                if (wrote <= 0) return;
                at += static_cast<std::size_t>(wrote);
            }
            // Counted once the whole chunk was handed to the socket. Bytes still waiting in socket
            // buffers are included, so the count can be higher than what the client read.
            sent += chunk;
        }
        ::send(socket, "0\r\n\r\n", 5, MSG_NOSIGNAL);
    };
}

// A reply that announces `announced` bytes and sends `body` bytes, after the interim replies
// given (whole header blocks, such as "HTTP/1.1 100 Continue\r\n\r\n").
RawSocketServer::Behaviour announcedLength(std::size_t announced, std::size_t body, std::string status = "200 OK",
                                           std::string interim = "") {
    // The two lengths are independent: a reply can announce 2 GiB and send 100 bytes, which shows
    // whether the client decided by the header or by the data. The interim blocks go in front of
    // the final status line in the same send.
    return [announced, body, status, interim](int socket) {
        RawSocketServer::readAtLeast(socket, 4);
        const std::string reply = interim + "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(announced) +
                                  "\r\n\r\n" + std::string(body, 'x');
        ::send(socket, reply.data(), reply.size(), MSG_NOSIGNAL);
    };
}

}  // namespace

// A success over the bound is refused. Any other status is the reply's verdict whatever its length:
// its body is cut at the bound, and the transfer ends there.
TEST(HttpSessionBodyBound, AReplyOverTheBoundIsRefusedWithoutBeingHeldWhole) {
    // 1048576 bytes. The cases below sit on both sides of it: 1048576 is accepted and 1048577 is
    // refused.
    constexpr std::size_t bound = 1024 * 1024;
    HttpSessionConfiguration configuration;
    configuration.timeout = std::chrono::seconds(5);
    // The raw peers speak no TLS, so plain http has to be allowed explicitly here.
    configuration.allowsPlainHttp = true;
    configuration.maximumBodyBytes = bound;
    const HttpSession bounded(configuration);
    // Turns the result of a call into one line of text, such as "503 with a body of 1048576" or
    // "badServerResponse", so that replies and failures fit into one column of the tables.
    auto outcome = [&](RawSocketServer& peer) -> std::string {
        try {
            const HttpResponse response = bounded.perform(requestTo(peer.url("http", "/v1/me")));
            // The peers send nothing but x as body, so any other byte means that chunk sizes, an
            // interim reply or header text leaked into the body.
            const bool allBody =
                std::all_of(response.body.begin(), response.body.end(), [](std::uint8_t b) { return b == 'x'; });
            return std::to_string(response.statusCode) + " with a body of " + std::to_string(response.body.size()) +
                   (allBody ? "" : " (not the body sent)");
        } catch (const HttpError& error) {
            return httpErrorKindName(error.kind());
        }
    };
    const std::string cutAtTheBound = " with a body of " + std::to_string(bound);

    // Endless data: the transfer ends once the bound is passed, not when the server is done.
    constexpr std::size_t endless = 256 * bound;
    const struct {
        const char* status;
        std::string outcome;
    } endlessCases[] = {
        {"200 OK", "badServerResponse"},
        {"503 Service Unavailable", "503" + cutAtTheBound},
        {"429 Too Many Requests", "429" + cutAtTheBound},
    };
    for (const auto& c : endlessCases) {
        SCOPED_TRACE(c.status);
        // A new counter for each row, as endlessChunks stops by its value. The inner block
        // destroys the peer before the count is judged.
        std::atomic<std::size_t> sent{0};
        {
            RawSocketServer peer(endlessChunks(64 * 1024, endless, sent, c.status));
            EXPECT_EQ(outcome(peer), c.outcome);
        }
        // At least the bound must have gone out, or the client stopped too soon. The upper limit
        // is a quarter of 256 MiB, so 64 MiB, which leaves ample room for data that sat in socket
        // buffers when the client hung up.
        EXPECT_GE(sent.load(), bound);
        EXPECT_LT(sent.load(), endless / 4) << "the client took far more than the bound";
    }

    struct Case {
        const char* name;
        RawSocketServer::Behaviour peer;
        std::string outcome;
    };
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    // Starting with a std::size_t keeps the product out of int, where 2147483648 would be one more
    // than the largest 32-bit value.
    constexpr std::size_t huge = std::size_t{2} * 1024 * 1024 * 1024;
    // Stands outside the table because the peer's function keeps a reference to it. One row uses
    // it: four chunks of 262144 bytes, which add up to exactly the bound without any announced
    // length.
    std::atomic<std::size_t> exactlySent{0};
    // The rows vary the status, the announced length and the bytes sent. Over the bound a 200
    // becomes an error, whereas 302, 404 and 503 keep their status with a body cut to the bound; a
    // 503 of 512 bytes is left whole. A 100 ahead of the final status must not change either
    // outcome.
    const Case cases[] = {
        // Refused at the header, before a byte of the body: a short body after it changes nothing.
        {"announced over the bound", announcedLength(huge, 100), "badServerResponse"},
        {"announced one byte over", announcedLength(bound + 1, bound + 1), "badServerResponse"},
        {"announced at the bound", announcedLength(bound, bound), "200" + cutAtTheBound},
        {"chunked to the bound", endlessChunks(bound / 4, bound, exactlySent), "200" + cutAtTheBound},
        // Only the final status counts, not an interim one before it.
        {"announced over the bound after a 100", announcedLength(bound + 1, bound + 1, "200 OK", interim),
         "badServerResponse"},
        {"503 announced one byte over", announcedLength(bound + 1, bound + 1, "503 Service Unavailable"),
         "503" + cutAtTheBound},
        {"503 announced over the bound after a 100",
         announcedLength(bound + 1, bound + 1, "503 Service Unavailable", interim), "503" + cutAtTheBound},
        {"404 announced far over, sent past the bound", announcedLength(huge, bound + 4096, "404 Not Found"),
         "404" + cutAtTheBound},
        {"503 under the bound", announcedLength(512, 512, "503 Service Unavailable"), "503 with a body of 512"},
        // Redirects are not followed: the 3xx is the reply.
        {"302 announced over the bound", announcedLength(bound + 1, bound + 1, "302 Found"), "302" + cutAtTheBound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawSocketServer peer(c.peer);
        EXPECT_EQ(outcome(peer), c.outcome);
    }
}

// Both URLs are well-formed; their schemes are what the session turns down. The http one points at
// the port the TLS server really listens on, so an attempt to connect would have found a listener.
TEST_F(HttpSessionTest, PlainHttpIsRefusedBeforeAnythingIsSent) {
    std::string plain = "http://127.0.0.1:" + std::to_string(server.port()) + "/v1/me";
    EXPECT_EQ(failureOf(session, requestTo(plain)), HttpErrorKind::unsupportedURL);
    EXPECT_EQ(failureOf(session, requestTo("ftp://127.0.0.1/file")), HttpErrorKind::unsupportedURL);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpSessionTest, AStopRequestedWhileWaitingCancels) {
    server.neverAnswer("GET", "/v1/me");
    HttpSession patient = sessionTrusting(server.certificateAuthorityPem(), 60);
    std::stop_source stop;
    // Stays empty if perform returns normally, in which case the comparison with cancelled fails.
    std::optional<HttpErrorKind> kind;
    std::thread worker([&] {
        try {
            patient.perform(requestTo(server.url("/v1/me")), stop.get_token());
        } catch (const HttpError& error) {
            kind = error.kind();
        }
    });
    // Stopping before the request has reached the server would test the early check instead of the
    // wait for a reply, so the test first waits until the server has recorded it.
    ASSERT_TRUE(server.waitForRequests(1));
    stop.request_stop();
    // The worker writes kind, so it may be read only after the join.
    worker.join();
    EXPECT_EQ(kind, HttpErrorKind::cancelled);

    // A token that is already stopped when perform is called. The same session is used again after
    // a cancelled transfer, and the count at the end stays at 1 because this second request must
    // not be sent.
    std::stop_source already;
    already.request_stop();
    try {
        patient.perform(requestTo(server.url("/v1/me")), already.get_token());
        ADD_FAILURE() << "a stopped request went out";
    } catch (const HttpError& error) {
        EXPECT_EQ(error.kind(), HttpErrorKind::cancelled);
    }
    EXPECT_EQ(server.requests().size(), 1u);
}

// HttpHeaders::set takes both fields as they are; perform is where they are checked. The line
// break would start a header line of its own, and a blank is not allowed in a header name. The
// exception is std::invalid_argument and not HttpError, as the request itself is wrong and no
// transfer was attempted.
TEST_F(HttpSessionTest, HeaderFieldsThatWouldSplitTheRequestAreRefused) {
    HttpRequest bad = requestTo(server.url("/v1/me"));
    bad.headers.set("X-Device-Id", "d\r\nCookie: stolen=1");
    EXPECT_THROW(session.perform(bad), std::invalid_argument);
    HttpRequest badName = requestTo(server.url("/v1/me"));
    badName.headers.set("Bad Name", "x");
    EXPECT_THROW(session.perform(badName), std::invalid_argument);
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpErrorMapping, CurlResultsMapToThePlatformsKindsAndCodes) {
    struct Case {
        int curlCode;
        long osErrno;
        // True when the TLS layer itself gave a reason for the failure. It settles result 35
        // whatever errno says, so ECONNRESET with a verdict is still a TLS failure.
        bool tlsVerdict;
        HttpErrorKind kind;
        int code;
    };
    // Three inputs decide the kind. Result 7 depends on errno: an unreachable or downed network
    // means no internet, while a refusal or an unreachable host means the host could not be
    // connected to. Result 60 is a TLS failure with or without the verdict. Result 27 stands for
    // those without a kind of their own and gives unknown with -1.
    const Case cases[] = {
        {28, 0, false, HttpErrorKind::timedOut, -1001},
        {6, 0, false, HttpErrorKind::cannotFindHost, -1003},
        {7, ECONNREFUSED, false, HttpErrorKind::cannotConnectToHost, -1004},
        {7, EHOSTUNREACH, false, HttpErrorKind::cannotConnectToHost, -1004},
        {7, ENETUNREACH, false, HttpErrorKind::notConnectedToInternet, -1009},
        {7, ENETDOWN, false, HttpErrorKind::notConnectedToInternet, -1009},
        {52, 0, false, HttpErrorKind::networkConnectionLost, -1005},
        {56, ECONNRESET, false, HttpErrorKind::networkConnectionLost, -1005},
        {55, EPIPE, false, HttpErrorKind::networkConnectionLost, -1005},
        {18, 0, false, HttpErrorKind::networkConnectionLost, -1005},
        // A handshake that ends without a TLS verdict was cut off; one with a verdict was refused.
        {35, 0, false, HttpErrorKind::networkConnectionLost, -1005},
        {35, ECONNRESET, false, HttpErrorKind::networkConnectionLost, -1005},
        {35, 0, true, HttpErrorKind::secureConnectionFailed, -1200},
        {35, ECONNRESET, true, HttpErrorKind::secureConnectionFailed, -1200},
        {60, 0, false, HttpErrorKind::secureConnectionFailed, -1200},
        {60, 0, true, HttpErrorKind::secureConnectionFailed, -1200},
        {63, 0, false, HttpErrorKind::badServerResponse, -1011},
        {8, 0, false, HttpErrorKind::badServerResponse, -1011},
        {42, 0, false, HttpErrorKind::cancelled, -999},
        {1, 0, false, HttpErrorKind::unsupportedURL, -1002},
        {27, 0, false, HttpErrorKind::unknown, -1},
    };
    for (const auto& c : cases) {
        // The trace shows just the curl result, so rows that share 7 or 35 are told apart by the
        // expected and actual kinds in the message.
        SCOPED_TRACE(c.curlCode);
        HttpErrorKind kind = httpErrorKindForCurlCode(c.curlCode, c.osErrno, c.tlsVerdict);
        EXPECT_EQ(kind, c.kind) << httpErrorKindName(kind);
        EXPECT_EQ(urlErrorCode(kind), c.code);
    }
}

TEST(HttpHeaders, LookupIgnoresCaseAndSetReplacesEveryEarlierValue) {
    HttpHeaders headers;
    headers.add("Set-Cookie", "a=1");
    headers.add("set-cookie", "b=2");
    headers.add("Content-Type", "text/plain");
    // With several fields of one name, value() gives the first that was added, while values()
    // gives them all in order.
    EXPECT_EQ(headers.value("SET-COOKIE"), "a=1");
    EXPECT_EQ(headers.values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
    // Both earlier fields go, although they were spelled in two different ways, and the new one is
    // placed at the end with the spelling given here. The check on fields().back() pins that
    // position and spelling.
    headers.set("SET-cookie", "c=3");
    EXPECT_EQ(headers.values("set-cookie"), std::vector<std::string>{"c=3"});
    EXPECT_EQ(headers.fields().back(), (HttpHeaders::Field{"SET-cookie", "c=3"}));
    EXPECT_EQ(headers.value("content-type"), "text/plain");
    EXPECT_FALSE(headers.value("Content-Length").has_value());
    headers.remove("CONTENT-TYPE");
    EXPECT_FALSE(headers.contains("Content-Type"));
}

}  // namespace

// The server's certificate names both 127.0.0.1 and localhost, so the two hosts differ only in
// what the session trusts for them.
TEST(HttpSessionHostAuthorities, AuthoritiesForOneHostServeThatHostAlone) {
    HttpsTestServer server;
    server.route("GET", "/v1/me", TestResponse{200, {}, "me"});
    const std::string byAddress = server.url("/v1/me");
    const std::string byName = "https://localhost:" + std::to_string(server.port()) + "/v1/me";
    // Unlike failureOf in the fixture, this does not mark the test as failed when a reply arrives;
    // it returns unknown, which the comparisons below then reject.
    auto failureKind = [](const HttpSession& session, const std::string& url) {
        try {
            session.perform(requestTo(url));
        } catch (const HttpError& error) {
            return error.kind();
        }
        return HttpErrorKind::unknown;
    };

    HttpSession forAddress(HttpSessionConfiguration{
        .timeout = std::chrono::seconds(2),
        .hostCertificateAuthorities = HostCertificateAuthorities{"127.0.0.1", server.certificateAuthorityPem()}});
    EXPECT_EQ(forAddress.perform(requestTo(byAddress)).statusCode, 200);
    EXPECT_EQ(failureKind(forAddress, byName), HttpErrorKind::secureConnectionFailed)
        << "another host is verified against the system's authorities only";

    // For its host the named authorities take the place of the general ones.
    TestCertificateAuthority stranger("Stranger CA");
    // The general authority would accept the server's certificate for both hosts. The call by
    // address must fail all the same, since the stranger replaces the general authority for that
    // host and is not added to it.
    HttpSession strangerForAddress(HttpSessionConfiguration{
        .timeout = std::chrono::seconds(2),
        .certificateAuthorities = server.certificateAuthorityPem(),
        .hostCertificateAuthorities = HostCertificateAuthorities{"127.0.0.1", stranger.certificatePem()}});
    EXPECT_EQ(failureKind(strangerForAddress, byAddress), HttpErrorKind::secureConnectionFailed);
    EXPECT_EQ(strangerForAddress.perform(requestTo(byName)).statusCode, 200);
    // Four calls were made and two succeeded; the two that were refused during the handshake left
    // no request behind.
    EXPECT_EQ(server.requests().size(), 2u);
}
