// The one translation unit that includes CLI11.
#include "cmdline/command_line.h"

#include <CLI/CLI.hpp>
#include <sstream>

namespace ordelin::cmdline {

// Each refining method changes the CLI11 option behind the handle and returns the same handle, so
// calls can be chained as main does for --script.
Option& Option::Required() {
    m_option->required();
    return *this;
}

Option& Option::Excludes(const Option& other) {
    m_option->excludes(other.m_option);
    return *this;
}

Option& Option::TypeName(const std::string& name) {
    m_option->type_name(name);
    return *this;
}

Option& Option::Env(const std::string& variable) {
    m_option->envname(variable);
    return *this;
}

// Given bare, the option still counts as given but leaves the text empty. That is how main tells
// "--script" (read stdin) from no --script at all: Given() is true while the file name is empty.
Option& Option::ValueOptional() {
    m_option->expected(0, 1);
    return *this;
}

Option& Option::Delimiter(char separator) {
    m_option->delimiter(separator);
    return *this;
}

Option& Option::Hidden() {
    m_option->group("");
    return *this;
}

// The type of the bounds picks the conversion: with int bounds a value such as 2.5 does not
// convert and is refused, while the double overload takes it.
Option& Option::Range(int min, int max) {
    m_option->check(CLI::Range(min, max));
    return *this;
}

Option& Option::Range(double min, double max) {
    m_option->check(CLI::Range(min, max));
    return *this;
}

Option& Option::OneOf(const std::vector<std::string>& names) {
    m_option->check(CLI::IsMember(names));
    return *this;
}

Option& Option::Positive() {
    m_option->check(CLI::PositiveNumber);
    return *this;
}

bool Option::Given() const { return m_option->count() > 0; }

// CLI11 keeps a reference to the variable and writes it during the parse, so it must outlive the
// Program. An option that is not given leaves it alone: main's "GBK" stays the code page unless
// --codepage replaces it.
Option Command::Add(const std::string& name, std::string& into, const std::string& help) {
    return Option(m_app->add_option(name, into, help));
}

Option Command::Add(const std::string& name, int& into, const std::string& help) {
    return Option(m_app->add_option(name, into, help));
}

Option Command::Add(const std::string& name, std::int64_t& into, const std::string& help) {
    return Option(m_app->add_option(name, into, help));
}

Option Command::Add(const std::string& name, std::size_t& into, const std::string& help) {
    return Option(m_app->add_option(name, into, help));
}

Option Command::Add(const std::string& name, double& into, const std::string& help) {
    return Option(m_app->add_option(name, into, help));
}

// The target stays empty when the option is not given, which tells an absent value from an empty
// one.
Option Command::Add(const std::string& name, std::optional<std::string>& into,
                    const std::string& help) {
    return Option(m_app->add_option(name, into, help));
}

Option Command::Add(const std::string& name, std::vector<std::string>& into,
                    const std::string& help) {
    return Option(m_app->add_option(name, into, help));
}

Option Command::Flag(const std::string& name, bool& into, const std::string& help) {
    return Option(m_app->add_flag(name, into, help));
}

// The parent app owns the new one; the returned handle is valid only as long as the Program lives.
Command Command::Subcommand(const std::string& name, const std::string& help) {
    return Command(m_app->add_subcommand(name, help));
}

bool Command::Parsed() const { return m_app->parsed(); }

// The base is built before m_program exists, so it starts with null and gets the real app in the
// body.
Program::Program(const std::string& description, const std::string& name)
    : Command(nullptr), m_program(std::make_unique<CLI::App>(description, name)) {
    m_app = m_program.get();
}

// Defined here because destroying the unique_ptr needs the complete CLI::App, which the header
// only declares.
Program::~Program() = default;

void Program::RequireSubcommand() { m_program->require_subcommand(1); }

void Program::Fallthrough() { m_program->fallthrough(); }

void Program::VersionFlag(const std::string& name, const std::string& text) {
    m_program->set_version_flag(name, text);
}

void Program::Footer(const std::string& text) { m_program->footer(text); }

std::string Program::Help() const { return m_program->help(); }

ParseResult Program::Parse(int argc, const char* const* argv) {
    ParseResult result;
    // CLI11 ends a parse by throwing for help and version as well as for errors. Without an
    // exception the result keeps its defaults, Run and status 0.
    try {
        m_program->parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        std::ostringstream out;
        std::ostringstream err;
        // The texts go into strings, so nothing is printed until the caller passes the result to
        // Exit.
        result.exitCode = m_program->exit(e, out, err);
        result.message = e.what();
        result.out = out.str();
        result.err = err.str();
        const std::string kind = e.get_name();
        result.outcome = kind == "CallForHelp" || kind == "CallForAllHelp"
                             ? ParseResult::Outcome::Help
                         : kind == "CallForVersion" ? ParseResult::Outcome::Version
                                                    : ParseResult::Outcome::Error;
    }
    return result;
}

int Program::Exit(const ParseResult& result) {
    std::cout << result.out << std::flush;
    std::cerr << result.err << std::flush;
    return result.exitCode;
}

}  // namespace ordelin::cmdline
