/*
 * Carries out what the command line asks: it splits the arguments, then makes one call from words
 * or runs a script line by line. RunScript takes lines from ReadLine, hands each to the runner
 * together with the caller's invoke, and writes one JSON object for each line that is not blank,
 * carrying on after a bad one. Both ways of running return an exit status. Text for a message box
 * goes through the code page to UTF-8 before it is shown.
 */
#include "cli/host.h"

#include <sys/prctl.h>

#include <array>
#include <istream>
#include <new>
#include <ostream>

#include "crypto/secure_bytes.h"
#include "scripting/call.h"

namespace ordelin::cli {

namespace {

using OrderedJson = nlohmann::ordered_json;

void WriteLine(std::ostream& out, const OrderedJson& o) {
    // Replace rather than throw on bytes that are not UTF-8: only error texts
    // quoting a script's own bad input can hold them.
    out << o.dump(-1, ' ', false, OrderedJson::error_handler_t::replace) << '\n';
    // Flushed line by line, so a program driving the script through a pipe can read each reply
    // before it sends the next line.
    out.flush();
}

// Control text for a box line; bytes that are not text are shown as hex.
std::string ShowText(const scripting::CodePage& codePage, const std::string& ansi) {
    std::string utf8, error;
    if (codePage.ToUtf8(ansi, &utf8, &error)) return utf8;
    return "<bytes " + scripting::HexBytes(ansi) + " are not " + codePage.Name() + " text>";
}

enum class LineRead { Line, TooLong, NoMemory, End, Failed };

// One line without its newline, kept only while it is at most maxBytes long; a
// longer one (or one that memory cannot hold) is read to its end and dropped,
// so that the next line starts in the right place.
LineRead ReadLine(std::istream& in, std::string* line, std::size_t maxBytes) {
    // Input arrives in pieces of up to 4095 bytes. Example: a line of 5000 bytes takes two rounds,
    // the first filling the buffer with 4095 and the second storing 905 and taking the newline.
    line->clear();
    LineRead kept = LineRead::Line;
    bool any = false;
    std::array<char, 4096> buffer{};
    for (;;) {
        in.getline(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        if (in.bad()) return LineRead::Failed;
        const auto extracted = static_cast<std::size_t>(in.gcount());
        const bool full = in.fail() && !in.eof();  // buffer filled before the newline
        // gcount includes the newline that getline took but did not store, so one is subtracted,
        // except when the buffer filled up or the input ended without a newline.
        const std::size_t stored = full || in.eof() ? extracted : extracted - 1;
        any = any || extracted > 0;
        if (kept == LineRead::Line) {
            if (line->size() + stored > maxBytes) {
                kept = LineRead::TooLong;
            } else {
                try {
                    line->append(buffer.data(), stored);
                } catch (const std::bad_alloc&) {
                    kept = LineRead::NoMemory;
                }
            }
            // Swapping with an empty string gives the memory back at once, which clear need not
            // do. From here on kept stays as it is and the rest of the line is only read past.
            if (kept != LineRead::Line) std::string().swap(*line);
        }
        if (full) {
            // A full buffer sets failbit, and without clearing it the next getline would read
            // nothing.
            in.clear();
            continue;
        }
        // A last line without a newline still counts as a line; the end is reported only when this
        // call took no bytes at all.
        if (in.eof() && !any) return LineRead::End;
        return kept;
    }
}

}  // namespace

// The first index is where the options stop, the second where the remaining words start; they
// differ only at "--", which belongs to neither part. Example: for "ordelin --codepage X Name" the
// value X is skipped and both are 3. With no such word both are argc.
CommandLineSplit SplitCommandLine(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--") return {i, i + 1};
        if (word == "--codepage") {
            ++i;  // its value, whatever it looks like
            continue;
        }
        if (word == "--script") {
            // The word after "--script" is taken as its value unless it looks like an option; a
            // lone "-" does count as a value.
            if (i + 1 < argc && (argv[i + 1][0] != '-' || std::string(argv[i + 1]) == "-")) ++i;
            continue;
        }
        if (!word.empty() && word[0] == '-') continue;
        return {i, i};
    }
    return {argc, argc};
}

// The flag belongs to the whole process, so it stays off until this object is destroyed. A nested
// one reads 0 and leaves the flag alone at its end.
NoCoreDumps::NoCoreDumps() : m_previous(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0)) {
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

NoCoreDumps::~NoCoreDumps() {
    // 0 means dumping was already off and -1 that the flag could not be read; neither is put back.
    if (m_previous > 0) prctl(PR_SET_DUMPABLE, m_previous, 0, 0, 0);
}

void StreamMessageBox::Show(const std::string& text, const std::string& caption, bool) {
    m_out << '[' << ShowText(m_codePage, caption) << "] " << ShowText(m_codePage, text) << '\n';
    m_out.flush();
}

int RunOneCall(const std::string& method, const std::vector<std::string>& words,
               const scripting::CodePage& codePage, const scripting::Invoker& invoke,
               std::ostream& out, std::ostream& err) {
    scripting::CallOrError c = scripting::CallFromWords(method, words, codePage);
    if (!c.call) {
        err << "ordelin: " << c.error << '\n';
        if (c.method == nullptr) err << "ordelin: 'ordelin --help' lists the methods\n";
        return EXIT_USAGE;
    }
    // Nothing is invoked until the words have made a valid call. A failure after this point
    // returns EXIT_FAILED although the call has already been made.
    Value result = invoke(*c.call);
    std::string text, error;
    if (!scripting::ResultToText(result, codePage, &text, &error)) {
        err << "ordelin: " << error << '\n';
        return EXIT_FAILED;
    }
    if (c.call->method->result != ResultKind::None) out << text << '\n';
    out.flush();
    return EXIT_RAN;
}

int RunScript(std::istream& in, std::ostream& out, scripting::ScriptRunner& runner,
              const scripting::Invoker& invoke, std::size_t maxLineBytes) {
    int status = EXIT_RAN;
    std::size_t lineNo = 0;
    std::string line;
    for (;;) {
        const LineRead read = ReadLine(in, &line, maxLineBytes);
        if (read == LineRead::End) break;
        // Blank and dropped lines are counted as well, so the number in an error matches the
        // line's place in the script.
        ++lineNo;
        if (read != LineRead::Line) {
            OrderedJson o;
            o["line"] = lineNo;
            if (read == LineRead::TooLong)
                o["error"] = "the line is longer than " + std::to_string(maxLineBytes) + " bytes";
            else if (read == LineRead::NoMemory)
                o["error"] = "the line does not fit in memory";
            else
                o["error"] = "the script could not be read further";
            WriteLine(out, o);
            status = EXIT_FAILED;
            // A broken stream would fail again on every read, so the loop ends here; the other two
            // errors leave the stream at the next line.
            if (read == LineRead::Failed) break;
            continue;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos) continue;

        scripting::Reply reply = runner.RunLine(line, invoke);
        // The line may hold a PIN, so it is wiped as soon as the runner is done with it, before
        // the reply is written.
        Wipe(line);
        if (reply.outcome == scripting::Outcome::Refused) {
            OrderedJson o;
            o["line"] = lineNo;
            // The ordered object keeps "line" ahead of the fields merged in from the reply.
            o.update(reply.object);
            WriteLine(out, o);
        } else {
            WriteLine(out, reply.object);
        }
        // One failure settles the exit status for the whole script; later lines that succeed do
        // not reset it.
        if (reply.outcome != scripting::Outcome::Ran) status = EXIT_FAILED;
    }
    return status;
}

}  // namespace ordelin::cli
