// The HTTP/1.1 layer: an event-driven server on Boost.Beast, so that a slow or idle client
// holds a few kilobytes and never a thread. It enforces what every request is held to
// before any handler runs: deadlines for the idle wait, the head and the body; caps on
// open connections in total and per client address; caps on header size and count; a
// body refused by its Content-Length before it is read. Keep-alive is not cut after a
// number of requests, and pipelined requests are answered in order.
#ifndef ORDELIN_SERVER_SERVICE_HTTP_SERVER_H
#define ORDELIN_SERVER_SERVICE_HTTP_SERVER_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "server/service/client_address.h"

namespace ordelin::server {

struct HttpRequest {
    std::string method;
    std::string target;  // as sent: path and query, still percent-encoded
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;
    std::string peer;    // the socket's peer address
    std::string client;  // the client: the peer, or whom a trusted proxy names
    bool tls = false;

    // The first header of that name (lower case), or empty.
    const std::string& Header(const std::string& name) const;
    bool HasHeader(const std::string& name) const;
    // The target up to '?'.
    std::string Path() const;
};

struct HttpResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool close = false;  // end the connection after this answer
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// What the server itself answered or saw, for the request log and metrics.
struct HttpExchange {
    std::string method;
    std::string path;
    std::string client;
    int status = 0;
    double seconds = 0;  // from the complete head to the answer written
};
using HttpObserver = std::function<void(const HttpExchange&)>;

struct HttpLimits {
    std::size_t maxConnections = 10000;
    std::size_t maxConnectionsPerClient = 64;
    std::size_t maxHeaderBytes = 8192;
    std::size_t maxHeaderCount = 100;
    std::size_t maxBodyBytes = 8192;
    std::chrono::milliseconds idle{30000};  // waiting for the first byte of a request
    std::chrono::milliseconds head{10000};  // from its first byte to the end of the head
    std::chrono::milliseconds body{10000};  // the body after the head
    std::chrono::milliseconds write{10000};
    int backlog = 4096;
};

// TLS from certificate files: TLS 1.2 with ECDHE and AEAD suites only, and TLS 1.3.
struct TlsFiles {
    std::string certificateChain;
    std::string privateKey;
};

class HttpServer {
public:
    // An answer that the server writes when a handler throws or before any handler ran.
    using ErrorAnswer = std::function<HttpResponse(int status)>;

    // threads: how many threads Run serves on, each with connections of its own.
    HttpServer(HttpLimits limits, TrustedProxies proxies, ErrorAnswer errorAnswer, int threads);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds a listener (port 0 picks one) and returns its port. Throws std::runtime_error
    // when the address cannot be bound or the TLS files cannot be loaded.
    int Listen(const std::string& host, int port, HttpHandler handler,
               const TlsFiles* tls = nullptr, HttpObserver observer = {});

    // Serves until Stop; returns when every thread is done.
    void Run();
    // Safe from any thread, also before Run (Run then returns at once).
    void Stop();

    std::size_t OpenConnections() const;

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace ordelin::server

#endif  // ORDELIN_SERVER_SERVICE_HTTP_SERVER_H
