// The SQLite backend's transactions, which all run on the thread that owns its connection:
// a failure reaches its caller and leaves the connection usable, and callers that wait long
// (another connection holds the write lock) are each answered once it is free.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "server/database.h"
#include "server_test_support.h"

namespace {

using ordelin::server::Access;
using ordelin::server::Database;
using ordelin::server::Statements;

class SqliteDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        ordelin::server::CreateSqliteFile(m_path);
        m_db = ordelin::server::OpenSqlite(m_path);
        m_db->CreateSchema({"CREATE TABLE t (n INTEGER PRIMARY KEY)"});
    }

    std::size_t Rows() { return m_db->Run("SELECT n FROM t").size(); }

    server_test::TempDir m_dir;
    const std::string m_path = m_dir.File("test.db");
    std::unique_ptr<Database> m_db;
};

TEST_F(SqliteDatabaseTest, AFailedTransactionIsRolledBackAndItsErrorReachesTheCaller) {
    // Thrown by the work itself, and by a statement the database refuses.
    EXPECT_THROW(m_db->Transact(Access::Write,
                                [](Statements& s) {
                                    s.Run("INSERT INTO t (n) VALUES (1)");
                                    throw std::logic_error("the caller's own");
                                }),
                 std::logic_error);
    EXPECT_THROW(m_db->Transact(Access::Write,
                                [](Statements& s) {
                                    s.Run("INSERT INTO t (n) VALUES (2)");
                                    s.Run("INSERT INTO t (n) VALUES (2)");
                                }),
                 ordelin::server::DatabaseError);
    EXPECT_EQ(Rows(), 0u);
    // The connection is out of both transactions.
    m_db->Run("INSERT INTO t (n) VALUES (3)");
    EXPECT_EQ(Rows(), 1u);
}

// Longer than a caller polls for its transaction's end, so that the callers go to sleep and
// must be woken.
TEST_F(SqliteDatabaseTest, CallersWaitingOnAnotherConnectionsLockAreEachAnswered) {
    auto other = ordelin::server::OpenSqlite(m_path);
    constexpr int CALLERS = 6;
    std::atomic<bool> holding{false};
    std::atomic<bool> release{false};
    std::thread holder([&] {
        other->Transact(Access::Write, [&](Statements& s) {
            s.Run("INSERT INTO t (n) VALUES (0)");
            holding = true;
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    });
    while (!holding) std::this_thread::yield();
    std::atomic<int> done{0};
    std::vector<std::thread> callers;
    for (int i = 1; i <= CALLERS; ++i) {
        callers.emplace_back([&, i] {
            m_db->Run("INSERT INTO t (n) VALUES ($1)", {std::int64_t{i}});
            ++done;
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(done.load(), 0);
    release = true;
    holder.join();
    for (auto& t : callers) t.join();
    EXPECT_EQ(done.load(), CALLERS);
    EXPECT_EQ(Rows(), static_cast<std::size_t>(CALLERS + 1));
}

}  // namespace
