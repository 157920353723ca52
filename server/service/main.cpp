// ordelin-server: the reference login service and its administration commands.
#include <httplib.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "server/authenticator.h"
#include "server/database.h"
#include "server/secrets.h"
#include "server/service/service.h"

namespace {

using ordelin::server::Authenticator;

struct Common {
    std::string database = "sqlite:ordelin-server.db";
    std::string masterKeyPath;
    ordelin::server::Settings settings;
};

struct ServeOptions {
    std::string host = "127.0.0.1";
    int port = 8443;
    std::string certFile;
    std::string keyFile;
    ordelin::server::ServiceOptions service;
};

// Stops the server on SIGINT or SIGTERM; the signals are taken synchronously by one thread.
class SignalStopper {
public:
    explicit SignalStopper(httplib::Server& server) {
        sigemptyset(&m_signals);
        sigaddset(&m_signals, SIGINT);
        sigaddset(&m_signals, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &m_signals, nullptr);
        m_thread = std::thread([this, &server] {
            int received = 0;
            sigwait(&m_signals, &received);
            if (received == SIGTERM || received == SIGINT) server.stop();
        });
    }
    ~SignalStopper() {
        // Wakes the waiting thread if the server stopped for another reason.
        pthread_kill(m_thread.native_handle(), SIGTERM);
        m_thread.join();
    }
    SignalStopper(const SignalStopper&) = delete;
    SignalStopper& operator=(const SignalStopper&) = delete;

private:
    sigset_t m_signals{};
    std::thread m_thread;
};

// Drops expired challenges, codes and sessions once a minute.
class Purger {
public:
    explicit Purger(Authenticator& auth)
        : m_thread([this, &auth] {
              std::unique_lock<std::mutex> lock(m_mutex);
              while (!m_stop) {
                  if (m_wake.wait_for(lock, std::chrono::seconds(60), [this] { return m_stop; })) {
                      break;
                  }
                  lock.unlock();
                  try {
                      auth.PurgeExpired();
                  } catch (const std::exception& e) {
                      std::cerr << "ordelin-server: purge failed: " << e.what() << '\n';
                  }
                  lock.lock();
              }
          }) {}
    ~Purger() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    Purger(const Purger&) = delete;
    Purger& operator=(const Purger&) = delete;

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_thread;
};

int Serve(Authenticator& auth, ServeOptions& options) {
    const bool tls = !options.certFile.empty() || !options.keyFile.empty();
    std::error_code error;
    if (!options.service.examplesDir.empty() &&
        !std::filesystem::is_directory(options.service.examplesDir, error)) {
        std::cerr << "ordelin-server: --examples " << options.service.examplesDir
                  << " is not a folder\n";
        return 2;
    }
    if (!tls && !ordelin::server::IsLoopbackHost(options.host)) {
        std::cerr << "ordelin-server: plain HTTP only on a loopback address; give --cert and "
                     "--key to listen on "
                  << options.host << '\n';
        return 2;
    }
    std::unique_ptr<httplib::Server> server;
    if (tls) {
        if (options.certFile.empty() || options.keyFile.empty()) {
            std::cerr << "ordelin-server: TLS needs both --cert and --key\n";
            return 2;
        }
        server =
            std::make_unique<httplib::SSLServer>(options.certFile.c_str(), options.keyFile.c_str());
        if (!server->is_valid()) {
            std::cerr << "ordelin-server: cannot load the certificate or key\n";
            return 1;
        }
    } else {
        server = std::make_unique<httplib::Server>();
    }
    ordelin::server::RateLimiter limiter(options.service.requestsPerSecond, options.service.burst);
    ordelin::server::InstallRoutes(*server, auth, options.service, limiter);
    int port = options.port;
    if (port == 0) {
        port = server->bind_to_any_port(options.host);
    } else if (!server->bind_to_port(options.host, port)) {
        port = -1;
    }
    if (port <= 0) {
        std::cerr << "ordelin-server: cannot listen on " << options.host << ':' << options.port
                  << '\n';
        return 1;
    }
    const std::string shownHost =
        options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
    std::cout << "ordelin-server: listening on " << (tls ? "https" : "http") << "://" << shownHost
              << ':' << port << '/' << std::endl;
    SignalStopper stopper(*server);
    Purger purger(auth);
    server->listen_after_bind();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"ordelin-server: the login service for the token control, and its administration"};
    app.require_subcommand(1);
    Common common;
    app.add_option("--db", common.database,
                   "sqlite:PATH (default sqlite:ordelin-server.db) or postgresql:CONNINFO")
        ->envname("ORDELIN_DB");
    app.add_option("--master-key", common.masterKeyPath,
                   "file of 64 hex digits, mode 0600 (ordelin-server new-master-key FILE)")
        ->envname("ORDELIN_MASTER_KEY");
    app.add_option("--challenge-seconds", common.settings.challengeSeconds,
                   "how long a challenge lives")
        ->check(CLI::Range(1, 3600));
    app.add_option("--max-failures", common.settings.maxFailures,
                   "wrong answers in a row that lock a user")
        ->check(CLI::Range(1, 1000));

