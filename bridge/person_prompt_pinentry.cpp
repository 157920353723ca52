// The person's dialog on Linux: a pinentry program (the dialogs GnuPG and the
// ssh agents use), spoken to over pipes in its Assuan dialect. A small client
// of our own rather than libassuan: the host must start the program itself
// (so it dies with the host, and so the thread that hears the browser go away
// can end it at once), and the typed PIN must only ever sit in buffers we
// wipe, which a library's internal line buffers are not.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "bridge/assuan_text.h"
#include "bridge/person_prompt.h"
#include "bridge/pinentry_program.h"
#include "bridge/prompt_text.h"
#include "crypto/secure_bytes.h"

// POSIX leaves this declaration to the program. Passing it to execve gives the dialog the host's
// own environment, display variables included.
extern char** environ;

namespace ordelin::bridge {

namespace {

using Clock = std::chrono::steady_clock;

// Named explicitly before /usr/bin/pinentry: that alternative is
// pinentry-gnome3 on a desktop install, which needs a session bus a browser's
// host often lacks (Chromium hands over DBUS_SESSION_BUS_ADDRESS=disabled:)
// and then falls back to a terminal the host does not have.
const char* const CANDIDATES[] = {"/usr/bin/pinentry-gtk-2", "/usr/bin/pinentry-qt",
                                  "/usr/bin/pinentry"};

// Our own deadline past the dialog's SETTIMEOUT, for a program that hangs.
constexpr int GRACE_SECONDS = 5;

// A variable that is set but empty counts as no display.
bool HasDisplay() {
    for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(v);
        if (value != nullptr && *value != '\0') return true;
    }
    return false;
}

// Owns both ends, with -1 for an end that is closed or handed on. Start takes an end over by
// copying the number and storing -1, so the destructor leaves it open. A copy of a Pipe would
// close the same descriptors twice.
struct Pipe {
    int fd[2] = {-1, -1};
    // Close-on-exec keeps the child from holding the write end of its own stdin, which would hide
    // the end of input from it. The copies dup2 makes do not inherit the flag.
    bool Open() { return pipe2(fd, O_CLOEXEC) == 0; }
    void Close(int i) {
        if (fd[i] >= 0) close(fd[i]);
        fd[i] = -1;
    }
    ~Pipe() {
        Close(0);
        Close(1);
    }
};

enum class LineStatus { Line, Ended, Aborted, TimedOut, TooLong };

// One running pinentry and the conversation with it.
class Conversation {
public:
    // The deadline is one point in time for the whole conversation, not a wait per line.
    Conversation(int abortFd, Clock::time_point deadline)
        : m_abortFd(abortFd), m_deadline(deadline) {
        m_pending.reserve(4 * ASSUAN_MAX_LINE);
        m_line.reserve(ASSUAN_MAX_LINE + 2);
    }
    ~Conversation() {
        Stop();
        // The capacity includes the string's own inline buffer, which the
        // allocator never sees: a short data line (a PIN) sits there.
        SecureWipe(m_line.data(), m_line.capacity());
    }
    Conversation(const Conversation&) = delete;
    Conversation& operator=(const Conversation&) = delete;

    bool Start(const std::string& program, std::string* why) {
        Pipe in, out;
        if (!in.Open() || !out.Open()) {
            *why = "no pipe for the dialog program";
            return false;
        }
        // Prepared before the fork, so the child has nothing left to allocate.
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        const pid_t parent = getpid();
        const pid_t pid = fork();
        if (pid < 0) {
            *why = "cannot start " + program;
            return false;
        }
        if (pid == 0) {
            // Only async-signal-safe calls from here on.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            // The death signal covers a parent that dies after prctl. One that died between fork
            // and prctl shows as a changed parent id, and the child leaves by itself.
            if (getppid() != parent) _exit(127);
            if (dup2(in.fd[0], STDIN_FILENO) < 0 || dup2(out.fd[1], STDOUT_FILENO) < 0) _exit(127);
            // An ignored SIGPIPE would survive execve, so the default is put back for the program.
            signal(SIGPIPE, SIG_DFL);
            execve(program.c_str(), argv, environ);
            // Reached when execve fails. _exit skips the exit handlers and stdio buffers copied
            // from the host. Start has returned true by then, so the failure shows later, as Ended
            // from ReadLine.
            _exit(127);
        }
        m_pid = pid;
        // These two ends now belong to the conversation. The child's ends close with in and out on
        // return, which lets read report the end once the program is gone.
        m_to = in.fd[1];
        in.fd[1] = -1;
        m_from = out.fd[0];
        out.fd[0] = -1;
        return true;
    }

