// The HTTP service in process: a whole login, the cookie, and bad input of many kinds, each
// answered with a 4xx and a JSON error.
#include "server/service/service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "server_test_support.h"

namespace {

using nlohmann::json;
using ordelin::server::Authenticator;
using server_test::ALICE_KEY;

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override { Start({}); }
    void TearDown() override { Stop(); }

    void Start(ordelin::server::ServiceOptions options, double rate = 1000, double burst = 1000) {
        m_db = server_test::FreshDatabase("sqlite", m_dir);
        m_auth = std::make_unique<Authenticator>(*m_db, server_test::TestMasterKey(7));
        m_limiter = std::make_unique<ordelin::server::RateLimiter>(rate, burst);
        m_options = std::move(options);
        m_server = std::make_unique<httplib::Server>();
        ordelin::server::InstallRoutes(*m_server, *m_auth, m_options, *m_limiter);
        // A request that stalls (a body never sent) ends sooner than in service.
        m_server->set_read_timeout(1);
        m_port = m_server->bind_to_any_port("127.0.0.1");
        ASSERT_GT(m_port, 0);
        m_thread = std::thread([this] { m_server->listen_after_bind(); });
        // A stop before the loop runs would be lost.
        while (!m_server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        m_client = std::make_unique<httplib::Client>("127.0.0.1", m_port);
    }

    void Stop() {
        if (!m_server) return;
        m_server->stop();
        m_thread.join();
        m_server.reset();
        m_client.reset();
    }

    httplib::Result Post(const std::string& path, const std::string& body,
                         const char* type = "application/json") {
        return m_client->Post(path.c_str(), body, type);
    }
    httplib::Result Post(const std::string& path, const json& body) {
        return Post(path, body.dump());
    }

    void Enrol() {
        const std::string code = m_auth->CreateEnrolmentCode("alice", 60);
        auto res =
            Post("/api/enrol",
                 json{{"user", "alice"}, {"code", code}, {"serial", "SN"}, {"key", ALICE_KEY}});
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200) << res->body;
    }

    server_test::TempDir m_dir;
    std::unique_ptr<ordelin::server::Database> m_db;
    std::unique_ptr<Authenticator> m_auth;
    std::unique_ptr<ordelin::server::RateLimiter> m_limiter;
    ordelin::server::ServiceOptions m_options;
    std::unique_ptr<httplib::Server> m_server;
    std::unique_ptr<httplib::Client> m_client;
    std::thread m_thread;
    int m_port = 0;
};

TEST_F(ServiceTest, EnrolLoginSessionLogout) {
    const std::string code = m_auth->CreateEnrolmentCode("alice", 60);
    auto check = Post("/api/enrol/check", json{{"user", "alice"}, {"code", code}});
    ASSERT_TRUE(check);
    EXPECT_EQ(check->status, 200);
    auto enrol =
        Post("/api/enrol",
             json{{"user", "alice"}, {"code", code}, {"serial", "SN"}, {"key", ALICE_KEY}});
    ASSERT_TRUE(enrol);
    EXPECT_EQ(enrol->status, 200);
    auto again =
        Post("/api/enrol",
             json{{"user", "alice"}, {"code", code}, {"serial", "SN"}, {"key", ALICE_KEY}});
    EXPECT_EQ(again->status, 403);
    EXPECT_EQ(json::parse(again->body)["error"], "bad_code");

    auto issued = Post("/api/challenge", json{{"user", "alice"}});
    ASSERT_EQ(issued->status, 200);
    const std::string challenge = json::parse(issued->body)["challenge"];
    EXPECT_EQ(json::parse(issued->body)["expiresIn"], 120);
    const json login{{"user", "alice"},
                     {"challenge", challenge},
                     {"answer", server_test::TokenAnswer(ALICE_KEY, challenge)}};
    auto ok = Post("/api/login", login);
    ASSERT_EQ(ok->status, 200) << ok->body;
    const std::string cookie = ok->get_header_value("Set-Cookie");
    for (const char* flag : {"; HttpOnly", "; Secure", "; SameSite=Strict", "; Path=/"}) {
        EXPECT_NE(cookie.find(flag), std::string::npos) << cookie;
    }
    EXPECT_EQ(ok->get_header_value("Cache-Control"), "no-store");
    auto replay = Post("/api/login", login);
    EXPECT_EQ(replay->status, 401);
    EXPECT_EQ(json::parse(replay->body)["error"], "unknown_challenge");

    const std::string token = cookie.substr(0, cookie.find(';'));
    httplib::Headers withCookie{{"Cookie", "other=1; " + token}};
    auto session = m_client->Get("/api/session", withCookie);
    ASSERT_EQ(session->status, 200);
    EXPECT_EQ(json::parse(session->body)["user"], "alice");
    EXPECT_EQ(m_client->Post("/api/logout", withCookie, "", "application/json")->status, 200);
    EXPECT_EQ(m_client->Get("/api/session", withCookie)->status, 401);
    EXPECT_EQ(m_client->Get("/api/session")->status, 401);
}

