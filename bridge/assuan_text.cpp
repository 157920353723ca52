/*
 * Builds one bounded line from a command and its argument, and sorts a received line into a reply
 * kind while pulling out its payload. AssuanCommand escapes with the same %XX form that
 * ParseAssuanLine decodes. Both work on a single line and keep no state between calls.
 */
#include "bridge/assuan_text.h"

#include <vector>

namespace ordelin::bridge {

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The word must stand alone: either the line ends there or a space follows, so "OK" and "OK ready"
// match but "OKAY" does not.
bool StartsWith(std::string_view line, std::string_view w) {
    return line.compare(0, w.size(), w) == 0 && (line.size() == w.size() || line[w.size()] == ' ');
}

}  // namespace

std::string AssuanCommand(const std::string& command, const std::string& utf8) {
    static const char HEX[] = "0123456789ABCDEF";
    static const std::string CUT = "...";
    // The escaped characters, one whole UTF-8 sequence each.
    std::vector<std::string> pieces;
    std::size_t total = command.size() + 1;
    for (std::size_t i = 0; i < utf8.size();) {
        std::size_t end = i + 1;
        while (end < utf8.size() && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) ++end;
        std::string piece;
        for (std::size_t k = i; k < end; ++k) {
            const auto c = static_cast<unsigned char>(utf8[k]);
            if (c == '%' || c < 0x20 || c == 0x7F)
                piece += {'%', HEX[c >> 4], HEX[c & 0xF]};
            else
                piece += static_cast<char>(c);
        }
        total += piece.size();
        pieces.push_back(std::move(piece));
        i = end;
    }
    std::string line = command + " ";
    const bool cut = total > ASSUAN_MAX_LINE;
    for (const std::string& piece : pieces) {
        // Room for the three dots is held back only when the whole text is too long: 1000 bytes go
        // out complete, while 1001 are cut to at most 997 plus the dots.
        if (cut && line.size() + piece.size() + CUT.size() > ASSUAN_MAX_LINE) break;
        line += piece;
    }
    return cut ? line + CUT : line;
}

AssuanReplyKind ParseAssuanLine(std::string_view line, std::string* data, std::uint32_t* code) {
    if (StartsWith(line, "OK")) return AssuanReplyKind::Ok;
    if (StartsWith(line, "S") || StartsWith(line, "#")) return AssuanReplyKind::Status;
    if (StartsWith(line, "ERR")) {
        std::uint32_t value = 0;
        std::size_t i = 4;
        // Digits start after "ERR ", so a bare "ERR" gives 0. Testing the bound before each step
        // keeps the result at or below 268435455 * 10 + 9 = 2684354559, which fits 32 bits.
        for (; i < line.size() && line[i] >= '0' && line[i] <= '9' && value < 0x10000000u; ++i)
            value = value * 10 + static_cast<std::uint32_t>(line[i] - '0');
        *code = value;
        return AssuanReplyKind::Error;
    }
    if (StartsWith(line, "D")) {
        for (std::size_t i = 2; i < line.size(); ++i) {
            // A '%' without two hex digits behind it is kept as plain text; "%41" becomes "A".
            if (line[i] == '%' && i + 2 < line.size() && HexValue(line[i + 1]) >= 0 &&
                HexValue(line[i + 2]) >= 0) {
                data->push_back(
                    static_cast<char>(HexValue(line[i + 1]) * 16 + HexValue(line[i + 2])));
                i += 2;
            } else {
                data->push_back(line[i]);
            }
        }
        return AssuanReplyKind::Data;
    }
    return AssuanReplyKind::Invalid;
}

}  // namespace ordelin::bridge
