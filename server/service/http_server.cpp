/*
 * Accepts connections and carries each through a loop of reading a request, calling the handler
 * and writing the answer. Listeners accept on the first io_context and hand sockets to the
 * contexts in turn; Admit applies the connection caps and creates a Connection, which from then on
 * is kept alive by its own pending operations. Limits, proxies and caps live in one shared object
 * that connections hold too, so they outlast the server's own members. Listen comes before Run,
 * Run blocks until Stop, and destruction must wait until Run has returned. Handlers run directly
 * on a connection's thread, so a slow one delays the other connections of that context.
 */
#include "server/service/http_server.h"

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <unordered_map>

namespace ordelin::server {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using Tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// The widely used "intermediate" profile without its DHE suites: forward secrecy from
// ECDHE and AEAD ciphers only. TLS 1.3's suites are all AEAD and stay as OpenSSL has them.
constexpr char TLS12_CIPHERS[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// After a refusal the client may still be sending what was refused: read and drop it for a
// while, so that closing does not reset the connection before the answer was read.
constexpr auto LINGER = std::chrono::seconds(2);
// Counted across the reads of Drain: full reads of 4096 bytes reach this limit after 256 of them.
constexpr std::size_t LINGER_BYTES = 1 << 20;
constexpr std::size_t READ_CHUNK = 4096;

// Header returns a reference, so a lookup that finds nothing needs an object that outlives the
// call.
const std::string EMPTY;

// Open connections in total and per peer address. Shared with every connection, so that it
// outlives the last of them however the server is torn down.
class ConnectionCaps {
public:
    explicit ConnectionCaps(const HttpLimits& limits)
        : m_total(limits.maxConnections), m_perClient(limits.maxConnectionsPerClient) {}

    // True means a slot was taken, which must be given back by exactly one Release with the same
    // peer text. An exempt peer skips the per-peer cap but still counts towards it and towards the
    // total.
    bool Admit(const std::string& peer, bool exempt) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_open >= m_total) return false;
        std::size_t& count = m_byPeer[peer];
        if (!exempt && count >= m_perClient) {
            // operator[] has just created this entry if the peer was unknown. With a per-client
            // cap of 0 it would otherwise stay behind for each refused address.
            if (count == 0) m_byPeer.erase(peer);
            return false;
        }
        ++count;
        ++m_open;
        return true;
    }

    // Called from connection destructors on different threads, hence the lock. Dropping an entry
    // at zero keeps the map to peers that have a connection open.
    void Release(const std::string& peer) {
        std::lock_guard<std::mutex> lock(m_mutex);
        --m_open;
        auto it = m_byPeer.find(peer);
        if (it != m_byPeer.end() && --it->second == 0) m_byPeer.erase(it);
    }

    std::size_t Open() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_open;
    }

private:
    const std::size_t m_total;
    const std::size_t m_perClient;
    mutable std::mutex m_mutex;
    std::size_t m_open = 0;
    std::unordered_map<std::string, std::size_t> m_byPeer;
};

// What every connection of one listener shares. No I/O object: connections live on every
// context, and outlive the listener's.
struct ListenerConfig {
    // Listen fills this in before the first accept; afterwards the connection threads read it
    // without a lock, so it must not change. With several threads the handler and the observer can
    // be called concurrently.
    HttpHandler handler;
    HttpObserver observer;
    // Null for a plain listener; Admit picks the stream type by it.
    std::shared_ptr<ssl::context> tls;
};

// A listening socket, on the first context, and what its connections get.
struct ListenerState {
    // Acceptor and retry timer share one context, so the accept loop of a listener runs on a
    // single thread.
    explicit ListenerState(net::io_context& ioc) : acceptor(ioc), retry(ioc) {}
    Tcp::acceptor acceptor;
    net::steady_timer retry;
    std::shared_ptr<ListenerConfig> config = std::make_shared<ListenerConfig>();
};

