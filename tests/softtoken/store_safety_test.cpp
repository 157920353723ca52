// The store folder as ssh treats its own: refused when others may write it
// or its files, reached without following links or blocking on odd files,
// and kept in its owner's hands when root works in it.
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "test_support.h"

namespace softtoken_test {
namespace {

class StoreSafetyTest : public StoreTest {
protected:
    std::string Trace() const { return ReadFile(m_dir.Path() + "/trace.log"); }
    void StartTrace() const { setenv("VZ_TRACE", (m_dir.Path() + "/trace.log").c_str(), 1); }

    // Connect and a change, as a caller would try them.
    int32_t ConnectAndWrite(int slot) {
        KeyHandle h = 0;
        const int32_t rc = Lib().VZConnectDev(slot, &h);
        if (rc != 0) return rc;
        const int32_t created = Lib().VZCreateFile(h, 23, 0, 0, 0, 4);
        Lib().VZDisconnectDev(h);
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
        {"image 0666", OpenStore().ImagePath(0), 0666},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        struct stat before;
        ASSERT_EQ(stat(c.path.c_str(), &before), 0);
        ASSERT_EQ(chmod(c.path.c_str(), c.mode), 0);
        StartTrace();
        KeyHandle h = 0;
        EXPECT_NE(Lib().VZConnectDev(0, &h), 0) << "the library refuses the store";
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
    const std::string victim = m_dir.Path() + "/victim";
    std::ofstream(victim) << "precious";

    // A link where the temporary image used to be written.
    ASSERT_EQ(symlink(victim.c_str(), (OpenStore().ImagePath(0) + ".tmp").c_str()), 0);
    EXPECT_EQ(ConnectAndWrite(0), 0);
    EXPECT_EQ(ReadFile(victim), "precious") << "the write went through the link";
    std::error_code ignored;
    fs::remove(OpenStore().ImagePath(0) + ".tmp", ignored);
    for (const auto& entry : fs::directory_iterator(m_storeDir))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos)
            << "leftover " << entry.path();

