// The store folder as ssh treats its own: refused when others may write it
// or its files, reached without following links or blocking on odd files,
// and kept in its owner's hands when root works in it.
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"

namespace softtoken_test {
namespace {

class StoreSafetyTest : public StoreTest {
protected:
    ProcessResult Vzkey(std::vector<std::string> args) {
        args.insert(args.begin(), {"--store", m_storeDir});
        args.insert(args.begin(), SOFTTOKEN_VZKEY);
        return RunProcess(args);
    }
    std::string Trace() const { return ReadFile(m_dir.path() + "/trace.log"); }
    void StartTrace() const { setenv("VZ_TRACE", (m_dir.path() + "/trace.log").c_str(), 1); }

    // Connect and a change, as a caller would try them.
    int32_t ConnectAndWrite(int slot) {
        KeyHandle h = 0;
        const int32_t rc = lib().VZConnectDev(slot, &h);
        if (rc != 0) return rc;
        const int32_t created = lib().VZCreateFile(h, 23, 0, 0, 0, 4);
        lib().VZDisconnectDev(h);
        return created;
    }
};

TEST_F(StoreSafetyTest, FolderOrFilesOthersMayWriteAreRefusedWithTheReason) {
    struct Case {
        const char* what;
        std::string path;
        mode_t mode;
    };
    MakeToken(0);
    const std::vector<Case> cases = {
        {"folder 0777", m_storeDir, 0777},
        {"folder 0770", m_storeDir, 0770},
        {"image 0666", store().ImagePath(0), 0666},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        struct stat before;
        ASSERT_EQ(stat(c.path.c_str(), &before), 0);
        ASSERT_EQ(chmod(c.path.c_str(), c.mode), 0);
        StartTrace();
        KeyHandle h = 0;
        EXPECT_NE(lib().VZConnectDev(0, &h), 0) << "the library refuses the store";
        EXPECT_NE(Trace().find("writable by group or others"), std::string::npos) << Trace();
        unsetenv("VZ_TRACE");

        const ProcessResult r = Vzkey({"write", "0", "23", "AA"});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find(c.path + ": writable by group or others"), std::string::npos) << r.err;
        const ProcessResult list = Vzkey({"list"});
        EXPECT_EQ(list.exitCode, 1);
        EXPECT_EQ(list.out.find("corrupt"), std::string::npos) << "not a corrupt image:\n"
                                                               << list.out;
        ASSERT_EQ(chmod(c.path.c_str(), before.st_mode & 07777), 0);
        EXPECT_EQ(ConnectAndWrite(0), 0) << "fine again once the mode is";
        ASSERT_EQ(Vzkey({"delete", "0", "23"}).exitCode, 0);
    }
}

TEST_F(StoreSafetyTest, LinksAreNeverFollowed) {
    MakeToken(0);
    const std::string victim = m_dir.path() + "/victim";
    std::ofstream(victim) << "precious";

    // A link where the temporary image used to be written.
    ASSERT_EQ(symlink(victim.c_str(), (store().ImagePath(0) + ".tmp").c_str()), 0);
    EXPECT_EQ(ConnectAndWrite(0), 0);
    EXPECT_EQ(ReadFile(victim), "precious") << "the write went through the link";
    std::error_code ignored;
    fs::remove(store().ImagePath(0) + ".tmp", ignored);
    for (const auto& entry : fs::directory_iterator(m_storeDir))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos)
            << "leftover " << entry.path();

