// The HTTP service in process: a whole login, the cookie, bad input of many kinds, what the
// HTTP layer refuses before any handler runs, slow clients, proxies, static files, health,
// site-bound answers and the log.
#include "server/service/service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "http_client.h"
#include "server_test_support.h"
#include "tests/support/files.h"

namespace {

using nlohmann::json;
using ordelin::server::Authenticator;
using server_test::ALICE_KEY;
using server_test::Reply;
namespace srv = ordelin::server;
using Milliseconds = std::chrono::milliseconds;

// Everything Start needs to build one service. A test that wants other values stops the service
// SetUp made, changes fields here and calls Start again. The rate and burst of 1000 keep a test's
// many quick requests from one address clear of the 429 that RateLimitPerClient provokes with much
// lower numbers.
struct ServiceSetup {
    srv::ServiceOptions options;
    srv::Settings settings;
    srv::HttpLimits limits;
    std::vector<std::string> proxies;
    ServiceSetup() {
        options.requestsPerSecond = 1000;
        options.burst = 1000;
        // A request that stalls ends sooner than in service.
        limits.idle = Milliseconds(3000);
        limits.head = Milliseconds(1000);
        limits.body = Milliseconds(1000);
    }
};

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override { Start(ServiceSetup()); }
    void TearDown() override { Stop(); }

    // Builds from the bottom up, as each object is given references to those made before it:
    // database, authenticator, then service with log and metrics, then HTTP server. The database
    // is a new one on each call, so users enrolled before a restart have to be enrolled again.
    void Start(const ServiceSetup& setup) {
        m_db = server_test::FreshDatabase("sqlite", m_dir);
        m_auth = server_test::InitialisedAuthenticator(*m_db, 7, setup.settings);
        // The counter gives each start its own file, service1.log from SetUp and service2.log
        // after a restart, so LogText reads only what the running service wrote.
        m_logPath = m_dir.Path() + "/service" + std::to_string(++m_starts) + ".log";
        m_logFile = std::fopen(m_logPath.c_str(), "w");
        m_log = std::make_unique<srv::Log>(srv::LogFormat::Text, m_logFile);
        m_metrics = std::make_unique<srv::Metrics>();
        m_service = std::make_unique<srv::Service>(*m_auth, setup.options, *m_log, *m_metrics);
        m_server = std::make_unique<srv::HttpServer>(
            setup.limits, srv::TrustedProxies(setup.proxies), &srv::Service::ErrorAnswer, 2);
        // Port 0 lets the system pick a free port, and Listen returns the one it got. The
        // callbacks reach the service through this, so m_service has to live until the server's
        // thread has ended. Listening comes before the thread and the client so that m_port is
        // already known to the client.
        m_port = m_server->Listen(
            "127.0.0.1", 0, [this](const srv::HttpRequest& r) { return m_service->Handle(r); },
            nullptr, [this](const srv::HttpExchange& e) { m_service->Observe(e); });
        m_thread = std::thread([this] { m_server->Run(); });
        m_client = std::make_unique<server_test::HttpClient>("127.0.0.1", m_port);
    }

    // The order matters. The thread must be joined before the server it runs is destroyed, the
    // server goes before the service its callbacks use, and the log goes before the file it writes
    // to is closed. The early return covers a call made when no server is up, such as TearDown
    // after a test ended between Stop and Start.
    void Stop() {
        if (!m_server) return;
        m_server->Stop();
        m_thread.join();
        m_client.reset();
        m_server.reset();
        m_service.reset();
        m_log.reset();
        std::fclose(m_logFile);
    }

    // The flush pushes out lines still held in the stdio buffer, which a separate read of the file
    // by its path would miss.
    std::string LogText() {
        std::fflush(m_logFile);
        return ordelin::testsupport::ReadFile(m_logPath);
    }

    // Sends the text as it stands, so a test can post a body that is not JSON or name another
    // content type.
    Reply Post(const std::string& path, const std::string& body,
               const std::string& type = "application/json", const server_test::Headers& h = {}) {
        return m_client->Post(path, body, type, h);
    }
    Reply Post(const std::string& path, const json& body, const server_test::Headers& h = {}) {
        return Post(path, body.dump(), "application/json", h);
    }

    // The code comes straight from the authenticator, since only its use goes over HTTP. A failed
    // ASSERT leaves just this helper, and the calling test goes on. Users other than alice need
    // ALICE_KEY too if Login is to answer rightly for them.
    void Enrol(const std::string& user = "alice", const std::string& key = ALICE_KEY) {
        const std::string code = m_auth->CreateEnrolmentCode(user, 60);
        auto res = Post("/api/enrol",
                        json{{"user", user}, {"code", code}, {"serial", "SN"}, {"key", key}});
        ASSERT_EQ(res.status, 200) << res.body;
    }