    // An image that is a link to a valid image is no token.
    fs::rename(OpenStore().ImagePath(0), m_dir.Path() + "/real.img");
    ASSERT_EQ(symlink((m_dir.Path() + "/real.img").c_str(), OpenStore().ImagePath(0).c_str()), 0);
    StartTrace();
    KeyHandle h = 0;
    EXPECT_NE(Lib().VZConnectDev(0, &h), 0);
    EXPECT_NE(Trace().find("is a symbolic link"), std::string::npos) << Trace();
    const ProcessResult r = Vzkey({"read", "0", "23"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("is a symbolic link"), std::string::npos) << r.err;
}

TEST_F(StoreSafetyTest, AFifoInASlotNeitherHangsNorCounts) {
    MakeToken(0);
    ASSERT_EQ(mkfifo(OpenStore().ImagePath(3).c_str(), 0600), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(10);  // a blocking open ends the child with SIGALRM
        int found = 0;
        for (int slot = 0; slot < SLOT_COUNT; ++slot) {
            KeyHandle h = 0;
            if (Lib().VZConnectDev(slot, &h) == 0) {
                ++found;
                Lib().VZDisconnectDev(h);
            }
        }
        _exit(found);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the scan hung on the FIFO";
    EXPECT_EQ(WEXITSTATUS(status), 1) << "the scan still finds slot 0";
    const ProcessResult list = Vzkey({"list"});
    EXPECT_NE(list.out.find("slot 3: cannot be read: " + OpenStore().ImagePath(3) +
                            ": not a regular file"),
              std::string::npos)
        << list.out;
}

TEST_F(StoreSafetyTest, AReplacedLockFileSplitsNoHold) {
    MakeToken(0);
    const KeyHandle holder = Connect(0);
    ASSERT_EQ(Lib().VZCreateFile(holder, 30, 0, 0, 0, 1), 0);
    // Someone removes the lock file and locks a new one in its place.
    const std::string lockPath = m_storeDir + "/token-0.lock";
    ASSERT_EQ(unlink(lockPath.c_str()), 0);
    const int fd = open(lockPath.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    close(fd);  // and lets it go again
    // The holder notices that its lock is no longer the slot's and stops changing.
    EXPECT_NE(Lib().VZCreateFile(holder, 31, 0, 0, 0, 1), 0);
    EXPECT_EQ(ReadImage(0).files.count(31), 0u);
    Lib().VZDisconnectDev(holder);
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
    ASSERT_EQ(chmod(OpenStore().ImagePath(0).c_str(), 0000), 0);
    StartTrace();
    KeyHandle h = 0;
    EXPECT_NE(Lib().VZConnectDev(0, &h), 0);
    EXPECT_NE(Trace().find("Permission denied"), std::string::npos) << Trace();
    const ProcessResult list = Vzkey({"list"});
    EXPECT_NE(list.out.find("slot 0: cannot be read: " + OpenStore().ImagePath(0) +
                            ": Permission denied"),
              std::string::npos)
        << list.out;
    EXPECT_NE(list.out.find("slot 1: empty"), std::string::npos) << list.out;
    chmod(OpenStore().ImagePath(0).c_str(), 0600);

    // A store folder nobody may write: the change fails with the system's words.
    ASSERT_EQ(chmod(m_storeDir.c_str(), 0500), 0);
    const ProcessResult write = Vzkey({"write", "0", "23", "AA"});
    EXPECT_EQ(write.exitCode, 1);
    EXPECT_NE(write.err.find("Permission denied"), std::string::npos) << write.err;
    chmod(m_storeDir.c_str(), 0700);
}

// The exit status of body run in a child process as uid 65534 (root only).
int AsNobody(const std::function<int()>& body) {
    const pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(120);
        _exit(body());
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST_F(StoreSafetyTest, AReplacedLockFileIsLockedAgain) {
    MakeToken(0);
    const std::string lockPath = m_storeDir + "/token-0.lock";
    const std::string otherPath = m_storeDir + "/other.lock";
    const int first = open(lockPath.c_str(), O_RDWR);
    ASSERT_GE(first, 0);
    ASSERT_EQ(flock(first, LOCK_EX), 0);
    const int second = open(otherPath.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(second, 0);
    ASSERT_EQ(flock(second, LOCK_EX), 0);
    // While the hold waits on the first file, someone puts a second, locked
    // one in its place and lets the first go.
    bool swapped = false;
    const platform::Pause pause = [&](std::chrono::milliseconds time) {
        if (!swapped) {
            ASSERT_EQ(rename(otherPath.c_str(), lockPath.c_str()), 0);
            close(first);
            swapped = true;
        }
        std::this_thread::sleep_for(time);
    };
    HoldOptions options;
    options.wait = std::chrono::milliseconds(300);
    std::unique_ptr<SlotHold> hold;
    EXPECT_EQ(OpenStore().Hold(0, options, pause, &hold), StoreStatus::Busy)
        << "a lock on a file the name no longer names was taken as the slot's";
    EXPECT_TRUE(swapped);
    close(second);
    ASSERT_EQ(OpenStore().Hold(0, options, pause, &hold), StoreStatus::Ok);
    const int probe = open(lockPath.c_str(), O_RDWR);
    EXPECT_NE(flock(probe, LOCK_EX | LOCK_NB), 0) << "the hold is on the file the name names";
    close(probe);
}

TEST_F(StoreSafetyTest, LocksAndCopiesAreForTheOwnerAlone) {
    MakeToken(0);
    const KeyHandle h = Connect(0);
    ASSERT_EQ(Lib().VZCreateFile(h, 30, 0, 0, 0, 1), 0);
    const std::string lockPath = m_storeDir + "/token-0.lock";
    const std::string undoPath = m_storeDir + "/token-0.undo";
    struct stat st;
    ASSERT_EQ(stat(lockPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(undoPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A copy someone opened up to others is made private when it is read.
    ASSERT_EQ(chmod(undoPath.c_str(), 0644), 0);
    EXPECT_EQ(OpenStore().Read(0).state, SlotState::Valid);
    ASSERT_EQ(stat(undoPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    Lib().VZDisconnectDev(h);
}

TEST_F(StoreSafetyTest, AnotherUserCannotKeepTheOwnerOutThroughTheLockFile) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    MakeToken(0);
    // A store others may enter, with a lock file others may read: flock needs
    // only read access.
    ASSERT_EQ(chmod(m_dir.Path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(m_storeDir.c_str(), 0755), 0);
    const std::string lockPath = m_storeDir + "/token-0.lock";
    ASSERT_EQ(chmod(lockPath.c_str(), 0644), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        close(ready[0]);
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(120);
        const int fd = open(lockPath.c_str(), O_RDONLY);
        const char answer = fd >= 0 && flock(fd, LOCK_SH) == 0 ? 'y' : 'n';
        if (write(ready[1], &answer, 1) != 1) _exit(121);
        sleep(12);
        _exit(0);
    }
    close(ready[1]);
    char answer = 0;
    ASSERT_EQ(read(ready[0], &answer, 1), 1);
    close(ready[0]);
    ASSERT_EQ(answer, 'y') << "the other user could not take the lock at all";

    const auto start = std::chrono::steady_clock::now();
    const KeyHandle h = Connect(0);
    EXPECT_EQ(Lib().VZVerifyUserPin(h, "1234"), 0);
    EXPECT_EQ(Lib().VZCreateFile(h, 23, 0, 0, 0, 4), 0);
    Lib().VZDisconnectDev(h);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    struct stat st;
    ASSERT_EQ(stat(lockPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "a new owner-only lock file";
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
}

TEST_F(StoreSafetyTest, FoldersAboveTheStoreMustBeSafeToo) {
    struct Case {
        const char* what;
        std::string folder;
        mode_t mode;
        uid_t owner;         // -1: as made
        const char* reason;  // null: accepted
    };
    const std::string upper = m_dir.Path() + "/upper";
    const std::string lower = upper + "/lower";
    m_storeDir = lower + "/store";
    setenv("VZ_STORE", m_storeDir.c_str(), 1);
    MakeToken(0);
    const Case cases[] = {
        {"parent writable by all", lower, 0777, uid_t(-1), "not sticky (mode 0777)"},
        {"parent writable by its group", lower, 0775, uid_t(-1), "not sticky (mode 0775)"},
        {"two levels up writable by all", upper, 0777, uid_t(-1), "not sticky (mode 0777)"},
        {"parent writable by all but sticky", lower, 01777, uid_t(-1), nullptr},
        {"parent of another account", lower, 0755, 12345, "belongs to uid 12345"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.owner != uid_t(-1) && geteuid() != 0) {
            std::printf("skipped %s: needs root to give a folder away\n", c.what);
            continue;
        }
        ASSERT_EQ(chmod(c.folder.c_str(), c.mode), 0);
        if (c.owner != uid_t(-1)) {
            ASSERT_EQ(chown(c.folder.c_str(), c.owner, c.owner), 0);
        }
        StartTrace();
        KeyHandle h = 0;
        const int32_t rc = Lib().VZConnectDev(0, &h);
        unsetenv("VZ_TRACE");
        if (c.reason == nullptr) {
            EXPECT_EQ(rc, 0) << Trace();
            Lib().VZDisconnectDev(h);
        } else {
            EXPECT_EQ(rc, VZ_E_STORE);
            EXPECT_NE(Trace().find(c.folder + ": a folder above the store"), std::string::npos)
                << Trace();
            EXPECT_NE(Trace().find(c.reason), std::string::npos) << Trace();
            const ProcessResult list = Vzkey({"list"});
            EXPECT_EQ(list.exitCode, 1);
            EXPECT_NE(list.out.find(c.reason), std::string::npos) << list.out;
        }
        ASSERT_EQ(chmod(c.folder.c_str(), 0700), 0);
        if (c.owner != uid_t(-1)) {
            ASSERT_EQ(chown(c.folder.c_str(), geteuid(), getegid()), 0);
        }
        std::error_code ignored;
        fs::remove(m_dir.Path() + "/trace.log", ignored);
        KeyHandle again = 0;
        EXPECT_EQ(Lib().VZConnectDev(0, &again), 0) << "fine again once the folder is";
        Lib().VZDisconnectDev(again);
    }
}

TEST_F(StoreSafetyTest, AnUnprivilegedCallerRefusesAnotherAccountsStoreOrImage) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make files of two accounts";
    struct Case {
        const char* what;
        uid_t folderOwner;
        uid_t imageOwner;
        mode_t imageMode;
        const char* reason;
    };
    const Case cases[] = {
        {"a store folder of another account", 0, 0, 0644, "belongs to uid 0, not to you"},
        {"an image of another account", 65534, 0, 0644, "belongs to uid 0, not to the folder's"},
        {"an image the group may write", 65534, 65534, 0620, "writable by group or others"},
        {"its own store", 65534, 65534, 0600, nullptr},
    };
    // Somewhere uid 65534 can reach, and a trace it can write.
    ASSERT_EQ(chmod(m_dir.Path().c_str(), 0755), 0);
    const std::string traces = m_dir.Path() + "/traces";
    ASSERT_EQ(mkdir(traces.c_str(), 0700), 0);
    ASSERT_EQ(chown(traces.c_str(), 65534, 65534), 0);
    const std::string trace = traces + "/trace.log";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OpenStore().Remove(0);
        MakeToken(0);
        ASSERT_EQ(chmod(m_storeDir.c_str(), 0755), 0);
        for (const auto& entry : fs::directory_iterator(m_storeDir))
            ASSERT_EQ(chown(entry.path().c_str(), c.folderOwner, c.folderOwner), 0);
        ASSERT_EQ(chown(m_storeDir.c_str(), c.folderOwner, c.folderOwner), 0);
        ASSERT_EQ(chown(OpenStore().ImagePath(0).c_str(), c.imageOwner, c.imageOwner), 0);
        ASSERT_EQ(chmod(OpenStore().ImagePath(0).c_str(), c.imageMode), 0);
        if (c.folderOwner != 0) {
            ASSERT_EQ(chmod(m_storeDir.c_str(), 0700), 0);
        }
        unlink(trace.c_str());
        const int rc = AsNobody([&] {
            setenv("VZ_TRACE", trace.c_str(), 1);
            KeyHandle h = 0;
            return static_cast<int>(Lib().VZConnectDev(0, &h));
        });
        if (c.reason == nullptr) {
            EXPECT_EQ(rc, 0) << ReadFile(trace);
        } else {
            EXPECT_EQ(rc, VZ_E_STORE) << ReadFile(trace);
            EXPECT_NE(ReadFile(trace).find(c.reason), std::string::npos) << ReadFile(trace);
        }
        ASSERT_EQ(chown(m_storeDir.c_str(), 0, 0), 0);
        ASSERT_EQ(chmod(m_storeDir.c_str(), 0700), 0);
        for (const auto& entry : fs::directory_iterator(m_storeDir))
            ASSERT_EQ(chown(entry.path().c_str(), 0, 0), 0);
        ASSERT_EQ(chmod(OpenStore().ImagePath(0).c_str(), 0600), 0);
    }
}

}  // namespace
}  // namespace softtoken_test
