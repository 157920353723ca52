#include "server/service/log.h"

#include <nlohmann/json.hpp>

namespace ordelin::server {
namespace {

const char* LevelName(LogLevel level) {
    switch (level) {
        case LogLevel::Error:
            return "error";
        case LogLevel::Warning:
            return "warning";
        case LogLevel::Notice:
            return "notice";
        case LogLevel::Info:
            return "info";
    }
    return "info";
}

// A value as it stands in a text line: bare when it is plain, else quoted with escapes, so
// that a user name can never start a line or a field of its own.
std::string TextValue(const std::string& value) {
    bool plain = !value.empty();
    for (unsigned char c : value) {
        if (c <= 0x20 || c == '"' || c == '\\' || c == '=' || c >= 0x7F) plain = false;
    }
    if (plain) return value;
    std::string quoted = "\"";
    for (unsigned char c : value) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            static const char HEX[] = "0123456789abcdef";
            quoted += "\\x";
            quoted += HEX[c >> 4];
            quoted += HEX[c & 15];
        } else {
            quoted += static_cast<char>(c);
        }
    }
    return quoted + "\"";
}

}  // namespace

std::string Log::Format(LogLevel level, const std::string& event, const LogFields& fields) const {
    std::string line = "<" + std::to_string(static_cast<int>(level)) + ">";
    if (m_format == LogFormat::Json) {
        nlohmann::ordered_json object;
        object["level"] = LevelName(level);
        object["event"] = event;
        for (const auto& [name, value] : fields) object[name] = value;
        // Invalid UTF-8 (a name that was refused) becomes U+FFFD instead of failing.
        return line + object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    line += event;
    for (const auto& [name, value] : fields) line += " " + name + "=" + TextValue(value);
    return line;
}

void Log::Write(LogLevel level, const std::string& event, const LogFields& fields) {
    const std::string line = Format(level, event, fields) + "\n";
    std::lock_guard<std::mutex> lock(m_mutex);
    std::fwrite(line.data(), 1, line.size(), m_out);
    std::fflush(m_out);
}

}  // namespace ordelin::server