    // A reply without the field gives an empty challenge. A body that is not a JSON object makes
    // value() throw, which ends the test there, unlike Error below, which checks first.
    std::string Challenge(const std::string& user, const server_test::Headers& h = {}) {
        const Reply r = Post("/api/challenge", json{{"user", user}}, h);
        return json::parse(r.body, nullptr, false).value("challenge", "");
    }

    // One login with the right answer (or a garbage one).
    Reply Login(const std::string& user, bool right = true, const server_test::Headers& h = {}) {
        // A challenge works for one login, so each call fetches its own. That makes one Login two
        // requests, both with the same extra headers and so both from the same forwarded address.
        const std::string challenge = Challenge(user, h);
        // The key is ALICE_KEY whatever the user. "00" is well formed enough to pass the field
        // checks, so it counts as a wrong answer (401) and not as a bad request (400).
        const std::string answer = right ? server_test::TokenAnswer(ALICE_KEY, challenge) : "00";
        return Post("/api/login",
                    json{{"user", user}, {"challenge", challenge}, {"answer", answer}}, h);
    }

    // Gives an empty string when the body is not an object or has no error field, so a comparison
    // with an expected code fails plainly instead of throwing.
    static std::string Error(const Reply& reply) {
        const json body = json::parse(reply.body, nullptr, false);
        return body.is_object() ? body.value("error", "") : "";
    }

    // Members are destroyed in reverse order, so the authenticator goes before the database it
    // refers to, and the folder that holds the database and log files goes last.
    server_test::TempDir m_dir;
    std::unique_ptr<srv::Database> m_db;
    std::unique_ptr<Authenticator> m_auth;
    std::string m_logPath;
    std::FILE* m_logFile = nullptr;
    int m_starts = 0;
    std::unique_ptr<srv::Log> m_log;
    std::unique_ptr<srv::Metrics> m_metrics;
    std::unique_ptr<srv::Service> m_service;
    std::unique_ptr<srv::HttpServer> m_server;
    std::unique_ptr<server_test::HttpClient> m_client;
    std::thread m_thread;
    int m_port = 0;
};

TEST_F(ServiceTest, EnrolLoginSessionLogout) {
    const std::string code = m_auth->CreateEnrolmentCode("alice", 60);
    // Checking a code does not use it up: the enrolment below still succeeds with the same code,
    // and only the second enrolment is told bad_code.
    EXPECT_EQ(Post("/api/enrol/check", json{{"user", "alice"}, {"code", code}}).status, 200);
    const json enrol{{"user", "alice"}, {"code", code}, {"serial", "SN"}, {"key", ALICE_KEY}};
    EXPECT_EQ(Post("/api/enrol", enrol).status, 200);
    auto again = Post("/api/enrol", enrol);
    EXPECT_EQ(again.status, 403);
    EXPECT_EQ(Error(again), "bad_code");

    auto issued = Post("/api/challenge", json{{"user", "alice"}});
    ASSERT_EQ(issued.status, 200);
    const std::string challenge = json::parse(issued.body)["challenge"];
    EXPECT_EQ(json::parse(issued.body)["expiresIn"], 120);
    const json login{{"user", "alice"},
                     {"challenge", challenge},
                     {"answer", server_test::TokenAnswer(ALICE_KEY, challenge)}};
    auto ok = Post("/api/login", login);
    ASSERT_EQ(ok.status, 200) << ok.body;
    const std::string cookie = ok.Header("set-cookie");
    for (const char* flag : {"; HttpOnly", "; Secure", "; SameSite=Strict", "; Path=/"}) {
        EXPECT_NE(cookie.find(flag), std::string::npos) << cookie;
    }
    EXPECT_EQ(ok.Header("cache-control"), "no-store");
    EXPECT_EQ(ok.Header("strict-transport-security"), "");  // plain HTTP
    // The very same body is sent again. Its answer is still right, but the first login used up the
    // challenge, so the server no longer knows it.
    auto replay = Post("/api/login", login);
    EXPECT_EQ(replay.status, 401);
    EXPECT_EQ(Error(replay), "unknown_challenge");

    // Cuts the header at the first semicolon, which leaves name=value without the flags. Another
    // cookie is put in front below, so the server has to pick its own out of a list.
    const std::string token = cookie.substr(0, cookie.find(';'));
    const server_test::Headers withCookie{{"Cookie", "other=1; " + token}};
    auto session = m_client->Get("/api/session", withCookie);
    ASSERT_EQ(session.status, 200);
    EXPECT_EQ(json::parse(session.body)["user"], "alice");
    // A cookie whose name only ends in the session cookie's name is another cookie.
    const std::string value = token.substr(token.find('=') + 1);
    EXPECT_EQ(m_client->Get("/api/session", {{"Cookie", "xordelin_session=" + value}}).status, 401);
    // The client sends the same cookie after the logout and gets 401, so the session has ended on
    // the server and not merely in a browser's cookie store.
    EXPECT_EQ(Post("/api/logout", "", "application/json", withCookie).status, 200);
    EXPECT_EQ(m_client->Get("/api/session", withCookie).status, 401);
    EXPECT_EQ(m_client->Get("/api/session").status, 401);
}

