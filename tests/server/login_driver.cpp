// Drives logins against running services over HTTP, as a page with a token would.
//   login_driver race URL_A URL_B USER KEY_HEX ROUNDS
//     each round: one challenge from A, its right answer posted to A and B at the same
//     moment; exactly one of the two must be accepted.
//   login_driver load URL USER KEY_HEX LOGINS CLIENTS
//     LOGINS full logins (challenge + answer) spread over CLIENTS threads, client c logging
//     in as USER followed by c (each enrolled with KEY_HEX); prints logins/s and the p50/p99
//     latency of one login. A failed login is counted and the run goes on.
// Prints "N passed, M failed" (race) or the figures (load); exit code 0 when all went well.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"
#include "server_test_support.h"

namespace {

using nlohmann::json;

using server_test::HttpClient;
using server_test::ParseUrl;

std::string Challenge(HttpClient& client, const std::string& user) {
    const auto res = client.Post("/api/challenge", json{{"user", user}}.dump());
    if (res.status != 200) return "";
    return json::parse(res.body, nullptr, false).value("challenge", "");
}

int PostAnswer(HttpClient& client, const std::string& user, const std::string& challenge,
               const std::string& answer) {
    const auto res = client.Post(
        "/api/login", json{{"user", user}, {"challenge", challenge}, {"answer", answer}}.dump());
    return res.status != 0 ? res.status : -1;
}

// One whole login; false when any step failed (no challenge, an answer not accepted).
bool OneLogin(HttpClient& client, const std::string& user, const std::string& key) {
    const std::string challenge = Challenge(client, user);
    if (challenge.empty()) return false;
    return PostAnswer(client, user, challenge, server_test::TokenAnswer(key, challenge)) == 200;
}

// Posts per instance in each round of the race: more than one each widens the window a
// check-then-delete would leave open.
constexpr int RACERS_PER_INSTANCE = 4;

int Race(char** argv) {
    const auto a = ParseUrl(argv[2]);
    const auto b = ParseUrl(argv[3]);
    const std::string user = argv[4];
    const std::string key = argv[5];
    const int rounds = std::stoi(argv[6]);
    HttpClient issuer(a.first, a.second);
    std::vector<std::unique_ptr<HttpClient>> clients;
    for (int i = 0; i < 2 * RACERS_PER_INSTANCE; ++i) {
        const auto& at = i % 2 == 0 ? a : b;
        clients.push_back(std::make_unique<HttpClient>(at.first, at.second));
    }
    int passed = 0;
    int failed = 0;
    for (int round = 0; round < rounds; ++round) {
        const std::string challenge = Challenge(issuer, user);
        const std::string answer =
            challenge.empty() ? "" : server_test::TokenAnswer(key, challenge);
        std::vector<int> statuses(clients.size(), 0);
        // Every post leaves at the same moment: each thread spins until all are ready.
        std::atomic<int> ready{0};
        const int total = static_cast<int>(clients.size());
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            threads.emplace_back([&, i] {
                ready.fetch_add(1);
                while (ready.load() < total) std::this_thread::yield();
                statuses[i] = PostAnswer(*clients[i], user, challenge, answer);
            });
        }
        for (auto& t : threads) t.join();
        const auto accepted = std::count(statuses.begin(), statuses.end(), 200);
        const auto refused = std::count(statuses.begin(), statuses.end(), 401);
        if (!challenge.empty() && accepted == 1 && refused == total - 1) {
            ++passed;
        } else {
            ++failed;
            std::cout << "round " << round << ": " << accepted << " accepted, " << refused
                      << " refused of " << total << '\n';
        }
    }
    std::cout << "race: " << rounds << " rounds, one challenge answered " << RACERS_PER_INSTANCE
              << " times at each of two instances\n"
              << passed << " passed, " << failed << " failed\n";
    return failed == 0 ? 0 : 1;
}

int Load(char** argv) {
    const auto endpoint = ParseUrl(argv[2]);
    const std::string user = argv[3];
    const std::string key = argv[4];
    const int logins = std::stoi(argv[5]);
    const int clients = std::max(1, std::stoi(argv[6]));
    std::atomic<int> next{0};
    std::atomic<int> errors{0};
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
    const auto begin = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            HttpClient client(endpoint.first, endpoint.second);
            while (next.fetch_add(1) < logins) {
                const auto t0 = std::chrono::steady_clock::now();
                // A failed login is counted and the run goes on.
                bool ok = false;
                try {
                    ok = OneLogin(client, user + std::to_string(c), key);
                } catch (const std::exception&) {
                    ok = false;
                }
                const auto t1 = std::chrono::steady_clock::now();
                if (!ok) ++errors;
                latencies[static_cast<std::size_t>(c)].push_back(
                    std::chrono::duration<double, std::milli>(t1 - t0).count());
            }
        });
    }
    for (auto& t : threads) t.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    std::vector<double> all;
    for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    auto percentile = [&all](double p) {
        return all.empty()
                   ? 0.0
                   : all[std::min(all.size() - 1,
                                  static_cast<std::size_t>(p * static_cast<double>(all.size())))];
    };
    std::printf("%d logins, %d clients: %.0f logins/s, p50 %.2f ms, p99 %.2f ms, %d failed\n",
                logins, clients, static_cast<double>(logins) / seconds, percentile(0.50),
                percentile(0.99), errors.load());
    return errors == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 7 && std::string(argv[1]) == "race") return Race(argv);
        if (argc == 7 && std::string(argv[1]) == "load") return Load(argv);
    } catch (const std::exception& e) {
        std::cerr << "login_driver: " << e.what() << '\n';
        return 1;
    }
    std::cerr << "usage: login_driver race URL_A URL_B USER KEY_HEX ROUNDS\n"
                 "       login_driver load URL USER KEY_HEX LOGINS CLIENTS\n";
    return 2;
}
