/*
 * Turns each request into one blocking exchange over a kept connection. Get and Post both go
 * through HttpClient::Send, which builds the message, and Impl::Send, which connects if needed,
 * writes, reads and copies the response into a Reply. Network errors come back as a Reply with
 * status 0. The socket and read buffer carry over from one request to the next without a lock, so
 * one client serves one thread at a time.
 */
#include "http_client.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <optional>

namespace server_test {
namespace {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using Tcp = boost::asio::ip::tcp;
}  // namespace

// The comparison is exact and stored names are lower case, so pass "content-type", not
// "Content-Type". The first of repeated headers wins; an absent one gives the same "" as an empty
// value.
std::string Reply::Header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (key == name) return value;
    }
    return "";
}

// m_socket holds a value only while a connection is believed usable; an empty one makes the next
// Send connect.
class HttpClient::Impl {
public:
    Impl(std::string host, int port, int timeout)
        : m_host(std::move(host)), m_port(port), m_timeout(timeout) {}

    Reply Send(http::request<http::string_body>& request) {
        // One retry: a kept-alive connection the server closed meanwhile.
        for (int attempt = 0; attempt < 2; ++attempt) {
            boost::system::error_code ec;
            if (!m_socket) Connect(ec);
            // A failed connect ends the call at once; only a failed write or read leads to the
            // second pass.
            if (ec) return {};
            http::write(*m_socket, request, ec);
            http::response<http::string_body> response;
            if (!ec) http::read(*m_socket, m_buffer, response, ec);
            if (ec) {
                // Bytes left from the broken connection must not be parsed as the start of the
                // next response.
                m_socket.reset();
                m_buffer.clear();
                continue;
            }
            Reply reply;
            reply.status = static_cast<int>(response.result_int());
            // Repeated fields stay separate entries, in the order received.
            for (const auto& field : response) {
                std::string name(field.name_string());
                for (char& c : name)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                reply.headers.emplace_back(std::move(name), std::string(field.value()));
            }
            reply.body = std::move(response.body());
            // Dropping the socket now spares the next request a failed first attempt.
            if (!response.keep_alive()) m_socket.reset();
            return reply;
        }
        return {};
    }

    std::string HostHeader() const { return m_host + ":" + std::to_string(m_port); }

private:
    void Connect(boost::system::error_code& ec) {
        m_socket.emplace(m_ioc);
        // make_address takes only a numeric address, so a host name such as "localhost" ends in an
        // error here.
        const Tcp::endpoint endpoint(net::ip::make_address(m_host, ec),
                                     static_cast<unsigned short>(m_port));
        if (!ec) m_socket->connect(endpoint, ec);
        if (ec) {
            m_socket.reset();
            return;
        }
        m_socket->set_option(Tcp::no_delay(true));
        timeval timeout{m_timeout, 0};
        setsockopt(m_socket->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        setsockopt(m_socket->native_handle(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        m_buffer.clear();
    }

    // Declared before m_socket so that it is destroyed after the socket that uses it.
    net::io_context m_ioc;
    std::string m_host;
    int m_port;
    int m_timeout;
    std::optional<Tcp::socket> m_socket;
    beast::flat_buffer m_buffer;
};

HttpClient::HttpClient(std::string host, int port, int timeoutSeconds)
    : m_impl(std::make_unique<Impl>(std::move(host), port, timeoutSeconds)) {}
// Defined here because unique_ptr can delete Impl only where its type is complete.
HttpClient::~HttpClient() = default;

Reply HttpClient::Get(const std::string& path, const Headers& headers) {
    return Send("GET", path, "", "", headers);
}

Reply HttpClient::Post(const std::string& path, const std::string& body, const std::string& type,
                       const Headers& headers) {
    return Send("POST", path, body, type, headers);
}

Reply HttpClient::Send(const std::string& method, const std::string& path, const std::string& body,
                       const std::string& type, const Headers& headers) {
    http::request<http::string_body> request(http::string_to_verb(method), path, 11);
    request.set(http::field::host, m_impl->HostHeader());
    if (!type.empty()) request.set(http::field::content_type, type);
    // insert adds a field where set replaces it, so a caller's header never overwrites the ones
    // above.
    for (const auto& [name, value] : headers) request.insert(name, value);
    request.body() = body;
    // Sets Content-Length, which is 0 for a POST with an empty body; a GET goes out without one.
    if (method == "POST") request.prepare_payload();
    request.keep_alive(true);
    return m_impl->Send(request);
}

std::pair<std::string, int> ParseUrl(const std::string& url) {
    std::string rest = url.substr(url.find("://") + 3);
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    const std::size_t colon = rest.rfind(':');
    return {rest.substr(0, colon), std::stoi(rest.substr(colon + 1))};
}

}  // namespace server_test
