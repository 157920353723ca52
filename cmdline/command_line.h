// The programs' command lines: subcommands, options and positional arguments
// read into plain variables, the usage text and the outcome of a parse with
// its exit status. A thin face over CLI11, whose header is costly to compile:
// only command_line.cpp includes it, so each program's main compiles without.
// Texts, exit statuses and error messages are CLI11's own.
#ifndef ORDELIN_CMDLINE_COMMAND_LINE_H
#define ORDELIN_CMDLINE_COMMAND_LINE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// CLI11's own namespace, declared here so that this header needs none of it.
// NOLINTBEGIN(readability-identifier-naming)
namespace CLI {
class App;
class Option;
}  // namespace CLI
// NOLINTEND(readability-identifier-naming)

namespace ordelin::cmdline {

// One option or positional argument, to refine after it is added. A handle:
// the Command it belongs to owns it.
class Option {
public:
    explicit Option(CLI::Option* option) : m_option(option) {}

    Option& Required();
    // Refused together with other (say so on both sides).
    Option& Excludes(const Option& other);
    // The value's name in the usage text, in place of TEXT, INT, ...
    Option& TypeName(const std::string& name);
    // Taken from this environment variable when the command line does not give it.
    Option& Env(const std::string& variable);
    // Given alone or with one value: `--script` or `--script FILE`.
    Option& ValueOptional();
    // A list whose values may also come in one word, split at this character.
    Option& Delimiter(char separator);
    // Accepted but left out of the usage text.
    Option& Hidden();
    // The value must lie in [min, max] (or be one of the names, or be above zero).
    Option& Range(int min, int max);
    Option& Range(double min, double max);
    Option& OneOf(const std::vector<std::string>& names);
    Option& Positive();

    // After a parse: whether the command line (or its environment) gave it.
    bool Given() const;

private:
    CLI::Option* m_option;
};

// The program or one of its subcommands. A name with dashes is an option
// ("--db", "-v,--verbose"), one without is a positional argument ("SLOT").
class Command {
public:
    explicit Command(CLI::App* app) : m_app(app) {}

    Option Add(const std::string& name, std::string& into, const std::string& help = "");
    Option Add(const std::string& name, int& into, const std::string& help = "");
    Option Add(const std::string& name, std::int64_t& into, const std::string& help = "");
    Option Add(const std::string& name, std::size_t& into, const std::string& help = "");
    Option Add(const std::string& name, double& into, const std::string& help = "");
    Option Add(const std::string& name, std::optional<std::string>& into,
               const std::string& help = "");
    Option Add(const std::string& name, std::vector<std::string>& into,
               const std::string& help = "");
    Option Flag(const std::string& name, bool& into, const std::string& help = "");

    Command Subcommand(const std::string& name, const std::string& help);

    // After a parse: whether this subcommand was chosen.
    bool Parsed() const;

protected:
    CLI::App* m_app;
};

// How a parse ended: the program runs on, or it ends with the status and the
// texts CLI11 gives (help and version on stdout, an error on stderr).
struct ParseResult {
    enum class Outcome { Run, Help, Version, Error };
    Outcome outcome = Outcome::Run;
    int exitCode = 0;
    std::string message;  // the error's own text, without the hint CLI11 adds
    std::string out;
    std::string err;
};

class Program : public Command {
public:
    Program(const std::string& description, const std::string& name = "");
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // The program runs exactly one subcommand; options after it that the
    // subcommand does not know go to the program. Subcommands take these
    // settings when they are added: call them first.
    void RequireSubcommand();
    void Fallthrough();
    void VersionFlag(const std::string& name, const std::string& text);
    // Text after the options in the usage.
    void Footer(const std::string& text);
    std::string Help() const;

    // Never throws: a command line that is wrong, or asks for help or the
    // version, gives a result whose outcome says so.
    ParseResult Parse(int argc, const char* const* argv);
    // Writes the result's texts where CLI11 writes them and returns its status.
    static int Exit(const ParseResult& result);

private:
    std::unique_ptr<CLI::App> m_program;
};

}  // namespace ordelin::cmdline

#endif  // ORDELIN_CMDLINE_COMMAND_LINE_H
