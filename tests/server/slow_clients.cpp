// The slow-client trial: many connections that send a request line and then one header byte
// every few seconds, never finishing, while a probe measures a real /api/health and a whole
// login, each on a fresh connection, from an address of its own.
//   slow_clients URL USER KEY_HEX DRIPPERS ADDRESSES SECONDS [INTERVAL_MS]
// Drippers come from 127.0.0.2 up to 127.0.0.(1 + ADDRESSES); a closed one reconnects at
// once. Prints the probe's figures and the drippers' counts; exit code 0 when every probe
// was answered.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"
#include "server_test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

struct Dripper {
    int fd = -1;
    std::string from;
    bool connected = false;
    Clock::time_point nextByte;
};

class Drippers {
public:
    Drippers(int port, int count, int addresses, std::chrono::milliseconds interval)
        : m_port(port), m_interval(interval), m_drippers(static_cast<std::size_t>(count)) {
        for (int i = 0; i < count; ++i) {
            m_drippers[static_cast<std::size_t>(i)].from =
                "127.0.0." + std::to_string(2 + i % addresses);
        }
    }
    ~Drippers() {
        for (Dripper& d : m_drippers) {
            if (d.fd >= 0) close(d.fd);
        }
    }

    void Run(const std::atomic<bool>& stop) {
        for (Dripper& d : m_drippers) Open(d);
        std::vector<pollfd> fds(m_drippers.size());
        char buffer[4096];
        while (!stop.load()) {
            for (std::size_t i = 0; i < m_drippers.size(); ++i) {
                fds[i] = {m_drippers[i].fd,
                          static_cast<short>(m_drippers[i].connected ? POLLIN : POLLOUT), 0};
            }
            poll(fds.data(), fds.size(), 50);
            const auto now = Clock::now();
            for (std::size_t i = 0; i < m_drippers.size(); ++i) {
                Dripper& d = m_drippers[i];
                bool lost = (fds[i].revents & (POLLERR | POLLHUP)) != 0;
                if (!lost && !d.connected && (fds[i].revents & POLLOUT)) {
                    d.connected = true;
                    lost = !Send(d, "GET /api/health HTTP/1.1\r\nHost: trial\r\nX-Drip: ");
                    d.nextByte = now + m_interval;
                }
                if (!lost && d.connected && (fds[i].revents & POLLIN)) {
                    lost = recv(d.fd, buffer, sizeof buffer, 0) <= 0;  // answered or closed
                }
                if (!lost && d.connected && now >= d.nextByte) {
                    lost = !Send(d, "x");
                    d.nextByte = now + m_interval;
                }
                if (lost) {
                    ++m_cuts;
                    Open(d);
                }
            }
        }
    }

    long Cuts() const { return m_cuts; }
    std::size_t Established() const {
        return static_cast<std::size_t>(std::count_if(
            m_drippers.begin(), m_drippers.end(), [](const Dripper& d) { return d.connected; }));
    }

private:
    void Open(Dripper& d) {
        if (d.fd >= 0) close(d.fd);
        d.connected = false;
        d.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, d.from.c_str(), &local.sin_addr);
        bind(d.fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(static_cast<std::uint16_t>(m_port));
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(d.fd, reinterpret_cast<sockaddr*>(&server), sizeof server);
    }
    static bool Send(Dripper& d, const std::string& bytes) {
        return send(d.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }

    int m_port;
    std::chrono::milliseconds m_interval;
    std::vector<Dripper> m_drippers;
    long m_cuts = 0;
};

struct Figures {
    std::vector<double> ms;
    int failed = 0;
    void Print(const char* name) const {
        std::vector<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        auto at = [&sorted](double p) {
            return sorted.empty()
                       ? 0.0
                       : sorted[std::min(
                             sorted.size() - 1,
                             static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
        };
        std::printf("%s: %zu answered, %d failed, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", name,
                    ms.size(), failed, at(0.5), at(0.99), sorted.empty() ? 0.0 : sorted.back());
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 7) {
        std::cerr
            << "usage: slow_clients URL USER KEY_HEX DRIPPERS ADDRESSES SECONDS [INTERVAL_MS]\n";
        return 2;
    }
    const auto [host, port] = server_test::ParseUrl(argv[1]);
    const std::string user = argv[2];
    const std::string key = argv[3];
    const int count = std::stoi(argv[4]);
    const int addresses = std::max(1, std::stoi(argv[5]));
    const auto seconds = std::chrono::seconds(std::stoi(argv[6]));
    const auto interval = std::chrono::milliseconds(argc > 7 ? std::stoi(argv[7]) : 2000);

    Drippers drippers(port, count, addresses, interval);
    std::atomic<bool> stop{false};
    std::thread attack([&] { drippers.Run(stop); });
    // Let the drippers connect and settle before measuring.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    Figures health;
    Figures login;
    std::size_t established = 0;
    const auto end = Clock::now() + seconds;
    while (Clock::now() < end) {
        {
            server_test::HttpClient client(host, port, 5);
            const auto t0 = Clock::now();
            const auto reply = client.Get("/api/health");
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            if (reply.status == 200) {
                health.ms.push_back(ms);
            } else {
                ++health.failed;
            }
        }
        {
            server_test::HttpClient client(host, port, 5);
            const auto t0 = Clock::now();
            bool ok = false;
            const auto issued = client.Post("/api/challenge", json{{"user", user}}.dump());
            const std::string challenge =
                json::parse(issued.body, nullptr, false).value("challenge", "");
            if (!challenge.empty()) {
                const auto answered = client.Post(
                    "/api/login", json{{"user", user},
                                       {"challenge", challenge},
                                       {"answer", server_test::TokenAnswer(key, challenge)}}
                                      .dump());
                ok = answered.status == 200;
            }
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            if (ok) {
                login.ms.push_back(ms);
            } else {
                ++login.failed;
            }
        }
        established = std::max(established, drippers.Established());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    stop = true;
    attack.join();
    std::printf(
        "%d drippers from %d addresses, a byte every %lld ms, %lld s: %zu connected at most,"
        " %ld cut and reopened\n",
        count, addresses, static_cast<long long>(interval.count()),
        static_cast<long long>(seconds.count()), established, drippers.Cuts());
    health.Print("health");
    login.Print("login");
    return health.failed == 0 && login.failed == 0 ? 0 : 1;
}
