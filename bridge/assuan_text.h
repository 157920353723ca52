// The text side of the Assuan protocol as the pinentry programs speak it:
// escaping what we send, reading what they answer. Lines are at most 1000
// bytes before the newline; a longer one makes a pinentry drop the connection
// without a word.
#ifndef ORDELIN_BRIDGE_ASSUAN_TEXT_H
#define ORDELIN_BRIDGE_ASSUAN_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ordelin::bridge {

constexpr std::size_t ASSUAN_MAX_LINE = 1000;  // bytes, without the newline

// "COMMAND ARGUMENT" with '%', CR, LF and every other control byte escaped
// as %XX, cut (at a character boundary, never inside an escape) so the line
// fits ASSUAN_MAX_LINE; a cut text ends in "...".
std::string AssuanCommand(const std::string& command, const std::string& utf8);

// What a pinentry answered to a command.
enum class AssuanReplyKind {
    Ok,       // "OK ..."
    Error,    // "ERR CODE TEXT"
    Data,     // "D DATA"
    Status,   // "S ...", "# ...": information, read on
    Invalid,  // anything else
};

// Splits one line (without its newline). Data is percent-decoded into *data
// (appended, so the caller keeps it in a buffer it wipes); an error's code
// goes into *code.
AssuanReplyKind ParseAssuanLine(std::string_view line, std::string* data, std::uint32_t* code);

// The gpg-error codes a pinentry reports (the low 16 bits of CODE).
constexpr std::uint32_t GPG_ERR_CANCELED = 99;  // Escape, the Cancel button
constexpr std::uint32_t GPG_ERR_TIMEOUT = 62;   // SETTIMEOUT expired
inline std::uint32_t GpgErrorCode(std::uint32_t code) { return code & 0xFFFFu; }

}  // namespace ordelin::bridge

#endif  // ORDELIN_BRIDGE_ASSUAN_TEXT_H