// The const members are read from any thread without a lock; caps brings its own mutex.
// errorAnswer, like the handlers, can be called on several threads at once.
struct Shared {
    Shared(HttpLimits l, TrustedProxies p, HttpServer::ErrorAnswer e)
        : limits(l), proxies(std::move(p)), errorAnswer(std::move(e)), caps(l) {}
    const HttpLimits limits;
    const TrustedProxies proxies;
    const HttpServer::ErrorAnswer errorAnswer;
    ConnectionCaps caps;
};

std::string PeerText(const Tcp::endpoint& endpoint) {
    net::ip::address address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
    }
    return address.to_string();
}

// Throws on any failure. Listen calls it before opening the socket, so bad files never leave a
// port bound.
std::shared_ptr<ssl::context> TlsContext(const TlsFiles& files) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX* native = context->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    if (SSL_CTX_set_cipher_list(native, TLS12_CIPHERS) != 1) {
        throw std::runtime_error("the TLS library refuses the cipher list");
    }
    error_code ec;
    context->use_certificate_chain_file(files.certificateChain, ec);
    if (!ec) context->use_private_key_file(files.privateKey, ssl::context::pem, ec);
    // The last check catches a key that loads well but does not belong to the certificate.
    if (ec || SSL_CTX_check_private_key(native) != 1) {
        throw std::runtime_error("cannot load the certificate or key");
    }
    return context;
}

// Used with if constexpr, because a plain tcp_stream has no handshake or shutdown operation and
// those branches would not compile for it.
template <typename Stream>
constexpr bool IS_TLS = !std::is_same_v<Stream, beast::tcp_stream>;

// One connection: waits for a request, reads its head and body under deadlines, answers it,
// and goes on with the next one. Every step runs on the connection's one thread.
template <typename Stream>
class Connection : public std::enable_shared_from_this<Connection<Stream>> {
public:
    // The caller must already have been admitted by the caps under this very peer text, since the
    // destructor releases that slot.
    Connection(Stream stream, std::string peer, std::shared_ptr<Shared> shared,
               std::shared_ptr<ListenerConfig> listener)
        : m_stream(std::move(stream)),
          m_peer(std::move(peer)),
          m_shared(std::move(shared)),
          m_listener(std::move(listener)) {}

    // Runs once the last pending operation drops its reference, so a connection that is still
    // lingering keeps its slot.
    ~Connection() { m_shared->caps.Release(m_peer); }

    void Start() {
        // Start is called on the accepting thread, while the stream may belong to another context.
        // Dispatching moves the first step there, and later completions stay on it.
        net::dispatch(m_stream.get_executor(), [self = this->shared_from_this()] {
            if constexpr (IS_TLS<Stream>) {
                // The handshake gets the same time as a request head. If it fails, the last
                // reference goes and the connection ends without an answer or a call to the
                // observer.
                self->Lowest().expires_after(self->Limits().head);
                self->m_stream.async_handshake(ssl::stream_base::server, [self](error_code ec) {
                    if (!ec) self->WaitForRequest();
                });
            } else {
                self->WaitForRequest();
            }
        });
    }

private:
    // Deadlines belong to the TCP stream beneath any TLS layer. When one passes, the pending
    // operation ends with an error and its handler decides what follows.
    beast::tcp_stream& Lowest() { return beast::get_lowest_layer(m_stream); }
    const HttpLimits& Limits() const { return m_shared->limits; }

    // An idle connection may wait longer for its next request than a started one may take.
    void WaitForRequest() {
        // Reading one request can pull in the start of the next. Those bytes must be parsed first:
        // waiting for new ones could stall on a pipelined request that has already arrived in
        // full.
        if (m_buffer.size() > 0) return ReadHead();
        Lowest().expires_after(Limits().idle);
        m_stream.async_read_some(m_buffer.prepare(READ_CHUNK),
                                 [self = this->shared_from_this()](error_code ec, std::size_t n) {
                                     if (ec) return;
                                     self->m_buffer.commit(n);
                                     self->ReadHead();
                                 });
    }