    std::string newKeyPath;
    auto* newKey = app.add_subcommand("new-master-key", "write a fresh master key file (0600)");
    newKey->add_option("file", newKeyPath)->required();

    ServeOptions serve;
    auto* serveCommand = app.add_subcommand("serve", "run the HTTP service");
    serveCommand->add_option("--listen", serve.host, "address (default 127.0.0.1)");
    serveCommand->add_option("--port", serve.port, "port (default 8443; 0 picks a free one)")
        ->check(CLI::Range(0, 65535));
    serveCommand->add_option("--cert", serve.certFile, "TLS certificate chain (PEM)");
    serveCommand->add_option("--key", serve.keyFile, "TLS private key (PEM)");
    serveCommand->add_option("--examples", serve.service.examplesDir, "folder served at /");
    serveCommand
        ->add_option("--rate", serve.service.requestsPerSecond,
                     "requests per second per client address (default 20)")
        ->check(CLI::PositiveNumber);
    serveCommand
        ->add_option("--burst", serve.service.burst,
                     "requests a client may make at once (default 60)")
        ->check(CLI::Range(1.0, 1e9));
    serveCommand
        ->add_option("--max-body", serve.service.maxBodyBytes,
                     "largest request body in bytes (default 8192)")
        ->check(CLI::Range(64, 1 << 20));

    std::string user;
    std::int64_t codeSeconds = 900;
    auto* createCode =
        app.add_subcommand("create-code", "print a one-time enrolment code for a user");
    createCode->add_option("user", user)->required();
    createCode->add_option("--seconds", codeSeconds, "how long the code lives (default 900)")
        ->check(CLI::Range(1, 30 * 86400));
    auto* list = app.add_subcommand("list", "list the enrolled users");
    auto* unlock = app.add_subcommand("unlock", "unlock a user and clear the failure count");
    unlock->add_option("user", user)->required();
    auto* remove = app.add_subcommand("remove", "remove a user's token and sessions");
    remove->add_option("user", user)->required();

    CLI11_PARSE(app, argc, argv);

    try {
        if (newKey->parsed()) {
            ordelin::server::MasterKey::Create(newKeyPath);
            return 0;
        }
        if (common.masterKeyPath.empty()) {
            std::cerr
                << "ordelin-server: no master key file (--master-key or ORDELIN_MASTER_KEY)\n";
            return 2;
        }
        auto db = ordelin::server::OpenDatabase(common.database);
        Authenticator auth(*db, ordelin::server::MasterKey::Load(common.masterKeyPath),
                           common.settings);
        if (serveCommand->parsed()) return Serve(auth, serve);
        if (createCode->parsed()) {
            if (!ordelin::server::ValidUserName(user)) {
                std::cerr << "ordelin-server: not a valid user name\n";
                return 2;
            }
            std::cout << auth.CreateEnrolmentCode(user, codeSeconds) << '\n';
            return 0;
        }
        if (list->parsed()) {
            for (const auto& record : auth.ListUsers()) {
                std::cout << record.user << '\t' << record.serial << '\t' << record.createdAt
                          << '\t' << record.failedCount << '\t'
                          << (record.locked ? "locked" : "active") << '\n';
            }
            return 0;
        }
        if (unlock->parsed() || remove->parsed()) {
            const bool done = unlock->parsed() ? auth.Unlock(user) : auth.Remove(user);
            if (!done) {
                std::cerr << "ordelin-server: no such user: " << user << '\n';
                return 1;
            }
            return 0;
        }
    } catch (const ordelin::server::StartupError& e) {
        std::cerr << "ordelin-server: " << e.what() << '\n';
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "ordelin-server: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