TEST_F(ServiceTest, WrongAnswersLockWith423) {
    Enrol();
    std::vector<int> statuses;
    for (int i = 0; i < 6; ++i) {
        const std::string challenge =
            json::parse(Post("/api/challenge", json{{"user", "alice"}})->body)["challenge"];
        statuses.push_back(
            Post("/api/login", json{{"user", "alice"}, {"challenge", challenge}, {"answer", "00"}})
                ->status);
    }
    EXPECT_EQ(statuses, (std::vector<int>{401, 401, 401, 401, 401, 423}));
}

TEST_F(ServiceTest, BadInputGets4xxJson) {
    Enrol();
    const std::string longUser(65, 'a');
    struct Case {
        const char* name;
        std::string path;
        std::string body;
        const char* type;
        int status;
        const char* error;
    } const cases[] = {
        {"not JSON", "/api/login", "{user:", "application/json", 400, "bad_json"},
        {"JSON array", "/api/login", "[1,2]", "application/json", 400, "bad_json"},
        {"JSON string", "/api/challenge", "\"alice\"", "application/json", 400, "bad_json"},
        {"empty body", "/api/challenge", "", "application/json", 400, "bad_json"},
        {"form post", "/api/login", "user=alice", "application/x-www-form-urlencoded", 415,
         "unsupported_media_type"},
        {"text post", "/api/challenge", "{\"user\":\"a\"}", "text/plain", 415,
         "unsupported_media_type"},
        {"missing field", "/api/login", R"({"user":"alice","challenge":"00"})", "application/json",
         400, "bad_request"},
        {"number for a string", "/api/challenge", R"({"user":12})", "application/json", 400,
         "bad_request"},
        {"null field", "/api/enrol/check", R"({"user":null,"code":"x"})", "application/json", 400,
         "bad_request"},
        {"user too long", "/api/challenge", json{{"user", longUser}}.dump(), "application/json",
         400, "bad_request"},
        {"control character", "/api/challenge", R"({"user":"a\u0001b"})", "application/json", 400,
         "bad_request"},
        {"invalid UTF-8", "/api/challenge", "{\"user\":\"\xC0\xAF\"}", "application/json", 400,
         "bad_json"},
        {"enrol with a bad key", "/api/enrol",
         R"({"user":"bob","code":"x","serial":"S","key":"12"})", "application/json", 400,
         "bad_request"},
        {"enrol with a made-up code", "/api/enrol",
         json{{"user", "bob"}, {"code", "00"}, {"serial", "S"}, {"key", ALICE_KEY}}.dump(),
         "application/json", 403, "bad_code"},
        {"code check with a made-up code", "/api/enrol/check", R"({"user":"bob","code":"00"})",
         "application/json", 403, "bad_code"},
        {"huge answer", "/api/login",
         json{{"user", "alice"}, {"challenge", "00"}, {"answer", std::string(5000, 'A')}}.dump(),
         "application/json", 400, "bad_request"},
        {"body over the limit", "/api/login", std::string(9000, ' '), "application/json", 413,
         "too_large"},
        {"unknown endpoint", "/api/nothing", "{}", "application/json", 404, "not_found"},
        {"deep nesting", "/api/login", std::string(4000, '[') + std::string(4000, ']'),
         "application/json", 400, "bad_json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto res = Post(c.path, c.body, c.type);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << res->body;
        const json body = json::parse(res->body, nullptr, false);
        ASSERT_TRUE(body.is_object()) << res->body;
        EXPECT_EQ(body.value("error", ""), c.error);
    }
    // Still serving, and alice's account untouched by any of it.
    auto health = m_client->Get("/api/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(m_auth->FindUser("alice")->failedCount, 0);
}

// Bytes straight onto a connection: what the HTTP library sees before any handler does.
std::string RawExchange(int port, const std::string& request) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        // A failed write is the server refusing the rest: its reply is still there to read.
        (void)send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        timeval timeout{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        char buffer[4096];
        // Up to the end of the first response, by its Content-Length.
        for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) {
            reply.append(buffer, static_cast<std::size_t>(n));
            const std::size_t end = reply.find("\r\n\r\n");
            const std::size_t length = reply.find("Content-Length: ");
            if (end != std::string::npos && length != std::string::npos && length < end &&
                reply.size() >= end + 4 + std::stoul(reply.substr(length + 16))) {
                break;
            }
        }
    }
    close(fd);
    return reply;
}