    bool Send(const std::string& line) {
        std::string framed = line + "\n";
        const char* p = framed.data();
        std::size_t left = framed.size();
        while (left > 0) {
            // A write may take only part of the line, hence the loop. With SIGPIPE ignored, a
            // program that has ended shows here as an error.
            const ssize_t n = write(m_to, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                SecureWipe(framed.data(), framed.size());
                return false;
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        SecureWipe(framed.data(), framed.size());
        return true;
    }

    // The next line into m_line (wiped buffers both).
    LineStatus ReadLine() {
        for (;;) {
            // Bytes already received are searched before waiting again, so two lines that came in
            // one read are handed out by two calls without a poll between them.
            for (std::size_t i = 0; i < m_pending.size(); ++i) {
                if (m_pending[i] != '\n') continue;
                // Wiped first, because a shorter new line would leave the tail of the old one in
                // the buffer.
                SecureWipe(m_line.data(), m_line.size());
                m_line.assign(m_pending.begin(), m_pending.begin() + static_cast<long>(i));
                if (!m_line.empty() && m_line.back() == '\r') m_line.pop_back();
                SecureWipe(m_pending.data(), i + 1);
                m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<long>(i) + 1);
                return LineStatus::Line;
            }
            if (m_pending.size() > ASSUAN_MAX_LINE + 2) return LineStatus::TooLong;
            // Computed afresh on each pass, so interrupted polls and partial lines do not lengthen
            // the wait. Zero or less has to return below: poll takes a negative timeout as no
            // limit.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - Clock::now());
            if (left.count() <= 0) return LineStatus::TimedOut;
            pollfd fds[2] = {{m_from, POLLIN, 0}, {m_abortFd, POLLIN, 0}};
            const int ready = poll(fds, 2, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) return LineStatus::Ended;
            // Tested before the program's output, so an abort wins when both are ready. The byte
            // is left in the pipe, where a later conversation would see it too.
            if ((fds[1].revents & POLLIN) != 0) return LineStatus::Aborted;
            // Neither descriptor had news: the poll ran out, and the next pass reports TimedOut. A
            // hang-up without data does set revents, and read then returns 0.
            if (fds[0].revents == 0) continue;
            char chunk[512];
            const ssize_t n = read(m_from, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return LineStatus::Ended;
            m_pending.insert(m_pending.end(), chunk, chunk + n);
            SecureWipe(chunk, sizeof chunk);
        }
    }

    std::string_view Line() const { return {m_line.data(), m_line.size()}; }

    // Ends the program: BYE, a moment to leave, then SIGTERM.
    void Stop(bool polite = true) {
        // Makes a second call harmless: Ask stops the program and the destructor calls Stop again.
        if (m_pid <= 0) return;
        if (polite && m_to >= 0) Send("BYE");
        if (m_to >= 0) close(m_to);
        m_to = -1;
        if (m_from >= 0) close(m_from);
        m_from = -1;
        int status = 0;
        // Up to 50 waits of 10 ms, about half a second. waitpid also reaps the child, so no zombie
        // stays behind.
        for (int i = 0; polite && i < 50; ++i) {
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return;
            }
            usleep(10000);
        }
        kill(m_pid, SIGTERM);
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
    }

private:
    // Borrowed from the prompt's abort pipe and not closed here.
    int m_abortFd;
    Clock::time_point m_deadline;
    pid_t m_pid = -1;
    int m_to = -1;
    int m_from = -1;
    SecureBytes m_pending;
    std::basic_string<char, std::char_traits<char>, WipingAllocator<char>> m_line;
};

enum class Step {
    Done,         // OK
    Cancelled,    // the person, the timeout or the browser going away
    Refused,      // the program answered the command with an error
    Unavailable,  // the program ended or spoke something else
};

struct StepResult {
    Step step = Step::Unavailable;
    std::string why;
};

class PinentryPrompt : public IPersonPrompt {
public:
    explicit PinentryPrompt(PromptSettings settings) : m_settings(std::move(settings)) {
        m_abortReady = m_abort.Open();
    }

