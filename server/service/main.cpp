// ordelin-server: the reference login service and its administration commands.
// server/service/usage.txt describes the command line.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "cmdline/command_line.h"
#include "ordelin_version.h"
#include "server/authenticator.h"
#include "server/database.h"
#include "server/secrets.h"
#include "server/service/http_server.h"
#include "server/service/log.h"
#include "server/service/metrics.h"
#include "server/service/service.h"

namespace {

using ordelin::server::Authenticator;
namespace cmdline = ordelin::cmdline;

// Options that stand before any subcommand. Init reads just the database and key path, while main
// hands settings to the Authenticator it builds for the other database commands.
struct Common {
    std::string database = "sqlite:ordelin-server.db";
    std::string masterKeyPath;
    ordelin::server::Settings settings;
};

// Options of the serve command, as they stand when neither the command line nor the environment
// sets them. The help texts in main repeat several of these defaults by hand, so a change here
// needs the same change there.
struct ServeOptions {
    std::string host = "127.0.0.1";
    int port = 8443;
    // Both empty means plain HTTP, which Serve accepts just for a loopback host; one without the
    // other is refused.
    std::string certFile;
    std::string keyFile;
    std::vector<std::string> trustProxy;
    std::string logFormat = "text";
    // Empty means no metrics listener at all.
    std::string metricsListen;
    std::size_t maxBody = 8192;
    std::size_t maxConnections = 10000;
    std::size_t maxConnectionsPerClient = 64;
    int threads = 0;  // 0: chosen by the backend, see DefaultThreads
    ordelin::server::ServiceOptions service;
};

// The one set used both for blocking in main and for waiting in SignalStopper. The two must agree:
// a signal that is waited for but not blocked could still take its default action and end the
// process.
sigset_t StopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

// Stops the server on SIGINT or SIGTERM; the signals are taken synchronously by one thread.
// They must have been blocked before the first thread started (see main), or the
// kernel may hand one to a thread that ends the process with it.
class SignalStopper {
public:
    // The thread starts in the body, when m_signals is already filled in. A signal that arrived
    // earlier stays pending because it is blocked, so sigwait returns at once and no early SIGTERM
    // is lost.
    explicit SignalStopper(ordelin::server::HttpServer& server) : m_signals(StopSignals()) {
        m_thread = std::thread([this, &server] {
            int received = 0;
            sigwait(&m_signals, &received);
            server.Stop();
        });
    }
    // However the thread is woken, it calls server.Stop() before it ends, so the server must
    // outlive this object. Serve declares the stopper after the server for that reason.
    ~SignalStopper() {
        // Wakes the waiting thread if the server stopped for another reason.
        pthread_kill(m_thread.native_handle(), SIGTERM);
        m_thread.join();
    }
    // The running thread holds this pointer, so the object may not be copied or moved away from
    // where it was built.
    SignalStopper(const SignalStopper&) = delete;
    SignalStopper& operator=(const SignalStopper&) = delete;

private:
    sigset_t m_signals;
    std::thread m_thread;
};

// Drops expired challenges, codes and sessions once a minute.
class Purger {
public:
    // The thread starts in the initialiser list and uses the mutex, the condition variable and
    // m_stop at once. It is declared last in the class so that those three are ready before it
    // runs.
    Purger(Authenticator& auth, ordelin::server::Log& log)
        : m_thread([this, &auth, &log] {
              std::unique_lock<std::mutex> lock(m_mutex);
              // wait_for returns the predicate's value: false after 60 quiet seconds, which runs a
              // purge, and true once m_stop is set, which ends the loop. The predicate is also
              // tested before sleeping, so a stop requested during a purge is seen without another
              // minute's wait.
              while (!m_wake.wait_for(lock, std::chrono::seconds(60), [this] { return m_stop; })) {
                  // The purge runs unlocked, so the destructor can set m_stop meanwhile; its join
                  // still waits for that purge to finish.
                  lock.unlock();
                  try {
                      auth.PurgeExpired();
                  } catch (const std::exception& e) {
                      // An exception leaving a thread's function would terminate the process, so a
                      // failed purge is logged and tried again a minute later.
                      log.Write(ordelin::server::LogLevel::Error, "purge", {{"error", e.what()}});
                  }
                  lock.lock();
              }
          }) {}
    ~Purger() {
        {
            // m_stop changes under the mutex; otherwise the thread could test it, miss the
            // notification and sleep on for up to 60 seconds while join waits.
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

// Many open connections each need a descriptor: take what the hard limit allows.
void RaiseDescriptorLimit() {
    // Raising the soft limit up to the hard one needs no privilege. A failure is ignored, and the
    // process then goes on with the limit it had.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// SQLite's transactions all run on the thread that owns its one connection; a serving thread
// waits for its own, so the threads are how many requests can be queued there while the
// others parse and answer: half the processors, 2 to 8. PostgreSQL works on many rows at
// once, each statement a round trip: a thread per processor, 4 to 16.
int DefaultThreads(const std::string& database) {
    // A non-empty path marks a SQLite database. With 12 processors this gives 6 threads, with 64
    // it gives 8, and where hardware_concurrency reports 0 (unknown) it gives 2.
    if (!ordelin::server::SqlitePath(database).empty()) {
        return static_cast<int>(std::clamp(std::thread::hardware_concurrency() / 2, 2u, 8u));
    }
    // The same clamp without halving: 12 processors give 12 threads, 64 give 16 and an unknown
    // count gives 4.
    return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 4u, 16u));
}

std::string ShownHost(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// "HOST:PORT" or "[V6]:PORT" to its parts; false when it is neither.
bool SplitHostPort(const std::string& text, std::string& host, int& port) {
    // The last colon separates the port, so the colons inside an IPv6 address do no harm:
    // [::1]:9090 splits into [::1] and 9090, and the brackets are then taken off. A text that ends
    // in its colon has no port and is refused.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 == text.size()) return false;
    host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    // At most five digits keeps std::stoi far from overflow; 99999 still converts and is then
    // refused by the comparison with 65535. The host may have been written already when the result
    // is false, so a caller must not use it then.
    const std::string digits = text.substr(colon + 1);
    if (host.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    port = std::stoi(digits);
    return port <= 65535;
}

// UTC whatever the machine's time zone: 0 gives 1970-01-01T00:00:00Z. gmtime_r fills a local
// struct instead of the static one that gmtime shares between threads.
std::string IsoTime(std::int64_t seconds) {
    const auto t = static_cast<std::time_t>(seconds);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// Returns 2 so that a caller can print and leave in one statement. Exit status 1 is kept for
// commands that were well formed but failed.
int Usage(const std::string& message) {
    std::cerr << "ordelin-server: " << message << '\n';
    return 2;
}

// Checks the options first, then builds the log, metrics, service and server, binds the listeners
// and blocks in Run until the server is stopped. The order of the locals matters: they are
// destroyed in reverse, so the two helper threads are joined first and the server goes before the
// service, metrics and log that its callbacks refer to.
int Serve(Authenticator& auth, ServeOptions& options) {
    namespace srv = ordelin::server;
    // Either file alone already counts as a wish for TLS, so that a forgotten half is reported
    // below instead of falling back to plain HTTP.
    const bool tls = !options.certFile.empty() || !options.keyFile.empty();
    // With an error_code, is_directory returns false for a missing or unreadable path instead of
    // throwing, and both end in the usage message.
    std::error_code error;
    if (!options.service.examplesDir.empty() &&
        !std::filesystem::is_directory(options.service.examplesDir, error)) {
        return Usage("--examples " + options.service.examplesDir + " is not a folder");
    }
    if (!tls && !srv::IsLoopbackHost(options.host)) {
        return Usage("plain HTTP only on a loopback address; give --cert and --key to listen on " +
                     options.host);
    }
    if (tls && (options.certFile.empty() || options.keyFile.empty())) {
        return Usage("TLS needs both --cert and --key");
    }
    // With no origin, Service::Login refuses site answers, and this flag makes it refuse plain
    // ones too, so nobody could log in.
    if (options.service.requireSiteAnswer && auth.GetSettings().origins.empty()) {
        return Usage("--require-site-answer needs at least one --origin");
    }
    std::string metricsHost;
    int metricsPort = 0;
    // SplitHostPort refuses an empty host, so from here on a non-empty metricsHost means exactly
    // that a metrics listener was asked for.
    if (!options.metricsListen.empty() &&
        !SplitHostPort(options.metricsListen, metricsHost, metricsPort)) {
        return Usage("--metrics-listen takes HOST:PORT");
    }
    srv::TrustedProxies proxies;
    try {
        proxies = srv::TrustedProxies(options.trustProxy);
    } catch (const std::invalid_argument& e) {
        return Usage(std::string("--trust-proxy: ") + e.what());
    }

    srv::Log log(options.logFormat == "json" ? srv::LogFormat::Json : srv::LogFormat::Text);
    srv::Metrics metrics;
    srv::Service service(auth, options.service, log, metrics);
    srv::HttpLimits limits;
    limits.maxBodyBytes = options.maxBody;
    limits.maxConnections = options.maxConnections;
    limits.maxConnectionsPerClient = options.maxConnectionsPerClient;
    srv::HttpServer server(limits, std::move(proxies), &srv::Service::ErrorAnswer, options.threads);
    // The callback refers to the server, which is built after metrics, so it cannot be given to
    // the constructor. It has to be set before Run, since Render reads it from serving threads.
    metrics.SetOpenConnections([&server] { return server.OpenConnections(); });
    // Handed to Listen by pointer; as a local of Serve it stays alive until Run has returned.
    const srv::TlsFiles files{options.certFile, options.keyFile};
    int port = 0;
    int boundMetrics = 0;
    try {
        // Listen returns the port that was bound. With --port 0 that differs from the option, so
        // the messages below print the returned value.
        port = server.Listen(
            options.host, options.port,
            [&service](const srv::HttpRequest& request) { return service.Handle(request); },
            tls ? &files : nullptr,
            [&service](const srv::HttpExchange& exchange) { service.Observe(exchange); });
        if (!metricsHost.empty()) {
            // This listener gets neither TLS files nor an observer, which is why its address is
            // printed as http even when the service itself runs on TLS.
            boundMetrics = server.Listen(
                metricsHost, metricsPort, [&metrics](const srv::HttpRequest& request) {
                    // Starts from the 404 answer, and only a GET of exactly /metrics replaces it.
                    // Assigning an empty response first drops the JSON body and content type of
                    // the 404.
                    srv::HttpResponse response = srv::Service::ErrorAnswer(404);
                    if (request.method == "GET" && request.Path() == "/metrics") {
                        response = {};
                        response.headers.emplace_back("Content-Type",
                                                      "text/plain; version=0.0.4; charset=utf-8");
                        response.body = metrics.Render();
                    }
                    return response;
                });
        }
    } catch (const std::exception& e) {
        std::cerr << "ordelin-server: " << e.what() << '\n';
        return 1;
    }
    // Printed once the listeners are bound, and std::endl flushes it, so whoever started the
    // process can read the port even through a pipe.
    std::cout << "ordelin-server: listening on " << (tls ? "https" : "http") << "://"
              << ShownHost(options.host) << ':' << port << '/' << std::endl;
    if (boundMetrics != 0) {
        std::cout << "ordelin-server: metrics on http://" << ShownHost(metricsHost) << ':'
                  << boundMetrics << "/metrics" << std::endl;
    }
    log.Write(srv::LogLevel::Info, "start",
              {{"version", ORDELIN_VERSION},
               {"listen", ShownHost(options.host) + ":" + std::to_string(port)},
               {"tls", tls ? "on" : "off"},
               {"threads", std::to_string(options.threads)}});
    // Both threads start after the listeners are bound, so a failed Listen returns without having
    // to stop them.
    SignalStopper stopper(server);
    Purger purger(auth, log);
    server.Run();
    log.Write(srv::LogLevel::Info, "stop", {});
    return 0;
}

// Creates the database (a SQLite file of mode 0600) and records the master key; a failure
// leaves no file behind.
int Init(const Common& common) {
    namespace srv = ordelin::server;
    // The key is loaded before anything is created, so a missing or unreadable key file leaves
    // nothing to undo.
    const srv::MasterKey key = srv::MasterKey::Load(common.masterKeyPath);
    const std::string path = srv::SqlitePath(common.database);
    // Remembers whether this run made the file. It stays false for PostgreSQL, which has no path,
    // and for a SQLite file that was there before.
    const bool created = !path.empty() && srv::CreateSqliteFile(path);
    try {
        auto db = srv::OpenDatabase(common.database, 1);
        Authenticator::Initialise(*db, key);
    } catch (...) {
        // Only a file made by this run is removed; an existing database survives a failed init. db
        // belongs to the try block, so it has been destroyed before its files go.
        if (created) srv::RemoveSqliteFiles(path);
        throw;
    }
    // An existing SQLite file gets the second wording. PostgreSQL has no file to tell by, so it
    // always gets the first.
    std::cout << "ordelin-server: "
              << (created || path.empty() ? "the database is initialised"
                                          : "the database was initialised already")
              << '\n';
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    namespace srv = ordelin::server;
    // Everything the server creates (database files, keys) is for its own account only.
    umask(077);
    cmdline::Program program{
        "ordelin-server: the login service for the token control, and its administration"};
    program.RequireSubcommand();
    program.Fallthrough();
    program.VersionFlag("--version", std::string("ordelin-server ") + ORDELIN_VERSION);
    Common common;
    program
        .Add("--db", common.database,
             "sqlite:PATH (default sqlite:ordelin-server.db) or postgresql:CONNINFO")
        .Env("ORDELIN_DB");
    program
        .Add("--master-key", common.masterKeyPath,
             "file of 64 hex digits, mode 0600 (ordelin-server new-master-key FILE)")
        .Env("ORDELIN_MASTER_KEY");
    program
        .Add("--challenge-seconds", common.settings.challengeSeconds,
             "how long a challenge lives (120)")
        .Range(1, 3600)
        .Env("ORDELIN_CHALLENGE_SECONDS");
    program
        .Add("--lock-after", common.settings.lockAfter,
             "lock a user after N wrong answers in a row (0, the default: never)")
        .Range(0, 1000000)
        .Env("ORDELIN_LOCK_AFTER");
    // The earlier name of --lock-after, kept for existing command lines.
    program.Add("--max-failures", common.settings.lockAfter).Range(0, 1000000).Hidden();

    // Subcommands are declared with the variables they fill in. Nothing acts on them until Parse
    // has succeeded, so the order of these declarations carries no meaning for the commands.
    std::string newKeyPath;
    cmdline::Command newKey =
        program.Subcommand("new-master-key", "write a fresh master key file (0600)");
    newKey.Add("file", newKeyPath).Required();
    cmdline::Command init = program.Subcommand("init", "create the database (files of mode 0600)");

    ServeOptions serve;
    cmdline::Command serveCommand = program.Subcommand("serve", "run the HTTP service");
    serveCommand.Add("--listen", serve.host, "address (default 127.0.0.1)").Env("ORDELIN_LISTEN");
    serveCommand.Add("--port", serve.port, "port (default 8443; 0 picks a free one)")
        .Range(0, 65535)
        .Env("ORDELIN_PORT");
    serveCommand.Add("--cert", serve.certFile, "TLS certificate chain (PEM)").Env("ORDELIN_CERT");
    serveCommand.Add("--key", serve.keyFile, "TLS private key (PEM)").Env("ORDELIN_KEY");
    serveCommand.Add("--examples", serve.service.examplesDir, "folder served at /")
        .Env("ORDELIN_EXAMPLES");
    serveCommand
        .Add("--trust-proxy", serve.trustProxy,
             "proxy addresses or CIDR ranges whose X-Forwarded-For names the client")
        .Delimiter(',')
        .Env("ORDELIN_TRUST_PROXY");
    // Given to serve but stored in the common settings, because the Authenticator takes its
    // origins from there when main builds it.
    serveCommand
        .Add("--origin", common.settings.origins,
             "an origin site-bound answers may be bound to (repeatable)")
        .Delimiter(',')
        .Env("ORDELIN_ORIGIN");
    serveCommand
        .Flag("--require-site-answer", serve.service.requireSiteAnswer, "refuse unbound answers")
        .Env("ORDELIN_REQUIRE_SITE_ANSWER");
    serveCommand.Add("--log-format", serve.logFormat, "text (default) or json")
        .OneOf({"text", "json"})
        .Env("ORDELIN_LOG_FORMAT");
    serveCommand
        .Add("--metrics-listen", serve.metricsListen,
             "HOST:PORT of a Prometheus /metrics listener (off by default)")
        .Env("ORDELIN_METRICS_LISTEN");
    serveCommand
        .Add("--rate", serve.service.requestsPerSecond,
             "requests per second per client address (default 20)")
        .Positive()
        .Env("ORDELIN_RATE");
    // The lower bound is needed: a bucket never holds more than the burst and a request costs one
    // whole token, so a burst of 0.5 would refuse every request.
    serveCommand
        .Add("--burst", serve.service.burst, "requests a client may make at once (default 60)")
        .Range(1.0, 1e9)
        .Env("ORDELIN_BURST");
    serveCommand.Add("--max-body", serve.maxBody, "largest request body in bytes (default 8192)")
        .Range(64, 1 << 20)
        .Env("ORDELIN_MAX_BODY");
    serveCommand
        .Add("--max-connections", serve.maxConnections, "open connections in all (default 10000)")
        .Range(1, 1000000)
        .Env("ORDELIN_MAX_CONNECTIONS");
    serveCommand
        .Add("--max-connections-per-client", serve.maxConnectionsPerClient,
             "open connections per client address (default 64)")
        .Range(1, 1000000)
        .Env("ORDELIN_MAX_CONNECTIONS_PER_CLIENT");
    serveCommand
        .Add("--threads", serve.threads,
             "threads (default: half the processors on SQLite, one each on PostgreSQL)")
        .Range(1, 256)
        .Env("ORDELIN_THREADS");

    // Shared by the four commands that take a user name; the branches below act on whichever was
    // parsed.
    std::string user;
    std::int64_t codeSeconds = 900;
    cmdline::Command createCode =
        program.Subcommand("create-code", "print a one-time enrolment code for a user");
    createCode.Add("user", user).Required();
    // The upper bound is 30 days, 2592000 seconds.
    createCode.Add("--seconds", codeSeconds, "how long the code lives (default 900)")
        .Range(1, 30 * 86400);
    cmdline::Command list = program.Subcommand("list", "list the enrolled users");
    cmdline::Command lock = program.Subcommand("lock", "lock a user");
    lock.Add("user", user).Required();
    cmdline::Command unlock =
        program.Subcommand("unlock", "unlock a user and clear the failure count");
    unlock.Add("user", user).Required();
    cmdline::Command remove = program.Subcommand("remove", "remove a user's token and sessions");
    remove.Add("user", user).Required();

    const cmdline::ParseResult parsed = program.Parse(argc, argv);
    // Any outcome but Run ends here, before a key file or database is touched.
    if (parsed.outcome != cmdline::ParseResult::Outcome::Run) return cmdline::Program::Exit(parsed);

    // Text lines on stderr, so the stdout of create-code and list holds nothing but their result.
    // Serve makes its own log in the chosen format.
    srv::Log audit;
    try {
        // Stands before the check for a master key, since this command is the one that makes the
        // file.
        if (newKey.Parsed()) {
            srv::MasterKey::Create(newKeyPath);
            return 0;
        }
        if (common.masterKeyPath.empty()) {
            return Usage("no master key file (--master-key or ORDELIN_MASTER_KEY)");
        }
        // Handled before the general opening below, because Init creates the database itself and
        // has to clean up when that fails.
        if (init.Parsed()) return Init(common);
        if (serveCommand.Parsed()) {
            const sigset_t signals = StopSignals();
            // A new thread inherits the mask of the thread that starts it, so this must come
            // before OpenDatabase and the server, which may start threads. The other commands
            // leave the signals unblocked, so Ctrl-C ends them as usual.
            pthread_sigmask(SIG_BLOCK, &signals, nullptr);
            // A log reader that went away (journald restarted) must not end the service.
            signal(SIGPIPE, SIG_IGN);
            RaiseDescriptorLimit();
            // The range of --threads starts at 1, so 0 means it was not given. It has to be
            // settled here, because the database is opened for the same number of threads that the
            // server will use.
            if (serve.threads == 0) serve.threads = DefaultThreads(common.database);
        }
        srv::MasterKey masterKey = srv::MasterKey::Load(common.masterKeyPath);
        auto db = srv::OpenDatabase(
            common.database, serveCommand.Parsed() ? static_cast<std::size_t>(serve.threads) : 1);
        // auth is declared after db and so is destroyed before it.
        Authenticator auth(*db, std::move(masterKey), common.settings);
        if (serveCommand.Parsed()) return Serve(auth, serve);
        if (createCode.Parsed()) {
            const auto name = srv::NormalUserName(user);
            if (!name) return Usage("not a valid user name");
            // The code is printed here and nowhere else; the audit line names the user and the
            // lifetime but leaves the code out.
            std::cout << auth.CreateEnrolmentCode(*name, codeSeconds) << '\n';
            audit.Write(
                srv::LogLevel::Notice, "code",
                {{"result", "created"}, {"user", *name}, {"seconds", std::to_string(codeSeconds)}});
            return 0;
        }
        if (list.Parsed()) {
            for (const auto& record : auth.ListUsers()) {
                // Five tab-separated columns: user, serial, creation time, failure count and
                // state. Reordering them breaks whatever splits this output on tabs.
                std::cout << record.user << '\t' << record.serial << '\t'
                          << IsoTime(record.createdAt) << '\t' << record.failedCount << '\t'
                          << (record.locked ? "locked" : "active") << '\n';
            }
            return 0;
        }
        if (lock.Parsed() || unlock.Parsed() || remove.Parsed()) {
            // The name goes in as typed, and a false result is reported as an unknown user with
            // exit status 1.
            const bool done = lock.Parsed()     ? auth.Lock(user)
                              : unlock.Parsed() ? auth.Unlock(user)
                                                : auth.Remove(user);
            if (!done) {
                std::cerr << "ordelin-server: no such user: " << user << '\n';
                return 1;
            }
            const char* event = lock.Parsed() ? "lock" : unlock.Parsed() ? "unlock" : "remove";
            // Logs the normalised name. The dereference relies on a command that succeeded having
            // been given a valid name.
            audit.Write(srv::LogLevel::Notice, event, {{"user", *srv::NormalUserName(user)}});
            return 0;
        }
    } catch (const std::exception& e) {
        // Failures thrown by any command, Serve and Init included, end here with status 1.
        std::cerr << "ordelin-server: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