    void ReadHead() {
        // A parser serves a single message, so each request gets a new one, and its limits have to
        // be set before it sees any bytes.
        m_parser.emplace();
        m_parser->header_limit(static_cast<std::uint32_t>(Limits().maxHeaderBytes));
        m_parser->body_limit(Limits().maxBodyBytes);
        Lowest().expires_after(Limits().head);
        http::async_read_header(
            m_stream, m_buffer, *m_parser,
            [self = this->shared_from_this()](error_code ec, std::size_t) { self->OnHead(ec); });
    }

    void OnHead(error_code ec) {
        // Set before any of the refusals below, because Write measures from it for them too. The
        // time spent reading a body is therefore part of the reported seconds.
        m_started = Clock::now();
        if (ec == http::error::header_limit) return Refuse(431);
        // The declared length alone triggers this: with a limit of 8192, Content-Length: 9000 is
        // refused here without waiting for the body.
        if (ec == http::error::body_limit) return Refuse(413);
        if (ec == beast::error::timeout || ec == net::error::eof ||
            ec == http::error::end_of_stream || ec == net::error::connection_reset ||
            ec == net::error::operation_aborted) {
            return;  // a client that went away or never finished: nothing to answer
        }
        if (ec) return Refuse(400);
        const auto& head = m_parser->get();
        // Repeated names count separately; with a limit of 100, the 101st field brings a 431.
        if (static_cast<std::size_t>(std::distance(head.begin(), head.end())) >
            Limits().maxHeaderCount) {
            return Refuse(431);
        }
        // A chunked body's size is known only once it is read; pages send a length.
        if (m_parser->chunked()) return Refuse(411);
        // A request without a body ends with its head. Testing this before the Expect header
        // avoids inviting a body that will not come.
        if (m_parser->is_done()) return Handle();
        if (beast::iequals(head[http::field::expect], "100-continue")) {
            // The client holds its body back until it sees this interim answer. The lambda keeps
            // the message alive, since the write only refers to it, and the body deadline starts
            // once it has been sent.
            auto interim =
                std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
            Lowest().expires_after(Limits().write);
            http::async_write(
                m_stream, *interim,
                [self = this->shared_from_this(), interim](error_code e, std::size_t) {
                    if (!e) self->ReadBody();
                });
            return;
        }
        ReadBody();
    }

    void ReadBody() {
        Lowest().expires_after(Limits().body);
        // Continues with the parser that read the head. Bytes beyond this request stay in m_buffer
        // for the next one.
        http::async_read(m_stream, m_buffer, *m_parser,
                         [self = this->shared_from_this()](error_code ec, std::size_t) {
                             if (ec == http::error::body_limit) return self->Refuse(413);
                             // A timeout or a broken connection in mid-body gets no answer and is
                             // not reported to the observer.
                             if (ec) return;
                             self->Handle();
                         });
    }

    // Copies everything out of the parser, so the request stands on its own. Names are lowered
    // here because Header and HasHeader compare them exactly.
    HttpRequest Request() const {
        const auto& message = m_parser->get();
        HttpRequest request;
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        for (const auto& field : message) {
            std::string name(field.name_string());
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            request.headers.emplace_back(std::move(name), std::string(field.value()));
        }
        request.body = message.body();
        request.peer = m_peer;
        request.tls = IS_TLS<Stream>;
        request.client = m_shared->proxies.Client(m_peer, request.Header("x-forwarded-for"),
                                                  request.Header("forwarded"));
        return request;
    }

    void Handle() {
        const HttpRequest request = Request();
        // Filled in before the handler runs; Write later adds only the status and the time.
        m_exchange = {request.method, request.Path(), request.client, 0, 0};
        HttpResponse response;
        try {
            // The request lives only until Handle returns, before the answer has gone out, so a
            // handler must not keep a reference to it.
            response = m_listener->handler(request);
        } catch (...) {
            response = m_shared->errorAnswer(500);
        }
        Write(std::move(response), m_parser->get().keep_alive());
    }