    PromptAnswer Ask(const PromptRequest& request) override {
        std::lock_guard<std::mutex> one(m_asking);  // one dialog at a time
        PromptAnswer answer;
        // Checked under the lock, so an Ask that waited behind another dialog sees an abort made
        // meanwhile. An abort after this line is caught by the byte in the pipe, which ReadLine
        // polls.
        if (m_aborted) {
            answer.status = PromptStatus::Cancelled;
            return answer;
        }
        const std::string program = PinentryProgram(m_settings.pinentryProgram);
        if (program.empty()) {
            answer.detail =
                m_settings.pinentryProgram.empty()
                    ? "no pinentry program is installed (pinentry-gtk2 or pinentry-qt)"
                    : "the policy's pinentry " + m_settings.pinentryProgram + " cannot be run";
            return answer;
        }
        if (!HasDisplay()) {
            answer.detail = "there is no display (DISPLAY is not set)";
            return answer;
        }
        if (!m_abortReady) {
            answer.detail = "no pipe for the dialog program";
            return answer;
        }
        // With the default 60 seconds the whole exchange gets 65. If the current PIN of a NewPin
        // request took 40, about 25 are left for the new one.
        Conversation c(
            m_abort.fd[0],
            Clock::now() + std::chrono::seconds(m_settings.timeoutSeconds + GRACE_SECONDS));
        if (!c.Start(program, &answer.detail)) return answer;
        const StepResult r = Converse(c, request, &answer);
        // After an abort the BYE and the half-second wait are skipped. A timeout or the person's
        // own cancel still ends the program politely.
        c.Stop(r.step != Step::Cancelled || !m_aborted);
        if (r.step == Step::Done) {
            answer.status = PromptStatus::Answered;
        } else {
            // A NewPin request cancelled at its second step already has the current PIN filled in;
            // no PIN may leave with an unanswered status.
            Wipe(answer.pin);
            Wipe(answer.newPin);
            answer.status =
                r.step == Step::Cancelled ? PromptStatus::Cancelled : PromptStatus::Unavailable;
            answer.detail = r.why;
        }
        return answer;
    }

    void Abort() override {
        // The flag stops later Asks, the byte wakes the one that is waiting. m_asking is not taken
        // here, because Ask holds it until the dialog ends.
        m_aborted = true;
        if (m_abortReady) {
            const char byte = 1;
            [[maybe_unused]] const ssize_t n = write(m_abort.fd[1], &byte, 1);
        }
    }

private:
    // The answer to one command: OK, data lines and then OK, or ERR.
    StepResult Expect(Conversation& c, std::string* data) {
        for (;;) {
            switch (c.ReadLine()) {
                case LineStatus::Line:
                    break;
                case LineStatus::Aborted:
                    return {Step::Cancelled, "the browser went away"};
                // A program that hangs past the deadline is reported like a person who did not
                // answer.
                case LineStatus::TimedOut:
                    return {Step::Cancelled, "nobody answered the dialog"};
                case LineStatus::TooLong:
                    return {Step::Unavailable, "the dialog program sent a line that is too long"};
                case LineStatus::Ended:
                    return {Step::Unavailable, "the dialog program ended (no display it can use?)"};
            }
            std::string scratch;
            std::uint32_t code = 0;
            switch (ParseAssuanLine(c.Line(), data != nullptr ? data : &scratch, &code)) {
                case AssuanReplyKind::Ok:
                    return {Step::Done, ""};
                case AssuanReplyKind::Error: {
                    // GpgErrorCode gives the value to compare with the GPG_ERR constants; the
                    // message below keeps the full number.
                    const std::uint32_t e = GpgErrorCode(code);
                    if (e == GPG_ERR_CANCELED || e == GPG_ERR_TIMEOUT)
                        return {Step::Cancelled, e == GPG_ERR_CANCELED ? "cancelled" : "timed out"};
                    return {Step::Refused,
                            "the dialog program failed (error " + std::to_string(code) + ")"};
                }
                case AssuanReplyKind::Data:
                    if (data == nullptr || data->size() > ASSUAN_MAX_LINE)
                        return {Step::Unavailable, "the dialog program sent unexpected data"};
                    break;
                case AssuanReplyKind::Status:
                    break;
                case AssuanReplyKind::Invalid:
                    return {Step::Unavailable,
                            "the dialog program does not speak the pinentry protocol"};
            }
        }
    }

