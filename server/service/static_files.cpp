/*
 * Turns a request path into the bytes and content type of a file under one root. The root is
 * resolved once at construction, and Find then works on its own copies, so lookups share no
 * changing state. Checks run in a fixed order: decode, reject bad characters and segments, resolve
 * links, compare with the root, and only then open and read. Every failure gives the same empty
 * result.
 */
#include "server/service/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>

namespace ordelin::server {
namespace {

constexpr off_t MAX_FILE_BYTES = 16 << 20;

// A plus sign stays a plus sign. Decoding is a single pass, so "%2541" becomes "%41" and not "A".
std::optional<std::string> PercentDecode(const std::string& path) {
    std::string out;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%') {
            out += path[i];
            continue;
        }
        if (i + 2 >= path.size()) return std::nullopt;
        const std::string digits = path.substr(i + 1, 2);
        // Checked first because stoi would accept a sign or a space and throw on other text.
        if (digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
            return std::nullopt;
        }
        out += static_cast<char>(std::stoi(digits, nullptr, 16));
        i += 2;
    }
    return out;
}

std::string RealPath(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
    return real ? std::string(real.get()) : std::string();
}

// The match is case-sensitive, so "A.PNG" falls through to the default type.
const char* ContentType(const std::string& path) {
    static const struct {
        const char* extension;
        const char* type;
    } TYPES[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".txt", "text/plain; charset=utf-8"},
    };
    for (const auto& entry : TYPES) {
        const std::string extension = entry.extension;
        if (path.size() > extension.size() &&
            path.compare(path.size() - extension.size(), extension.size(), extension) == 0) {
            return entry.type;
        }
    }
    return "application/octet-stream";
}

}  // namespace

StaticFiles::StaticFiles(const std::string& folder) {
    // A folder that cannot be resolved leaves m_root empty, and Find then refuses every path.
    if (!folder.empty()) m_root = RealPath(folder);
}

std::optional<StaticFile> StaticFiles::Find(const std::string& path) const {
    if (m_root.empty() || path.empty() || path[0] != '/') return std::nullopt;
    const auto decoded = PercentDecode(path);
    if (!decoded || decoded->find('\0') != std::string::npos ||
        decoded->find('\\') != std::string::npos) {
        return std::nullopt;
    }
    std::string relative = *decoded;
    // Runs on the decoded text, so "%2e%2e" is caught too; "a..b" is an ordinary name.
    for (std::size_t start = 1; start <= relative.size();) {
        std::size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        if (relative.compare(start, end - start, "..") == 0 && end - start == 2) {
            return std::nullopt;
        }
        start = end + 1;
    }
    if (relative.back() == '/') relative += "index.html";
    // Symbolic links inside the folder are followed only while they stay inside it.
    const std::string real = RealPath(m_root + relative);
    // The added slash keeps a root of /srv/www from matching /srv/www2/x.
    if (real.empty() || real.compare(0, m_root.size() + 1, m_root + "/") != 0) {
        return std::nullopt;
    }
    struct Descriptor {
        int fd;
        ~Descriptor() {
            if (fd >= 0) close(fd);
        }
    } const descriptor{open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    const int fd = descriptor.fd;
    if (fd < 0) return std::nullopt;
    struct stat info {};
    // Asks the open descriptor, so type and size belong to the file being read.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > MAX_FILE_BYTES) {
        return std::nullopt;
    }
    StaticFile file{ContentType(real), std::string(static_cast<std::size_t>(info.st_size), '\0')};
    std::size_t got = 0;
    while (got < file.body.size()) {
        const ssize_t n = read(fd, file.body.data() + got, file.body.size() - got);
        // Zero means the file shrank after fstat; giving up avoids a body padded with NULs.
        if (n <= 0) return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    return file;
}

}  // namespace ordelin::server