    // An answer the server gives before any handler saw the request; the connection ends.
    void Refuse(int status) {
        // The dashes stand when no complete head was parsed. The client is the socket's peer, as
        // forwarding headers are not consulted for a refusal.
        m_exchange = {"-", "-", m_peer, 0, 0};
        if (m_parser && m_parser->is_header_done()) {
            m_exchange.method = std::string(m_parser->get().method_string());
            m_exchange.path =
                std::string(m_parser->get().target().substr(0, m_parser->get().target().find('?')));
        }
        // Keep-alive is off because unread remains of the refused request may follow, and they
        // would be taken for the start of the next one.
        Write(m_shared->errorAnswer(status), false);
    }

    void Write(HttpResponse response, bool keepAlive) {
        // Shared with the completion handler, as the asynchronous write needs the message to stay
        // in place until it finishes.
        auto message = std::make_shared<http::response<http::string_body>>();
        message->version(11);
        message->result(static_cast<unsigned>(response.status));
        // insert adds a field where set would replace one, so a response can carry several
        // Set-Cookie headers.
        for (const auto& [name, value] : response.headers) message->insert(name, value);
        message->body() = std::move(response.body);
        // A response can end a connection the client wanted to keep, but cannot keep one that the
        // client or Refuse wants closed.
        message->keep_alive(keepAlive && !response.close);
        // Derives Content-Length from the body, so it has to come after the body is in place.
        message->prepare_payload();
        m_exchange.status = response.status;
        Lowest().expires_after(Limits().write);
        http::async_write(
            m_stream, *message,
            [self = this->shared_from_this(), message](error_code ec, std::size_t) {
                self->m_exchange.seconds =
                    std::chrono::duration<double>(Clock::now() - self->m_started).count();
                // Called even when the write failed, with the status that was meant to be sent. It
                // runs on the connection's thread, so a slow observer holds up other connections
                // as a slow handler does.
                if (self->m_listener->observer) {
                    self->m_listener->observer(self->m_exchange);
                }
                if (ec) return;
                if (!message->keep_alive()) return self->Close();
                // Frees the previous head and body, which an idle connection would otherwise hold
                // until its next request.
                self->m_parser.reset();
                self->WaitForRequest();
            });
    }

    void Close() {
        if constexpr (IS_TLS<Stream>) {
            Lowest().expires_after(LINGER);
            // Sends the TLS closing alert and waits for the client's, for at most LINGER. The
            // empty handler matters only for the reference it holds, which keeps the stream alive
            // meanwhile.
            m_stream.async_shutdown([self = this->shared_from_this()](error_code) {});
        } else {
            error_code ignored;
            // Closes the sending side only: the client sees the end of the answer while Drain goes
            // on reading what it still sends.
            Lowest().socket().shutdown(Tcp::socket::shutdown_send, ignored);
            // Set once and not renewed in Drain, so it bounds the whole draining and not each
            // read; a client trickling bytes cannot stretch it.
            Lowest().expires_after(LINGER);
            Drain();
        }
    }

    void Drain() {
        // Discards the last chunk before reading the next, so memory stays flat however much
        // arrives.
        m_buffer.clear();
        m_stream.async_read_some(m_buffer.prepare(READ_CHUNK),
                                 [self = this->shared_from_this()](error_code ec, std::size_t n) {
                                     self->m_drained += n;
                                     if (!ec && self->m_drained < LINGER_BYTES) self->Drain();
                                 });
    }

    Stream m_stream;
    // Also the key under which the caps counted this connection, so it must stay unchanged until
    // the destructor.
    const std::string m_peer;
    const std::shared_ptr<Shared> m_shared;
    const std::shared_ptr<ListenerConfig> m_listener;
    // Outlives the single request: it carries pipelined bytes from one to the next.
    beast::flat_buffer m_buffer;
    std::optional<http::request_parser<http::string_body>> m_parser;
    HttpExchange m_exchange;
    Clock::time_point m_started;
    std::size_t m_drained = 0;
};

}  // namespace

