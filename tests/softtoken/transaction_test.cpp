// A connection's changes as one transaction: kept at disconnect, undone when
// a change failed or the holder died, never seen by others before they are
// kept, and never lost when the copy of the last kept state cannot be put
// back at once.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>

#include "test_support.h"

namespace softtoken_test {
namespace {

// Runs the library's calls and the vzkey program against one store and checks what is left when a
// connection ends in order, has a failed change, or dies. Enrolled fills slot 0 and disconnects,
// so its files become the last kept state; DeadEnrolment then deletes two of them in a child that
// never disconnects, which leaves the undo copy that several tests read, spoil or play back.
// Reaching the token through the library can itself put that copy back, so tests look at the undo
// file before they ask for the token's files. Environment variables steer the library, and forked
// children inherit whatever is set at that moment.
constexpr int32_t NAME_FILE = 20;
// The ids also stand as text further down: vzkey is given "20", and its output must name "file 20"
// and "file 21". A new value here needs those strings changed too.
constexpr int32_t KEY_FILE = 21;
constexpr int32_t DATA_FILE = 23;

// Runs body in a child process that ends without disconnecting, as a
// holder that is killed does.
void DieHolding(const std::function<void()>& body) {
    // The child leaves through _exit, which runs no exit handlers or static destructors, so
    // nothing done at a normal exit can close the connection in order.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        body();
        _exit(0);
    }
    int status = 0;
    // Waiting here means the holder is really gone, and what it held with it, before the caller
    // looks at the store.
    ASSERT_EQ(waitpid(child, &status, 0), child);
}

// The test process in a mount namespace of its own, so that it can mount a
// small tmpfs or a read-only view of its store. Needs root; why not, else.
bool PrivateMounts(std::string* why) {
    // The answer is remembered because unshare works on the whole process: a second test asking
    // finds the namespace already entered, or gets the same reason for skipping.
    static int entered = -1;
    static std::string reason;
    if (entered < 0) {
        entered = 0;
        // After unshare the mounts may still be shared with the parent namespace. Making
        // everything below / private keeps a test's later mounts from showing up in the rest of
        // the system.
        if (geteuid() != 0)
            reason = "needs root for a mount namespace of its own";
        else if (unshare(CLONE_NEWNS) != 0 ||
                 mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            reason = std::string("no private mount namespace: ") + std::strerror(errno);
        else
            entered = 1;
    }
    *why = reason;
    return entered == 1;
}

class TransactionTest : public StoreTest {
protected:
    // The trace lies beside the store, not in it, so it can still be written when a test makes the
    // store full or read-only.
    std::string TracePath() const { return m_dir.Path() + "/trace.log"; }
    // Built from m_storeDir at each call, so it follows a test that moves the store.
    std::string UndoPath() const { return m_storeDir + "/token-0.undo"; }

    // Token 0 enrolled as "alice" with a key, and a block of user data.
    void Enrolled(uint32_t dataSize = 16) {
        TokenSpec spec;
        spec.capacity = 64 * 1024;
        MakeToken(0, spec);
        const KeyHandle h = Connect(0);
        Write(h, NAME_FILE, "alice");
        Write(h, KEY_FILE, std::string(24, 'K'));
        Write(h, DATA_FILE, std::string(dataSize, 'D'));
        // The disconnect is what keeps the three files. Without it they would be pending changes,
        // and a later rollback would have no enrolment to return to.
        ASSERT_EQ(Lib().VZDisconnectDev(h), 0);
    }
    void Write(KeyHandle h, int32_t id, const std::string& bytes) {
        // The file is created at exactly the size of the bytes, then filled in one write. A failed
        // assertion leaves only this helper, not the test that called it.
        const auto size = static_cast<uint32_t>(bytes.size());
        ASSERT_EQ(Lib().VZCreateFile(h, id, 0, 0, 0, size), 0);
        ASSERT_EQ(Lib().VZWriteFile(h, id, reinterpret_cast<const uint8_t*>(bytes.data()), size),
                  0);
    }
    // The deletions an enrolment starts with, then the holder dies.
    void DeadEnrolment() {
        DieHolding([&] {
            KeyHandle h = 0;
            if (Lib().VZConnectDev(0, &h) != 0 || Lib().VZVerifyUserPin(h, "1234") != 0) _exit(1);
            // DATA_FILE is left alone on purpose: a slot with the block but without name and key
            // is the half-done state, and tests tell it from the kept one by that.
            Lib().VZDeleteFile(h, NAME_FILE);
            Lib().VZDeleteFile(h, KEY_FILE);
        });
    }
    // Uses a connection of its own, which may be the one that puts a dead holder's copy back.
    // False also stands for a failed connect or query, not just for an absent file.
    bool HasFile(int32_t id) {
        KeyHandle h = 0;
        if (Lib().VZConnectDev(0, &h) != 0) return false;
        // Neither yes nor no, so a call that succeeds without setting it does not pass as
        // "exists".
        int32_t exists = 2;
        const int32_t rc = Lib().VZHasFileExist(h, id, &exists);
        Lib().VZDisconnectDev(h);
        return rc == 0 && exists == 1;
    }
};

TEST_F(TransactionTest, AFailedRestoreRefusesAndKeepsTheCopyUntilItCanBePlayedBack) {
    std::string why;
    if (!PrivateMounts(&why)) GTEST_SKIP() << why;
    // A store on a tmpfs of 256 KiB, nearly full once the holder has died.
    const std::string disk = m_dir.Path() + "/disk";
    ASSERT_EQ(mkdir(disk.c_str(), 0700), 0);
    ASSERT_EQ(mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k,mode=0700"), 0)
        << std::strerror(errno);
    // The fixture's paths come from m_storeDir, while the variable carries the same path to the
    // library. Both must name the new directory before Enrolled makes the token there.
    m_storeDir = disk + "/store";
    setenv("VZ_STORE", m_storeDir.c_str(), 1);
    Enrolled(20000);
    DieHolding([&] {
        KeyHandle h = 0;
        if (Lib().VZConnectDev(0, &h) != 0) _exit(1);
        // The slot's image is now small, while the undo copy still carries the 20,000 bytes.
        // Putting it back therefore needs far more room than an ordinary change.
        Lib().VZDeleteFile(h, DATA_FILE);
    });
    // Fill the disk, then give back two pages: room for a small image, not
    // for the one with the 20,000 bytes.
    const std::string filler = disk + "/filler";
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    const std::string chunk(4096, 'f');
    off_t filled = 0;
    // Ends at the first write that is short or fails, so filled counts whole chunks only and may
    // lie a little below the file's real end.
    while (write(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size()))
        filled += static_cast<off_t>(chunk.size());
    // With pages of 4096 bytes, 8192 bytes are two pages, while 20,000 bytes need five (4 x 4096
    // is 16,384). The restore must run out of space.
    ASSERT_EQ(ftruncate(fd, filled - 8192), 0);
    close(fd);
    const std::string undoBefore = ReadFile(UndoPath());
    ASSERT_FALSE(undoBefore.empty());

    // Readers see the last kept state, and vzkey says what is pending.
    const SlotContent seen = OpenStore().Read(0);
    ASSERT_EQ(seen.state, SlotState::Valid);
    EXPECT_EQ(seen.image.files.count(DATA_FILE), 1u) << "the dead holder's deletion shows";
    EXPECT_NE(seen.pendingUndo.find("No space left on device"), std::string::npos)
        << seen.pendingUndo;
    const ProcessResult list = Vzkey({"list"});
    EXPECT_EQ(list.exitCode, 1) << list.out;
    EXPECT_NE(list.out.find("not yet undone"), std::string::npos) << list.out;

    // The next holder is refused, and its changes write over nothing.
    setenv("VZ_TRACE", TracePath().c_str(), 1);
    const KeyHandle h = Connect(0);
    // One byte would fit in the room given back, so the refusal comes from the copy still waiting
    // and not from the full disk. Connecting works; the first change is what is refused.
    EXPECT_EQ(Lib().VZCreateFile(h, 30, 0, 0, 0, 1), VZ_E_STORE);
    Lib().VZDisconnectDev(h);
    unsetenv("VZ_TRACE");
    EXPECT_NE(ReadFile(TracePath()).find("cannot be put back"), std::string::npos)
        << ReadFile(TracePath());
    EXPECT_EQ(ReadFile(UndoPath()), undoBefore) << "the copy was written over";

    // Once there is room again, the first caller puts the copy back.
    ASSERT_EQ(unlink(filler.c_str()), 0);
    // This has to be the first access after the space is freed, since it is the call expected to
    // play the copy back. The content and the vanished undo file are checked after it.
    EXPECT_TRUE(HasFile(DATA_FILE));
    EXPECT_EQ(ReadImage(0).files.at(DATA_FILE), ordelin::SecureBytes(20000, 'D'));
    EXPECT_FALSE(fs::exists(UndoPath()));
    EXPECT_EQ(Vzkey({"list"}).exitCode, 0);
    // A lazy unmount works even if something below is still open, and leaves disk an ordinary
    // empty directory.
    umount2(disk.c_str(), MNT_DETACH);
}

TEST_F(TransactionTest, ReadersSeeTheLastKeptStateWhileAHolderIsAtWork) {
    Enrolled();
    const KeyHandle holder = Connect(0);
    ASSERT_EQ(Lib().VZVerifyUserPin(holder, "1234"), 0);
    for (int32_t id : {NAME_FILE, KEY_FILE, DATA_FILE})
        ASSERT_EQ(Lib().VZDeleteFile(holder, id), 0);

    // Another program, through the library and through vzkey.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        KeyHandle h = 0;
        if (Lib().VZConnectDev(0, &h) != 0) _exit(1);
        uint8_t data[16] = {};
        // Goes in as the room in the buffer and comes back as the bytes read. The 16 matches the
        // default block size of Enrolled.
        uint32_t length = sizeof data;
        int32_t exists = 0;
        const bool whole = Lib().VZHasFileExist(h, NAME_FILE, &exists) == 0 && exists == 1 &&
                           Lib().VZReadFile(h, DATA_FILE, data, &length) == 0 &&
                           length == sizeof data && data[0] == 'D';
        _exit(whole ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a reader saw the holder's work";
    // File 20 is printed as hex: 61 6C 69 63 65 is "alice", although the holder has already
    // deleted it on its side.
    const ProcessResult read = Vzkey({"read", "0", "20"});
    EXPECT_EQ(read.out, "616C696365\n") << read.err;

    ASSERT_EQ(Lib().VZDisconnectDev(holder), 0);
    // The same deletions that were invisible a moment ago must now show, which proves they were
    // pending and not lost.
    EXPECT_FALSE(HasFile(NAME_FILE)) << "kept at disconnect";
    EXPECT_FALSE(HasFile(DATA_FILE));
}

TEST_F(TransactionTest, AReadOnlyStoreShowsTheStateBeforeADeadHolderAndSaysWhyPinsFail) {
    std::string why;
    if (!PrivateMounts(&why)) GTEST_SKIP() << why;
    Enrolled();
    DeadEnrolment();
    ASSERT_TRUE(fs::exists(UndoPath()));
    // Two steps are needed, because Linux does not apply the read-only flag while it makes a bind
    // mount. Binding the directory onto itself gives it a mount of its own, and the remount then
    // makes just that one read-only.
    ASSERT_EQ(mount(m_storeDir.c_str(), m_storeDir.c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(
        mount(nullptr, m_storeDir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);

    EXPECT_TRUE(HasFile(NAME_FILE)) << "the half-done enrolment shows";
    EXPECT_TRUE(HasFile(KEY_FILE));
    EXPECT_EQ(Vzkey({"read", "0", "20"}).out, "616C696365\n");

    // A PIN check cannot spend a try here: it fails at once, and says why.
    setenv("VZ_TRACE", (m_dir.Path() + "/trace.log").c_str(), 1);
    const KeyHandle h = Connect(0);
    // The clock starts after the connect, so it times the PIN check alone. The limit of 2 s tells
    // a failure at once from one that first waits or retries.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Lib().VZVerifyUserPin(h, "1234"), VZ_E_STORE);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    Lib().VZDisconnectDev(h);
    unsetenv("VZ_TRACE");
    EXPECT_NE(ReadFile(TracePath()).find("Read-only file system"), std::string::npos)
        << ReadFile(TracePath());
    umount2(m_storeDir.c_str(), MNT_DETACH);
}

TEST_F(TransactionTest, BadCopiesAreRefusedWithTheReasonAndKeptForVzkey) {
    // Each case gets the path of a good undo file to damage, and names the words that must then
    // appear both in the trace and in vzkey's list.
    struct Case {
        const char* what;
        std::function<void(const std::string& undo)> spoil;
        const char* reason;
    };
    const Case cases[] = {
        {"corrupt",
         [](const std::string& undo) {
             std::string bytes = ReadFile(undo);
             // One flipped bit leaves the length as it was, so the checksum is what has to notice.
             bytes[100] ^= 1;
             ordelin::testsupport::WriteFile(undo, bytes);
         },
         "checksum mismatch"},
        {"truncated", [](const std::string& undo) { ASSERT_EQ(truncate(undo.c_str(), 200), 0); },
         "truncated"},
        {"empty", [](const std::string& undo) { ASSERT_EQ(truncate(undo.c_str(), 0), 0); },
         "truncated"},
        {"of another token",
         [](const std::string& undo) {
             TokenParams params;
             params.userPin = "1";
             params.kdfIterations = MIN_KDF_ITERATIONS;
             // A complete, well-formed image of a fresh token: nothing about its form is wrong,
             // only that it belongs to a different token. The lowest iteration count keeps making
             // it quick.
             const ordelin::SecureBytes other = SerializeImage(*NewToken(params));
             ordelin::testsupport::WriteFile(undo, std::string(other.begin(), other.end()));
         },
         "a copy of another token"},
        {"of another user",
         [](const std::string& undo) { ASSERT_EQ(chown(undo.c_str(), 65534, 65534), 0); },
         "belongs to uid 65534"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (std::string(c.what) == "of another user" && geteuid() != 0) {
            std::printf("skipped: a copy of another user needs root to make\n");
            continue;
        }
        // Each case starts from a new token and no undo file. On the first pass there is neither,
        // so the missing file is not an error.
        OpenStore().Remove(0);
        std::error_code ignored;
        fs::remove(UndoPath(), ignored);
        Enrolled();
        DeadEnrolment();
        c.spoil(UndoPath());
        // Taken after the damage, so the later comparison shows that the refused copy stays byte
        // for byte as it was found.
        const std::string undo = ReadFile(UndoPath());

        KeyHandle h = 0;
        setenv("VZ_TRACE", TracePath().c_str(), 1);
        // Stricter than on the full disk, where the copy was sound and reading went on. Here the
        // last kept state is unknown, so even the connect is refused.
        EXPECT_EQ(Lib().VZConnectDev(0, &h), VZ_E_STORE) << "the slot answers as if committed";
        unsetenv("VZ_TRACE");
        EXPECT_NE(ReadFile(TracePath()).find(c.reason), std::string::npos) << ReadFile(TracePath());
        // Without this a later case could find an earlier one's reason: "truncated" is expected
        // twice.
        fs::remove(TracePath(), ignored);
        EXPECT_TRUE(fs::exists(UndoPath()));
        EXPECT_EQ(ReadFile(UndoPath()), undo) << "the copy was changed";

        const ProcessResult list = Vzkey({"list"});
        EXPECT_EQ(list.exitCode, 1);
        EXPECT_NE(list.out.find(c.reason), std::string::npos) << list.out;
        const ProcessResult show = Vzkey({"undo", "0"});
        EXPECT_EQ(show.exitCode, 0) << show.err;
        EXPECT_NE(show.out.find("--discard"), std::string::npos) << show.out;

        // The person decides: the copy goes, the slot is as the holder left it.
        const ProcessResult discard = Vzkey({"undo", "0", "--discard"});
        EXPECT_EQ(discard.exitCode, 0) << discard.err;
        EXPECT_FALSE(fs::exists(UndoPath()));
        // The deletions of the dead holder now stand: files 20 and 21 are gone, and file 23, which
        // it never touched, is there.
        EXPECT_FALSE(HasFile(NAME_FILE));
        EXPECT_TRUE(HasFile(DATA_FILE));
    }
}

TEST_F(TransactionTest, VzkeyShowsASoundCopyAndPutsItBack) {
    Enrolled();
    DeadEnrolment();
    // A copy that could not be put back at once (here: kept by hand).
    const std::string kept = ReadFile(UndoPath());
    ProcessResult show = Vzkey({"undo", "0"});
    ASSERT_EQ(show.exitCode, 0) << show.err;
    // The sizes come from Enrolled: "alice" has 5 bytes, the key 24.
    for (const char* part :
         {"kept copy of token \"SN-TEST\"", "file 20: 5 bytes, gone from the slot",
          "file 21: 24 bytes, gone from the slot"})
        EXPECT_NE(show.out.find(part), std::string::npos) << part << ":\n" << show.out;
    // No HasFile may come before this point or before --restore: its connection could play the
    // copy back itself, and vzkey would have nothing left to do.
    EXPECT_EQ(ReadFile(UndoPath()), kept) << "looking changes nothing";
    ASSERT_EQ(Vzkey({"undo", "0", "--restore"}).exitCode, 0);
    EXPECT_FALSE(fs::exists(UndoPath()));
    EXPECT_TRUE(HasFile(NAME_FILE));
    EXPECT_EQ(Vzkey({"undo", "0"}).exitCode, 1) << "nothing kept any more";
}

TEST_F(TransactionTest, TriesADeadHolderSpentAfterItsFirstChangeStaySpent) {
    for (const PinKind kind : {PinKind::User, PinKind::So}) {
        SCOPED_TRACE(kind == PinKind::User ? "user PIN" : "SO PIN");
        OpenStore().Remove(0);
        MakeToken(0);
        DieHolding([&] {
            KeyHandle h = 0;
            Lib().VZConnectDev(0, &h);
            // The order matters: the copy is made while both counters stand at 6, and the wrong
            // PIN comes after it. Playing back the copy alone would return 6 and hand the try
            // back.
            Lib().VZCreateFile(h, 40, 0, 0, 0, 8);  // the copy is taken here
            if (kind == PinKind::User)
                Lib().VZVerifyUserPin(h, "wrong");
            else
                Lib().VZVerifySOPin(h, "wrong");
        });
        TokenImage image = ReadImage(0);
        EXPECT_EQ(image.files.count(40), 0u) << "the dead holder's change is undone";
        // 6 before, less the one wrong PIN, is 5. The kind that was not tried must still have 6,
        // so the count went to the right PIN.
        EXPECT_EQ(PinOf(image, kind).triesLeft, 5u) << "the try it spent stays spent";
        const PinKind other = kind == PinKind::User ? PinKind::So : PinKind::User;
        EXPECT_EQ(PinOf(image, other).triesLeft, 6u);
    }
}

TEST_F(TransactionTest, AFailedChangeUndoesEveryChangeOfTheConnectionAtDisconnect) {
    Enrolled();
    setenv("VZ_TRACE", TracePath().c_str(), 1);
    const KeyHandle h = Connect(0);
    ASSERT_EQ(Lib().VZDeleteFile(h, NAME_FILE), 0);
    ASSERT_EQ(Lib().VZCreateFile(h, NAME_FILE, 0, 0, 0, 3), 0);
    const uint8_t name[3] = {'b', 'o', 'b'};
    // Set only now, so the delete and the create before it succeed and the connection has good
    // changes to lose along with the failed one.
    setenv("VZ_FAULTS", "VZWriteFile=fail", 1);
    EXPECT_EQ(Lib().VZWriteFile(h, NAME_FILE, name, 3), VZ_E_FAULT);
    unsetenv("VZ_FAULTS");
    // The disconnect itself reports success even though it undoes the work; in this test the trace
    // is what tells of the undoing.
    EXPECT_EQ(Lib().VZDisconnectDev(h), 0);
    unsetenv("VZ_TRACE");
    // The old five bytes prove that the delete and the create were both undone. Undoing the failed
    // write alone would leave a new three-byte file.
    EXPECT_EQ(ReadImage(0).files.at(NAME_FILE), ordelin::SecureBytes({'a', 'l', 'i', 'c', 'e'}));
    const std::string trace = ReadFile(TracePath());
    EXPECT_NE(trace.find("VZWriteFile handle=" + std::to_string(h) +
                         " file=20 length=3 fault=fail "
                         "aborts=changes rc=12"),
              std::string::npos)
        << trace;
    EXPECT_NE(trace.find("VZDisconnectDev handle=" + std::to_string(h) + " undoes=changes rc=0"),
              std::string::npos)
        << trace;
}

TEST_F(TransactionTest, ASwappedTokensConnectionDoesNotKeepTheSlotHeld) {
    MakeToken(0);
    const KeyHandle h = Connect(0);
    MakeToken(0);  // another token in the same slot
    // The handle still stands for the token that was replaced, so a change through it must not
    // land in the new one.
    EXPECT_EQ(Lib().VZCreateFile(h, 30, 0, 0, 0, 1), VZ_E_NO_TOKEN);
    // Another program gets the new token at once, not after a wait.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        KeyHandle other = 0;
        if (Lib().VZConnectDev(0, &other) != 0) _exit(100);
        // The check's result becomes the exit status, so 0 means the PIN was accepted; 100 marks a
        // failed connect.
        _exit(Lib().VZVerifyUserPin(other, "1234"));
    }
    const auto start = std::chrono::steady_clock::now();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // Closed only after the child has finished. Closing it earlier would free the slot anyway, and
    // the test would prove nothing.
    Lib().VZDisconnectDev(h);
}

TEST_F(TransactionTest, APinCheckHoldsTheTokenForItsOwnCallOnly) {
    MakeToken(0);
    const KeyHandle reader = Connect(0);
    EXPECT_EQ(Lib().VZVerifyUserPin(reader, "wrong"), VZ_E_WRONG_PIN);
    ASSERT_EQ(Lib().VZVerifyUserPin(reader, "1234"), 0);
    EXPECT_EQ(ReadImage(0).userPin.triesLeft, 6u) << "a right PIN restores the counter";
    // Looked at while the connection is still open, so tidying up at disconnect could not hide a
    // file that was left.
    for (const auto& entry : fs::directory_iterator(m_storeDir))
        EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos)
            << "a right or wrong PIN left " << entry.path();
    // While that connection reads on, another program checks and changes.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        KeyHandle other = 0;
        if (Lib().VZConnectDev(0, &other) != 0) _exit(100);
        const int32_t checked = Lib().VZVerifyUserPin(other, "1234");
        const int32_t created = Lib().VZCreateFile(other, 30, 0, 0, 0, 1);
        Lib().VZDisconnectDev(other);
        // The first failing step gives the exit status: the PIN check if it failed, else the
        // create.
        _exit(checked != 0 ? checked : created);
    }
    const auto start = std::chrono::steady_clock::now();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // A wrong PIN on a connection that holds its token leaves nothing behind.
    ASSERT_EQ(Lib().VZCreateFile(reader, 31, 0, 0, 0, 1), 0);
    EXPECT_EQ(Lib().VZVerifyUserPin(reader, "wrong"), VZ_E_WRONG_PIN);
    for (const auto& entry : fs::directory_iterator(m_storeDir))
        EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos)
            << "a wrong PIN left " << entry.path();
    Lib().VZDisconnectDev(reader);
}

TEST_F(TransactionTest, TemporaryFilesADeadWriterLeftAreRemovedByTheNextHolder) {
    MakeToken(0);
    const std::vector<std::string> leftovers = {m_storeDir + "/token-0.img.tmp.00112233aabbccdd",
                                                m_storeDir + "/token-0.undo.tmp.8899aabbccddeeff"};
    for (const std::string& path : leftovers) ordelin::testsupport::WriteFile(path, "half");
    // Looks just like the leftovers except for the slot number, so a clean-up that matched only on
    // ".tmp." would be caught removing it.
    const std::string otherSlot = m_storeDir + "/token-1.img.tmp.0011223344556677";
    ordelin::testsupport::WriteFile(otherSlot, "half");
    const KeyHandle h = Connect(0);
    // A change, not just a connect, so that this connection becomes the holder that has to clear
    // the leftovers.
    ASSERT_EQ(Lib().VZCreateFile(h, 30, 0, 0, 0, 1), 0);
    Lib().VZDisconnectDev(h);
    for (const std::string& path : leftovers) EXPECT_FALSE(fs::exists(path)) << path;
    EXPECT_TRUE(fs::exists(otherSlot)) << "another slot's writer may still be at work";
}

}  // namespace
}  // namespace softtoken_test
