// A small blocking HTTP/1.1 client for the server tests and the load driver: one keep-alive
// connection, opened again when the server closed it.
#ifndef ORDELIN_TESTS_SERVER_HTTP_CLIENT_H
#define ORDELIN_TESTS_SERVER_HTTP_CLIENT_H

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace server_test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Reply {
    int status = 0;   // 0: no answer (connection failed or timed out)
    Headers headers;  // names in lower case
    std::string body;
    std::string Header(const std::string& name) const;
    explicit operator bool() const { return status != 0; }
};

class HttpClient {
public:
    HttpClient(std::string host, int port, int timeoutSeconds = 10);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    Reply Get(const std::string& path, const Headers& headers = {});
    Reply Post(const std::string& path, const std::string& body,
               const std::string& type = "application/json", const Headers& headers = {});

private:
    Reply Send(const std::string& method, const std::string& path, const std::string& body,
               const std::string& type, const Headers& headers);
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

// "http://HOST:PORT/" to its parts.
std::pair<std::string, int> ParseUrl(const std::string& url);

}  // namespace server_test

#endif  // ORDELIN_TESTS_SERVER_HTTP_CLIENT_H