const std::string& HttpRequest::Header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (key == name) return value;
    }
    return EMPTY;
}

// Tells an absent header from one sent with an empty value, which Header cannot do.
bool HttpRequest::HasHeader(const std::string& name) const {
    for (const auto& header : headers) {
        if (header.first == name) return true;
    }
    return false;
}

// Without a '?' find returns npos and the whole target is the path; "/a?b=1" gives "/a".
std::string HttpRequest::Path() const { return target.substr(0, target.find('?')); }

// One io_context per thread, each connection on one of them for its whole life: no handler
// of a connection ever hops to another thread, so nothing needs a strand and a request
// costs no extra wake-up.
class HttpServer::Impl {
public:
    Impl(HttpLimits limits, TrustedProxies proxies, ErrorAnswer errorAnswer, int threads)
        : m_shared(std::make_shared<Shared>(limits, std::move(proxies), std::move(errorAnswer))) {
        // Zero or a negative thread count still yields one context.
        for (int i = 0; i < std::max(1, threads); ++i) {
            m_contexts.push_back(std::make_unique<net::io_context>(1));
            // Without a work guard, run() would return at once on a context that has no connection
            // yet, and its thread would be lost to the server.
            m_work.emplace_back(net::make_work_guard(*m_contexts.back()));
        }
    }

    // Run must have returned by now, since no thread may be inside a context that is being
    // destroyed. Connections still pending go with their contexts and release their slots in the
    // shared caps, which their own references keep alive.
    ~Impl() {
        Stop();
        m_listeners.clear();
        m_work.clear();
        // The first context goes first: a pending accept there holds a socket made for
        // another context, which must still be there.
        for (auto& context : m_contexts) context.reset();
    }

    // Call it before Run: it changes m_listeners and, through Accept, m_next without a lock.
    int Listen(const std::string& host, int port, HttpHandler handler, const TlsFiles* tls,
               HttpObserver observer) {
        auto listener = std::make_shared<ListenerState>(*m_contexts.front());
        listener->config->handler = std::move(handler);
        listener->config->observer = std::move(observer);
        if (tls) listener->config->tls = TlsContext(*tls);
        error_code ec;
        const net::ip::address address =
            net::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
        if (ec) throw std::runtime_error("not an IP address: " + host);
        const Tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
        Tcp::acceptor& acceptor = listener->acceptor;
        // Each step runs only if the one before succeeded, so ec still holds the first failure
        // when the exception is built.
        acceptor.open(endpoint.protocol(), ec);
        // Lets a restarted server bind its port while connections of the previous run are still in
        // TIME_WAIT.
        if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
        if (!ec) acceptor.bind(endpoint, ec);
        if (!ec) acceptor.listen(m_shared->limits.backlog, ec);
        if (ec) {
            throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port) +
                                     ": " + ec.message());
        }
        // For port 0 the system has chosen one by now, so the number is read back from the socket.
        const int bound = acceptor.local_endpoint().port();
        m_listeners.push_back(listener);
        Accept(listener);
        return bound;
    }

    // The calling thread serves the first context itself: with four contexts, three threads are
    // started. Joining them means that no handler is running once this returns.
    void Run() {
        std::vector<std::thread> pool;
        for (std::size_t i = 1; i < m_contexts.size(); ++i) {
            pool.emplace_back([this, i] { m_contexts[i]->run(); });
        }
        m_contexts.front()->run();
        for (auto& t : pool) t.join();
    }

    // Contexts are stopped and not drained: answers still being written are cut off. Nothing
    // restarts a context, so a stopped server cannot run again.
    void Stop() {
        for (auto& context : m_contexts) context->stop();
    }
    std::size_t Open() const { return m_shared->caps.Open(); }