    // An image that is a link to a valid image is no token.
    fs::rename(store().ImagePath(0), m_dir.path() + "/real.img");
    ASSERT_EQ(symlink((m_dir.path() + "/real.img").c_str(), store().ImagePath(0).c_str()), 0);
    StartTrace();
    KeyHandle h = 0;
    EXPECT_NE(lib().VZConnectDev(0, &h), 0);
    EXPECT_NE(Trace().find("is a symbolic link"), std::string::npos) << Trace();
    const ProcessResult r = Vzkey({"read", "0", "23"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("is a symbolic link"), std::string::npos) << r.err;
}

TEST_F(StoreSafetyTest, AFifoInASlotNeitherHangsNorCounts) {
    MakeToken(0);
    ASSERT_EQ(mkfifo(store().ImagePath(3).c_str(), 0600), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(10);  // a blocking open ends the child with SIGALRM
        int found = 0;
        for (int slot = 0; slot < SLOT_COUNT; ++slot) {
            KeyHandle h = 0;
            if (lib().VZConnectDev(slot, &h) == 0) {
                ++found;
                lib().VZDisconnectDev(h);
            }
        }
        _exit(found);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the scan hung on the FIFO";
    EXPECT_EQ(WEXITSTATUS(status), 1) << "the scan still finds slot 0";
    const ProcessResult list = Vzkey({"list"});
    EXPECT_NE(
        list.out.find("slot 3: cannot be read: " + store().ImagePath(3) + ": not a regular file"),
        std::string::npos)
        << list.out;
}

TEST_F(StoreSafetyTest, AReplacedLockFileSplitsNoHold) {
    MakeToken(0);
    const KeyHandle holder = Connect(0);
    ASSERT_EQ(lib().VZCreateFile(holder, 30, 0, 0, 0, 1), 0);
    // Someone removes the lock file and locks a new one in its place.
    const std::string lockPath = m_storeDir + "/token-0.lock";
    ASSERT_EQ(unlink(lockPath.c_str()), 0);
    const int fd = open(lockPath.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    close(fd);  // and lets it go again
    // The holder notices that its lock is no longer the slot's and stops changing.
    EXPECT_NE(lib().VZCreateFile(holder, 31, 0, 0, 0, 1), 0);
    EXPECT_EQ(ReadImage(0).files.count(31), 0u);
    lib().VZDisconnectDev(holder);
    EXPECT_EQ(ConnectAndWrite(0), 0) << "the next connection works normally";
}

TEST_F(StoreSafetyTest, RootWorkingInAUsersStoreLeavesTheFilesToTheUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    MakeToken(0);
    constexpr uid_t USER = 65534;
    constexpr gid_t GROUP = 65534;
    for (const auto& entry : fs::directory_iterator(m_storeDir))
        ASSERT_EQ(lchown(entry.path().c_str(), USER, GROUP), 0);
    ASSERT_EQ(chown(m_storeDir.c_str(), USER, GROUP), 0);

    ASSERT_EQ(Vzkey({"write", "0", "23", "AABB"}).exitCode, 0);
    EXPECT_EQ(ConnectAndWrite(0), VZ_E_FILE_EXISTS) << "root's library call reached the token";
    ASSERT_EQ(Vzkey({"init", "1", "--serial", "R", "--pin", "1"}).exitCode, 0);
    for (const auto& entry : fs::directory_iterator(m_storeDir)) {
        struct stat st;
        ASSERT_EQ(lstat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, USER) << entry.path();
        EXPECT_EQ(st.st_mode & 077, 0u) << entry.path();
    }
}

TEST_F(StoreSafetyTest, TheSystemsReasonReachesVzkeyAndTheTrace) {
    if (geteuid() == 0) GTEST_SKIP() << "root reads and writes regardless of modes";
    MakeToken(0);
    ASSERT_EQ(chmod(store().ImagePath(0).c_str(), 0000), 0);
    StartTrace();
    KeyHandle h = 0;
    EXPECT_NE(lib().VZConnectDev(0, &h), 0);
    EXPECT_NE(Trace().find("Permission denied"), std::string::npos) << Trace();
    const ProcessResult list = Vzkey({"list"});
    EXPECT_NE(
        list.out.find("slot 0: cannot be read: " + store().ImagePath(0) + ": Permission denied"),
        std::string::npos)
        << list.out;
    EXPECT_NE(list.out.find("slot 1: empty"), std::string::npos) << list.out;
    chmod(store().ImagePath(0).c_str(), 0600);

    // A store folder nobody may write: the change fails with the system's words.
    ASSERT_EQ(chmod(m_storeDir.c_str(), 0500), 0);
    const ProcessResult write = Vzkey({"write", "0", "23", "AA"});
    EXPECT_EQ(write.exitCode, 1);
    EXPECT_NE(write.err.find("Permission denied"), std::string::npos) << write.err;
    chmod(m_storeDir.c_str(), 0700);
}

}  // namespace
}  // namespace softtoken_test