    // A setting; a pinentry too old to know one still shows the dialog.
    StepResult Set(Conversation& c, const std::string& command, const std::string& text) {
        if (!c.Send(AssuanCommand(command, text)))
            return {Step::Unavailable, "the dialog program ended"};
        const StepResult r = Expect(c, nullptr);
        // The error reply has been read to its end, so the next command still meets its own reply.
        // Cancelled and Unavailable are passed on.
        return r.step == Step::Refused ? StepResult{Step::Done, ""} : r;
    }

    StepResult Converse(Conversation& c, const PromptRequest& request, PromptAnswer* answer) {
        // Has to be read before the first command, or its OK would be taken for that command's
        // reply and shift the later ones.
        StepResult r = Expect(c, nullptr);  // the greeting
        if (r.step != Step::Done) return r;
        const std::string title = "Ordelin login";
        const bool newPin = request.kind == PromptKind::NewPin;
        std::string description = request.description;
        if (!request.note.empty()) description += "\n" + request.note;
        const std::pair<const char*, std::string> settings[] = {
            {"SETTITLE", title},
            {"SETDESC", description},
            {"SETPROMPT", newPin ? "Current PIN:" : "PIN:"},
            {"SETOK", request.kind == PromptKind::Confirm ? "Allow" : "OK"},
            {"SETCANCEL", request.kind == PromptKind::Confirm ? "Refuse" : "Cancel"},
            {"SETTIMEOUT", std::to_string(m_settings.timeoutSeconds)},
        };
        for (const auto& s : settings)
            if ((r = Set(c, s.first, s.second)).step != Step::Done) return r;
        if (request.kind == PromptKind::Confirm) {
            if (!c.Send("CONFIRM")) return {Step::Unavailable, "the dialog program ended"};
            return Expect(c, nullptr);
        }
        // Reserved before the PIN arrives: a plain string that grows frees its old storage without
        // wiping it.
        answer->pin.reserve(ASSUAN_MAX_LINE + 1);
        if (!c.Send("GETPIN")) return {Step::Unavailable, "the dialog program ended"};
        if ((r = Expect(c, &answer->pin)).step != Step::Done) return r;
        if (!newPin) return r;
        // Sent after the first GETPIN because SETREPEAT would make the person type the current PIN
        // twice as well. Title, buttons and timeout stay as set before.
        const std::pair<const char*, std::string> again[] = {
            {"SETDESC", DescribeNewPinStep(request.origin)},
            {"SETPROMPT", "New PIN:"},
            {"SETREPEAT", "Repeat:"},
            {"SETREPEATERROR", "The two new PINs differ"},
        };
        for (const auto& s : again)
            if ((r = Set(c, s.first, s.second)).step != Step::Done) return r;
        answer->newPin.reserve(ASSUAN_MAX_LINE + 1);
        if (!c.Send("GETPIN")) return {Step::Unavailable, "the dialog program ended"};
        return Expect(c, &answer->newPin);
    }

    PromptSettings m_settings;
    std::mutex m_asking;
    // Set by Abort from another thread and not cleared again, so an aborted prompt stays aborted.
    std::atomic<bool> m_aborted{false};
    Pipe m_abort;
    bool m_abortReady = false;
};

}  // namespace

std::string PinentryProgram(const std::string& configured) {
    // A configured path that cannot be executed gives an empty result, with no fall-back to the
    // candidates.
    if (!configured.empty()) return access(configured.c_str(), X_OK) == 0 ? configured : "";
    for (const char* c : CANDIDATES)
        if (access(c, X_OK) == 0) return c;
    return "";
}

std::unique_ptr<IPersonPrompt> MakeSystemPersonPrompt(const PromptSettings& settings) {
    return std::make_unique<PinentryPrompt>(settings);
}

}  // namespace ordelin::bridge