private:
    net::io_context& NextContext() {
        // Advances before picking: with three contexts, sockets go to contexts 1, 2, 0, 1 and so
        // on.
        m_next = (m_next + 1) % m_contexts.size();
        return *m_contexts[m_next];
    }

    void Accept(const std::shared_ptr<ListenerState>& listener) {
        // The new socket belongs to the next context, but this handler runs on the acceptor's own,
        // the first. One accept is pending per listener; each completion starts the next, directly
        // or through the timer.
        listener->acceptor.async_accept(
            NextContext(), [this, listener](error_code ec, Tcp::socket socket) {
                if (ec == net::error::operation_aborted) return;
                if (ec) {
                    // Out of descriptors, most likely: let the connections in hand end first.
                    listener->retry.expires_after(std::chrono::milliseconds(50));
                    listener->retry.async_wait([this, listener](error_code) { Accept(listener); });
                    return;
                }
                Admit(listener, std::move(socket));
                Accept(listener);
            });
    }
    void Admit(const std::shared_ptr<ListenerState>& listener, Tcp::socket socket) {
        error_code ec;
        const Tcp::endpoint endpoint = socket.remote_endpoint(ec);
        // The client may have gone between connecting and being accepted; the socket then closes
        // as it leaves scope, with no slot taken yet.
        if (ec) return;
        const std::string peer = PeerText(endpoint);
        const auto address = IpAddress::Parse(peer);
        // A trusted proxy brings many clients in from one address, so the per-client cap would
        // throttle them together. The total cap still applies.
        const bool proxy = address && m_shared->proxies.Contains(*address);
        // Over a cap: reset at once, before a byte is read, and without the TIME_WAIT state
        // a graceful close would leave for every refused socket.
        if (!m_shared->caps.Admit(peer, proxy)) {
            socket.set_option(net::socket_base::linger(true, 0), ec);
            return;
        }
        // Sends short answers right away instead of letting them wait for outstanding
        // acknowledgements. A failure to set it is ignored, as the connection works without it.
        socket.set_option(Tcp::no_delay(true), ec);
        beast::tcp_stream stream(std::move(socket));
        const auto& config = listener->config;
        if (config->tls) {
            std::make_shared<Connection<beast::ssl_stream<beast::tcp_stream>>>(
                beast::ssl_stream<beast::tcp_stream>(std::move(stream), *config->tls), peer,
                m_shared, config)
                ->Start();
        } else {
            std::make_shared<Connection<beast::tcp_stream>>(std::move(stream), peer, m_shared,
                                                            config)
                ->Start();
        }
    }

    // Declared first so that they are destroyed last, after everything that runs on them.
    std::vector<std::unique_ptr<net::io_context>> m_contexts;
    // The guards refer to the contexts, so the destructor clears them before it resets those.
    std::vector<net::executor_work_guard<net::io_context::executor_type>> m_work;
    std::shared_ptr<Shared> m_shared;
    std::vector<std::shared_ptr<ListenerState>> m_listeners;
    std::size_t m_next = 0;  // used on the first context's thread only
};

HttpServer::HttpServer(HttpLimits limits, TrustedProxies proxies, ErrorAnswer errorAnswer,
                       int threads)
    : m_impl(std::make_unique<Impl>(limits, std::move(proxies), std::move(errorAnswer), threads)) {}
// Defined here because the header only declares Impl, and unique_ptr needs the complete type to
// delete it.
HttpServer::~HttpServer() = default;

int HttpServer::Listen(const std::string& host, int port, HttpHandler handler, const TlsFiles* tls,
                       HttpObserver observer) {
    return m_impl->Listen(host, port, std::move(handler), tls, std::move(observer));
}
void HttpServer::Run() { m_impl->Run(); }
void HttpServer::Stop() { m_impl->Stop(); }
std::size_t HttpServer::OpenConnections() const { return m_impl->Open(); }

}  // namespace ordelin::server
