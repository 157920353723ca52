// A small pool of database connections shared by the backends: at most a fixed number open,
// callers waiting for one when all are lent, a failed open giving its place back.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace ordelin::server {

template <typename Connection>
class ConnectionPool {
public:
    using Opener = std::function<Connection()>;
    // Runs on an idle connection before it is lent again, outside the pool's lock.
    using Refresher = std::function<void(Connection&)>;

    // Opens the first connection now, so that a bad address is a startup error.
    ConnectionPool(std::size_t size, Opener open, Refresher refresh = {})
        : m_size(size), m_open(std::move(open)), m_refresh(std::move(refresh)) {
        m_idle.push_back(m_open());
        m_opened = 1;
    }

    // One connection taken from the pool for as long as the lease lives.
    class Lease {
    public:
        explicit Lease(ConnectionPool& pool) : m_pool(pool), m_connection(pool.Acquire()) {}
        ~Lease() { m_pool.Release(std::move(m_connection)); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        auto Get() const { return m_connection.get(); }

    private:
        ConnectionPool& m_pool;
        Connection m_connection;
    };

private:
    Connection Acquire() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_available.wait(lock, [this] { return !m_idle.empty() || m_opened < m_size; });
        if (!m_idle.empty()) {
            Connection connection = std::move(m_idle.back());
            m_idle.pop_back();
            lock.unlock();
            if (m_refresh) m_refresh(connection);
            return connection;
        }
        ++m_opened;
        lock.unlock();
        try {
            return m_open();
        } catch (...) {
            lock.lock();
            --m_opened;
            m_available.notify_one();
            throw;
        }
    }

    void Release(Connection connection) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_idle.push_back(std::move(connection));
        m_available.notify_one();
    }

    const std::size_t m_size;
    const Opener m_open;
    const Refresher m_refresh;
    std::mutex m_mutex;
    std::condition_variable m_available;
    std::vector<Connection> m_idle;
    std::size_t m_opened = 0;
};

}  // namespace ordelin::server