TEST_F(ServiceTest, MalformedHttpGets4xxJson) {
    const std::string post =
        "POST /api/login HTTP/1.1\r\nHost: x\r\n"
        "Content-Type: application/json\r\n";
    struct Case {
        const char* name;
        std::string request;
        const char* status;
        const char* error;
    } const cases[] = {
        {"not HTTP", "GARBAGE\r\n\r\n", "400", "bad_request"},
        {"header too long",
         "GET /api/health HTTP/1.1\r\nHost: x\r\nX: " + std::string(20000, 'a') + "\r\n\r\n", "400",
         "bad_request"},
        {"URI too long", "GET /" + std::string(10000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", "414",
         "bad_request"},
        {"declared length over the limit",
         post + "Content-Length: 20000\r\n\r\n" + std::string(20000, ' '), "413", "too_large"},
        {"length beyond any number", post + "Content-Length: 99999999999999999999\r\n\r\n{}", "413",
         "too_large"},
        {"chunked body", post + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", "411",
         "length_required"},
        {"chunked body far over the limit",
         post + "Transfer-Encoding: chunked\r\n\r\n" + "100000\r\n" + std::string(0x100000, ' '),
         "411", "length_required"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string reply = RawExchange(m_port, c.request);
        ASSERT_EQ(reply.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << reply.substr(0, 200);
        const std::size_t body = reply.find("\r\n\r\n");
        ASSERT_NE(body, std::string::npos);
        const json parsed = json::parse(reply.substr(body + 4), nullptr, false);
        EXPECT_EQ(parsed.is_object() ? parsed.value("error", "") : "", c.error);
    }
    EXPECT_EQ(m_client->Get("/api/health")->status, 200);
}

TEST_F(ServiceTest, ServesTheExamplesFolderOnly) {
    Stop();
    std::ofstream(m_dir.path() + "/page.html") << "<p>hi</p>";
    ordelin::server::ServiceOptions options;
    options.examplesDir = m_dir.path();
    Start(options);
    auto page = m_client->Get("/page.html");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->body, "<p>hi</p>");
    auto escape = m_client->Get("/../../etc/passwd");
    ASSERT_TRUE(escape);
    EXPECT_GE(escape->status, 400);
    EXPECT_LT(escape->status, 500);
}

TEST_F(ServiceTest, RateLimitPerClient) {
    Stop();
    Start({}, 0.01, 3);
    std::vector<int> statuses;
    for (int i = 0; i < 5; ++i) statuses.push_back(m_client->Get("/api/health")->status);
    EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200, 429, 429}));
}

TEST(RateLimiter, RefillsOverTimeAndKeepsClientsApart) {
    ordelin::server::RateLimiter limiter(2, 2);
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    EXPECT_TRUE(limiter.Allow("a", t0));
    EXPECT_TRUE(limiter.Allow("a", t0));
    EXPECT_FALSE(limiter.Allow("a", t0));
    EXPECT_TRUE(limiter.Allow("b", t0));
    EXPECT_TRUE(limiter.Allow("a", t0 + std::chrono::milliseconds(500)));
    EXPECT_FALSE(limiter.Allow("a", t0 + std::chrono::milliseconds(500)));
    EXPECT_TRUE(limiter.Allow("a", t0 + std::chrono::seconds(10)));
}

TEST(Loopback, OnlyLoopbackAddresses) {
    using ordelin::server::IsLoopbackHost;
    for (const char* host : {"127.0.0.1", "127.8.9.10", "::1", "localhost"}) {
        EXPECT_TRUE(IsLoopbackHost(host)) << host;
    }
    for (const char* host :
         {"0.0.0.0", "::", "10.0.0.1", "128.0.0.1", "", "localhost.example", "127.0.0.1.example"}) {
        EXPECT_FALSE(IsLoopbackHost(host)) << host;
    }
}

}  // namespace