// The lockout trial: five challenges and five garbage answers used to lock any user.
TEST_F(ServiceTest, TenRequestsFromAStrangerLockNobody) {
    Stop();
    ServiceSetup setup;
    // All test traffic comes from 127.0.0.1. Trusting that address as a proxy makes the service
    // take the client from X-Forwarded-For, so one test can play several addresses.
    setup.proxies = {"127.0.0.1"};
    Start(setup);
    Enrol();
    // Each round is a challenge and a login, so five rounds make the ten requests. They fail for
    // the first address only: the right answer from the second still gets in and the account is
    // not locked.
    for (int i = 0; i < 5; ++i) {
        const Reply r = Login("alice", false, {{"X-Forwarded-For", "198.51.100.7"}});
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(Error(r), "login_failed");
    }
    EXPECT_EQ(Login("alice", true, {{"X-Forwarded-For", "203.0.113.9"}}).status, 200);
    EXPECT_FALSE(m_auth->FindUser("alice")->locked);
}

TEST_F(ServiceTest, UnknownUserAndWrongAnswerLookAlike) {
    Enrol();
    // Status and body must match exactly, or a reply would tell which user names exist.
    const Reply wrong = Login("alice", false);
    const Reply unknown = Login("mallory", true);
    EXPECT_EQ(wrong.status, unknown.status);
    EXPECT_EQ(wrong.body, unknown.body);
    // An administrator's lock is told only to a right answer.
    ASSERT_TRUE(m_auth->Lock("alice"));
    EXPECT_EQ(Login("alice", false).body, unknown.body);
    const Reply locked = Login("alice");
    EXPECT_EQ(locked.status, 423);
    EXPECT_EQ(Error(locked), "locked");
    // Without this the timing loop below would measure a locked account instead of an ordinary
    // wrong answer.
    ASSERT_TRUE(m_auth->Unlock("alice"));

    // And in the same time: medians of interleaved tries, each a fresh challenge.
    std::vector<double> wrongTimes;
    std::vector<double> unknownTimes;
    for (int i = 0; i < 40; ++i) {
        for (const char* user : {"alice", "nobody"}) {
            // The challenge is fetched before the clock starts, so only the login request is
            // timed. Taking both users in each round spreads any drift in machine load over both
            // lists.
            const std::string challenge = Challenge(user);
            const json body{
                {"user", user}, {"challenge", challenge}, {"answer", std::string(64, 'A')}};
            const auto t0 = std::chrono::steady_clock::now();
            Post("/api/login", body);
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                    .count();
            (user[0] == 'a' ? wrongTimes : unknownTimes).push_back(ms);
        }
    }
    // Takes a copy, so sorting leaves the caller's list alone. With 40 values it returns index 20,
    // the upper of the two middle ones; an empty list is not allowed. A median ignores the odd
    // slow request that would pull a mean.
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    // The bounds are wide enough for noise. A login that skipped the costly work for unknown users
    // would pull the ratio down towards zero and below 0.5.
    const double ratio = median(unknownTimes) / median(wrongTimes);
    EXPECT_GT(ratio, 0.5) << median(unknownTimes) << " ms against " << median(wrongTimes);
    EXPECT_LT(ratio, 2.0) << median(unknownTimes) << " ms against " << median(wrongTimes);
}

TEST_F(ServiceTest, FailuresAreThrottledPerUserAndAddress) {
    Stop();
    ServiceSetup setup;
    setup.proxies = {"127.0.0.1"};
    // Two budgets are at work: three failures for a user from one address, and five for an address
    // over all users. The refill of 3600 seconds means that nothing comes back while the test
    // runs.
    setup.options.failureBurstPerUser = 3;
    setup.options.failureBurstPerClient = 5;
    setup.options.failureRefillSeconds = 3600;
    Start(setup);
    Enrol();
    Enrol("bob", ALICE_KEY);
    const server_test::Headers mallory{{"X-Forwarded-For", "198.51.100.7"}};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Login("alice", false, mallory).status, 401);
    // The right answer is refused as well, because the three failures have emptied alice's budget
    // for this address. The refusal itself costs the address nothing: three failures for alice and
    // two for bob make exactly the five it has, so bob's second failure below still gets 401.
    const Reply throttled = Login("alice", true, mallory);
    EXPECT_EQ(throttled.status, 429);
    EXPECT_EQ(Error(throttled), "throttled");
    EXPECT_FALSE(throttled.Header("retry-after").empty());
    // The user from elsewhere is not affected; the same address may still try another
    // user until its own budget is gone.
    EXPECT_EQ(Login("alice", true, {{"X-Forwarded-For", "203.0.113.9"}}).status, 200);
    EXPECT_EQ(Login("bob", false, mallory).status, 401);
    EXPECT_EQ(Login("bob", false, mallory).status, 401);
    // Bob has had two failures of his three, so it is the address's budget of five that is gone
    // here, and his right answer gets 429.
    EXPECT_EQ(Login("bob", true, mallory).status, 429);
    // The log names the forwarded address, not the proxy's 127.0.0.1.
    EXPECT_NE(LogText().find("login result=throttled user=alice client=198.51.100.7"),
              std::string::npos);
}

TEST_F(ServiceTest, BadInputGets4xxJson) {
    Enrol();
    const std::string longUser(65, 'a');
    // Some rows also pin the order of checks. A form post is no JSON but gets 415, so the content
    // type is judged before the body. The nested arrays make 8000 bytes and reach the parser
    // (400), while 9000 spaces are stopped by size (413). A made-up code gets 403 only because the
    // other fields of its request are in order.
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
        {"both answers", "/api/login",
         R"({"user":"alice","challenge":"00","answer":"00","siteAnswer":"00"})", "application/json",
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
        {"site answer without --origin", "/api/login",
         json{{"user", "alice"}, {"challenge", "00"}, {"siteAnswer", std::string(64, 'A')}}.dump(),
         "application/json", 400, "site_answer_not_configured"},
        {"body over the limit", "/api/login", std::string(9000, ' '), "application/json", 413,
         "too_large"},
        {"unknown endpoint", "/api/nothing", "{}", "application/json", 404, "not_found"},
        {"wrong method", "/api/health", "{}", "application/json", 405, "method_not_allowed"},
        {"deep nesting", "/api/login", std::string(4000, '[') + std::string(4000, ']'),
         "application/json", 400, "bad_json"},
    };
    for (const Case& c : cases) {
        // Names the row in any failure message, since all rows share the same checks.
        SCOPED_TRACE(c.name);
        auto res = Post(c.path, c.body, c.type);
        ASSERT_TRUE(res);
        EXPECT_EQ(res.status, c.status) << res.body;
        EXPECT_EQ(Error(res), c.error) << res.body;
    }
    // Still serving, and alice's account untouched by any of it.
    EXPECT_EQ(m_client->Get("/api/health").status, 200);
    // Several rows name alice in a login, yet none counts as a failed try: they are refused before
    // an answer is judged.
    EXPECT_EQ(m_auth->FindUser("alice")->failedCount, 0);
}

// A raw connection to the service: what the HTTP layer sees before any handler does.
class RawConnection {
public:
    RawConnection(int port, const char* from = "127.0.0.1")
        : m_fd(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from, &local.sin_addr);
        bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        // A read gives up after five seconds, so a server that stays silent fails a test instead
        // of hanging it.
        timeval timeout{5, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~RawConnection() { close(m_fd); }
    // A copy would close the same descriptor twice, and the second close could hit a descriptor
    // opened since.
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    // True only if the whole text was taken. MSG_NOSIGNAL makes a write to a closed connection
    // return an error, where the default SIGPIPE would end the test program.
    bool Send(const std::string& bytes) {
        // A failed write is the server refusing the rest: its reply is still there to read.
        return m_connected && send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                                  static_cast<ssize_t>(bytes.size());
    }
    // Everything until the server closes or answers count responses (by Content-Length).
    std::string Receive(int count = 1) {
        std::string reply;
        char buffer[65536];
        // The count is tested before each read, so once enough answers are in, the loop does not
        // wait for more on a connection kept open. End of file, an error or the timeout also ends
        // it, and the caller then gets whatever arrived, perhaps a partial answer.
        for (ssize_t n;
             Responses(reply) < count && (n = recv(m_fd, buffer, sizeof buffer, 0)) > 0;) {
            reply.append(buffer, static_cast<std::size_t>(n));
        }
        return reply;
    }
    // Whether the server closed the connection (a read gives end of file or a reset).
    bool Closed() {
        char byte;
        // A byte that does arrive is taken off the connection, so a Receive afterwards would miss
        // it.
        return recv(m_fd, &byte, 1, 0) <= 0;
    }

private:
    // Counts complete responses from the start of the text. A head without its blank line, a head
    // without Content-Length or a body still short of its length ends the count, so Receive knows
    // to read on.
    static int Responses(const std::string& text) {
        int count = 0;
        for (std::size_t at = 0;;) {
            const std::size_t end = text.find("\r\n\r\n", at);
            if (end == std::string::npos) return count;
            const std::size_t length = text.find("Content-Length: ", at);
            // A match beyond the blank line belongs to a later response or to the body, not to
            // this head.
            if (length == std::string::npos || length > end) return count;
            // Skips the 4 bytes of the blank line and the body; 16 is the length of
            // "Content-Length: ". With the blank line found at 40 and a length of 2, the next
            // response starts at 46. stoul stops at the line end after the digits.
            const std::size_t next = end + 4 + std::stoul(text.substr(length + 16));
            if (text.size() < next) return count;
            ++count;
            at = next;
        }
    }
    int m_fd;
    bool m_connected = false;
};

TEST_F(ServiceTest, MalformedHttpGets4xxJson) {
    // Left without the closing blank line, so each row can add its own length or encoding header.
    const std::string post =
        "POST /api/login HTTP/1.1\r\nHost: x\r\n"
        "Content-Type: application/json\r\n";
    std::string manyHeaders = "GET /api/health HTTP/1.1\r\nHost: x\r\n";
    // These lines are about ten bytes each, some 1.5 KB in all, far less than the rows with
    // overlong lines. It is their number that gets the request refused.
    for (int i = 0; i < 150; ++i) manyHeaders += "X-" + std::to_string(i) + ": 1\r\n";
    struct Case {
        const char* name;
        std::string request;
        const char* status;
        const char* error;
    } const cases[] = {
        {"not HTTP", "GARBAGE\r\n\r\n", "400", "bad_request"},
        {"header too long",
         "GET /api/health HTTP/1.1\r\nHost: x\r\nX: " + std::string(20000, 'a') + "\r\n\r\n", "431",
         "headers_too_large"},
        {"16 MB of header lines",
         "GET /api/health HTTP/1.1\r\nHost: x\r\n" +
             [] {
                 // 2048 lines of about 8 KB each make the 16 MB.
                 std::string lines;
                 for (int i = 0; i < 2048; ++i)
                     lines += "X-" + std::to_string(i) + ": " + std::string(8000, 'a') + "\r\n";
                 return lines;
             }() +
             "\r\n",
         "431", "headers_too_large"},
        {"too many headers", manyHeaders + "\r\n", "431", "headers_too_large"},
        {"URI too long", "GET /" + std::string(10000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", "431",
         "headers_too_large"},
        {"declared length over the limit",
         post + "Content-Length: 20000\r\n\r\n" + std::string(20000, ' '), "413", "too_large"},
        {"length beyond any number", post + "Content-Length: 99999999999999999999\r\n\r\n{}", "400",
         "bad_request"},
        {"chunked body", post + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", "411",
         "length_required"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection connection(m_port);
        // The result is not checked: the server may refuse and close while the large requests are
        // still being written, and the answer is what counts.
        connection.Send(c.request);
        const std::string reply = connection.Receive();
        // Twelve characters are "HTTP/1.1 " and the three digits of the status.
        ASSERT_EQ(reply.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << reply.substr(0, 200);
        const std::size_t body = reply.find("\r\n\r\n");
        ASSERT_NE(body, std::string::npos);
        const json parsed = json::parse(reply.substr(body + 4), nullptr, false);
        EXPECT_EQ(parsed.is_object() ? parsed.value("error", "") : "", c.error);
    }
    EXPECT_EQ(m_client->Get("/api/health").status, 200);
}

TEST_F(ServiceTest, ABodyIsRefusedByItsLengthBeforeItIsRead) {
    RawConnection connection(m_port);
    const auto t0 = std::chrono::steady_clock::now();
    // Only the head is sent. Not one byte of the declared body follows, so an answer can rest on
    // the length alone.
    connection.Send(
        "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Content-Length: 1000000000\r\n\r\n");
    const std::string reply = connection.Receive();
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 413");
    // 900 ms is less than the body deadline of 1000 ms set in ServiceSetup, so a refusal that came
    // from waiting for the body would be too late to pass.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, Milliseconds(900));
}

TEST_F(ServiceTest, KeepAliveIsNotCutAndPipelinedRequestsAreAnsweredInOrder) {
    RawConnection connection(m_port);
    const std::string body = R"({"user":"alice"})";
    // The Content-Length has to match the body exactly. One byte off and the server would start
    // reading the next pipelined request in the wrong place.
    const std::string requests[] = {
        "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n",
        "POST /api/challenge HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body,
        "GET /api/session HTTP/1.1\r\nHost: x\r\n\r\n",
    };
    const char* expected[] = {"200", "200", "401"};
    std::string all;
    // 33 rounds of the three requests go out in one write, before any answer is read.
    for (int i = 0; i < 99; ++i) all += requests[i % 3];
    ASSERT_TRUE(connection.Send(all));
    const std::string replies = connection.Receive(99);
    std::vector<std::string> statuses;
    // Finds each status line and takes the three digits after its nine characters.
    for (std::size_t at = replies.find("HTTP/1.1 "); at != std::string::npos;
         at = replies.find("HTTP/1.1 ", at + 1)) {
        statuses.push_back(replies.substr(at + 9, 3));
    }
    ASSERT_EQ(statuses.size(), 99u);
    // The session request carries no cookie and so gets 401. That makes each third answer differ
    // from its neighbours and shows up answers that are out of step.
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        EXPECT_EQ(statuses[i], expected[i % 3]) << "answer " << i;
    }
    // No answer may announce a close, or the connection would have ended before all 99 requests
    // were served.
    EXPECT_EQ(replies.find("Connection: close"), std::string::npos);
}

TEST_F(ServiceTest, ASlowHeadIsCutAndPerAddressCapsHold) {
    Stop();
    ServiceSetup setup;
    setup.limits.maxConnectionsPerClient = 4;
    setup.proxies = {"127.0.0.4"};
    Start(setup);
    // A head that arrives a byte at a time is cut at its deadline (1 s here), however
    // steadily the bytes come.
    RawConnection slow(m_port);
    // The blank line that ends a head is never sent, so the request stays incomplete however many
    // bytes follow.
    ASSERT_TRUE(slow.Send("GET /api/health HTTP/1.1\r\n"));
    const auto t0 = std::chrono::steady_clock::now();
    bool cut = false;
    while (std::chrono::steady_clock::now() - t0 < Milliseconds(4000)) {
        std::this_thread::sleep_for(Milliseconds(200));
        // The first write after the server has closed can still succeed, as it only provokes the
        // reset that makes a later one fail. That is why the check below also accepts a connection
        // found closed by reading.
        if (!slow.Send("X")) {
            cut = true;
            break;
        }
    }
    EXPECT_TRUE(cut || slow.Closed());
    // If each byte restarted the deadline, the loop would run its full 4 seconds and fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, Milliseconds(3000));

    // Four idle connections from one address: a fifth from there is closed at once, one
    // from another address is served.
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 4; ++i)
        idle.push_back(std::make_unique<RawConnection>(m_port, "127.0.0.2"));
    // A connect succeeds as soon as the kernel has queued it. The pause gives the server time to
    // accept and count the four before the fifth arrives.
    std::this_thread::sleep_for(Milliseconds(100));
    RawConnection fifth(m_port, "127.0.0.2");
    EXPECT_TRUE(fifth.Closed());
    RawConnection other(m_port, "127.0.0.3");
    other.Send("GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(other.Receive().substr(0, 12), "HTTP/1.1 200");
    // The four idle connections and the other one, which stays open after its answer. The
    // fixture's own client may add to that, so this is a lower bound.
    EXPECT_GE(m_server->OpenConnections(), 5u);
    // A trusted proxy carries many clients: it is not held to the per-address cap.
    std::vector<std::unique_ptr<RawConnection>> proxied;
    // Six is two more than the cap of 4, and the last of them must still be answered.
    for (int i = 0; i < 6; ++i)
        proxied.push_back(std::make_unique<RawConnection>(m_port, "127.0.0.4"));
    proxied.back()->Send("GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(proxied.back()->Receive().substr(0, 12), "HTTP/1.1 200");
}

TEST_F(ServiceTest, ServesTheExamplesFolderOnly) {
    Stop();
    namespace fs = std::filesystem;
    const std::string site = m_dir.Path() + "/site";
    fs::create_directories(site + "/sub");
    std::ofstream(site + "/index.html") << "<p>home</p>";
    std::ofstream(site + "/login.html") << "<p>login</p>";
    std::ofstream(site + "/sub/index.html") << "<p>sub</p>";
    // The secret lies beside the served folder, one level up, where both ".." and the outgoing
    // link would lead.
    std::ofstream(m_dir.Path() + "/secret.txt") << "secret";
    fs::create_symlink(m_dir.Path() + "/secret.txt", site + "/pw.txt");
    fs::create_symlink(site + "/login.html", site + "/alias.html");
    ServiceSetup setup;
    setup.options.examplesDir = site;
    Start(setup);
    // A null body or type is not compared. In the paths, %2e is a dot, %2f a slash and %00 a zero
    // byte, at which a C string would end and turn the name into login.html; %zz is no valid
    // escape.
    struct Case {
        const char* path;
        int status;
        const char* body;
        const char* type;
    } const cases[] = {
        {"/", 200, "<p>home</p>", "text/html; charset=utf-8"},
        {"/login.html", 200, "<p>login</p>", "text/html; charset=utf-8"},
        {"/sub/", 200, "<p>sub</p>", "text/html; charset=utf-8"},
        {"/alias.html", 200, "<p>login</p>", "text/html; charset=utf-8"},  // a link inside
        {"/pw.txt", 404, nullptr, nullptr},                                // a link out
        {"/login.html%00.js", 404, nullptr, nullptr},
        {"/%2e%2e/secret.txt", 404, nullptr, nullptr},
        {"/../secret.txt", 404, nullptr, nullptr},
        {"/sub/..%2fsecret.txt", 404, nullptr, nullptr},
        {"/sub", 404, nullptr, nullptr},  // a folder is not a file
        {"/%zz", 404, nullptr, nullptr},
        {"/nothing.html", 404, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const Reply reply = m_client->Get(c.path);
        EXPECT_EQ(reply.status, c.status);
        if (c.body) {
            EXPECT_EQ(reply.body, c.body);
        }
        if (c.type) {
            EXPECT_EQ(reply.Header("content-type"), c.type);
        }
        // Neither the file's content nor its name may turn up in the refusal.
        if (c.status == 404) {
            EXPECT_EQ(reply.body.find("secret"), std::string::npos);
        }
    }
}

TEST_F(ServiceTest, HealthReadsTheDatabaseAndAReplacedFileIsNeverServed) {
    Enrol();
    EXPECT_EQ(m_client->Get("/api/health").status, 200);
    // Rebuilds the name of the current database from the support code's counter, so it has to
    // follow the naming used there.
    const std::string path =
        m_dir.Path() + "/test" + std::to_string(server_test::DatabaseCountRef()) + ".db";
    // On POSIX, removing the name leaves an already open file readable. The 503 below therefore
    // shows that health looks at the path too and does not just query the open database.
    ASSERT_EQ(std::remove(path.c_str()), 0);
    const Reply health = m_client->Get("/api/health");
    EXPECT_EQ(health.status, 503);
    EXPECT_EQ(Error(health), "unavailable");
    EXPECT_EQ(Post("/api/challenge", json{{"user", "alice"}}).status, 503);
    EXPECT_FALSE(std::filesystem::exists(path));  // no new, empty file made in its place
    // A new file where the old one was is not the database either.
    std::ofstream(path) << "";
    EXPECT_EQ(m_client->Get("/api/health").status, 503);
    EXPECT_NE(LogText().find("was deleted or replaced"), std::string::npos);
}

TEST_F(ServiceTest, ShopAnswerIsRefusedAtTheBank) {
    Stop();
    ServiceSetup setup;
    setup.settings.origins = {"https://bank.example"};
    Start(setup);
    Enrol();
    // Answers a fresh challenge with alice's real key, bound to the given origin, so the origin is
    // all that differs between the calls. It works through the fixture's members, so it follows
    // the service across the restart below.
    auto bound = [this](const std::string& origin) {
        const std::string challenge = Challenge("alice");
        return Post(
            "/api/login",
            json{{"user", "alice"},
                 {"challenge", challenge},
                 {"siteAnswer", server_test::TokenSiteAnswer(ALICE_KEY, origin, challenge)}});
    };
    const Reply shop = bound("https://shop.example");
    // The key is right but the origin is not among the configured ones, and the reply is the same
    // login_failed as for any wrong answer.
    EXPECT_EQ(shop.status, 401);
    EXPECT_EQ(Error(shop), "login_failed");
    EXPECT_EQ(bound("https://bank.example").status, 200);
    EXPECT_EQ(Login("alice").status, 200);  // the unbound answer, while it is allowed

    Stop();
    setup.options.requireSiteAnswer = true;
    Start(setup);
    Enrol();
    // The same right answer that was accepted above is now refused as a bad request, because it is
    // not bound to a site.
    const Reply unbound = Login("alice");
    EXPECT_EQ(unbound.status, 400);
    EXPECT_EQ(Error(unbound), "site_answer_required");
    EXPECT_EQ(bound("https://bank.example").status, 200);
}

TEST_F(ServiceTest, TheLogHasEveryRequestAndEventAndNoSecret) {
    // Enrol would keep the code to itself. It is made here so that the log can be searched for it
    // at the end.
    const std::string code = m_auth->CreateEnrolmentCode("alice", 60);
    ASSERT_EQ(Post("/api/enrol",
                   json{{"user", "alice"}, {"code", code}, {"serial", "SN"}, {"key", ALICE_KEY}})
                  .status,
              200);
    const std::string challenge = Challenge("alice");
    const std::string answer = server_test::TokenAnswer(ALICE_KEY, challenge);
    const Reply ok =
        Post("/api/login", json{{"user", "alice"}, {"challenge", challenge}, {"answer", answer}});
    ASSERT_EQ(ok.status, 200);
    Login("alice", false);
    const std::string cookie = ok.Header("set-cookie");
    // Takes what lies between the first '=' and the first ';'. For "name=abc; Path=/" these are at
    // 4 and 8, so it takes 8 - 4 - 1 = 3 characters from position 5, "abc".
    const std::string token =
        cookie.substr(cookie.find('=') + 1, cookie.find(';') - cookie.find('=') - 1);
    const std::string log = LogText();
    // The request line is cut after ms= because the time varies. The number in angle brackets is
    // the level: 6 for info, 5 for notice.
    for (const char* line :
         {"<6>request method=POST path=/api/login status=200 ms=",
          "<5>enrol user=alice serial=SN client=127.0.0.1", "<5>code result=used user=alice",
          "<5>login result=accepted user=alice client=127.0.0.1",
          "<5>login result=failed user=alice client=127.0.0.1 reason=wrong_answer"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    // Spent codes and challenges count as secrets here, as do the answer, the session token and
    // the key.
    for (const std::string& secret : {code, challenge, answer, token, std::string(ALICE_KEY)}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
    const std::string metrics = m_metrics->Render();
    EXPECT_NE(metrics.find("ordelin_logins_total{result=\"accepted\"} 1"), std::string::npos);
    EXPECT_NE(metrics.find("ordelin_logins_total{result=\"failed\"} 1"), std::string::npos);
    EXPECT_NE(metrics.find("ordelin_http_request_duration_seconds_count "), std::string::npos);
}

TEST(Log, JsonLinesAndEscapedText) {
    // Format only returns the line, so no file is needed. In text form a plain value stands bare,
    // while one with spaces or quotes, or an empty one, is put in quotes; a newline becomes \x0a.
    const srv::Log text(srv::LogFormat::Text, nullptr);
    EXPECT_EQ(text.Format(srv::LogLevel::Notice, "login", {{"user", "bob"}, {"result", "failed"}}),
              "<5>login user=bob result=failed");
    // A user name can neither start a line nor a field of its own.
    EXPECT_EQ(text.Format(srv::LogLevel::Info, "x", {{"user", "a b\n<3>c=d\""}, {"e", ""}}),
              "<6>x user=\"a b\\x0a<3>c=d\\\"\" e=\"\"");
    const srv::Log jsonLog(srv::LogFormat::Json, nullptr);
    // The level number stays in front of the JSON as well, so what follows it is the JSON object.
    EXPECT_EQ(jsonLog.Format(srv::LogLevel::Warning, "login", {{"user", "b\"ob"}}),
              "<4>{\"level\":\"warning\",\"event\":\"login\",\"user\":\"b\\\"ob\"}");
}

TEST_F(ServiceTest, RateLimitPerClient) {
    Stop();
    ServiceSetup setup;
    // At 0.01 a second the next request is earned after 100 seconds, so only the burst of 3 counts
    // here. No user is enrolled, as that would spend part of it.
    setup.options.requestsPerSecond = 0.01;
    setup.options.burst = 3;
    Start(setup);
    std::vector<int> statuses;
    for (int i = 0; i < 5; ++i) statuses.push_back(m_client->Get("/api/health").status);
    EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200, 429, 429}));
}

TEST(RateLimiter, RefillsOverTimeUpToTheBurstAndKeepsClientsApart) {
    // Two requests a second, and at most two saved up. Times are passed in, so the test needs no
    // waiting.
    srv::RateLimiter limiter(2, 2);
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    EXPECT_TRUE(limiter.Allow("a", t0));
    EXPECT_TRUE(limiter.Allow("a", t0));
    EXPECT_FALSE(limiter.Allow("a", t0));
    EXPECT_TRUE(limiter.Allow("b", t0));
    // Half a second at two a second earns exactly one request, and the next one at the same moment
    // is refused.
    EXPECT_TRUE(limiter.Allow("a", t0 + Milliseconds(500)));
    EXPECT_FALSE(limiter.Allow("a", t0 + Milliseconds(500)));
    // After a long idle the bucket holds the burst, no more.
    const auto later = t0 + std::chrono::hours(10);
    // Asking for room takes nothing: both requests of the burst are still granted afterwards.
    EXPECT_TRUE(limiter.HasRoom("a", later));
    EXPECT_TRUE(limiter.Allow("a", later));
    EXPECT_TRUE(limiter.Allow("a", later));
    EXPECT_FALSE(limiter.Allow("a", later));
}

TEST(TrustedProxies, TheClientAddressBehindAProxy) {
    const srv::TrustedProxies proxies({"10.0.0.0/8", "127.0.0.1", "fd00::/8"});
    struct Case {
        const char* name;
        const char* peer;
        const char* forwardedFor;
        const char* forwarded;
        const char* client;
    } const cases[] = {
        {"untrusted peer: its header is ignored", "198.51.100.1", "203.0.113.5", "",
         "198.51.100.1"},
        {"trusted peer names the client", "127.0.0.1", "203.0.113.5", "", "203.0.113.5"},
        {"the nearest untrusted hop, not a forged first entry", "10.1.2.3",
         "1.2.3.4, 203.0.113.5, 10.9.9.9", "", "203.0.113.5"},
        {"only proxies: the farthest", "10.1.2.3", "10.0.0.7, 10.0.0.8", "", "10.0.0.7"},
        {"garbage stops the walk", "10.1.2.3", "203.0.113.5, unknown", "", "10.1.2.3"},
        {"Forwarded when there is no X-Forwarded-For", "127.0.0.1", "",
         "for=192.0.2.60;proto=https, For=\"[2001:db8::1]:4711\"", "2001:db8::1"},
        {"Forwarded with a port on an IPv4 address", "127.0.0.1", "", "for=\"192.0.2.60:8080\"",
         "192.0.2.60"},
        {"IPv6 proxy range", "fd12::1", "203.0.113.5", "", "203.0.113.5"},
        {"no header", "127.0.0.1", "", "", "127.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(proxies.Client(c.peer, c.forwardedFor, c.forwarded), c.client);
    }
    // Prefixes beyond 32 bits for IPv4 or 128 for IPv6, an empty or non-numeric prefix and a text
    // that is no address must all throw, so a mistyped setting is not silently dropped.
    for (const char* bad : {"10.0.0.0/33", "nonsense", "10.0.0.0/", "::/129", "1.2.3.4/x"}) {
        EXPECT_THROW(srv::TrustedProxies({bad}), std::invalid_argument) << bad;
    }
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
