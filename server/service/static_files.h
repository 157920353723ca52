// The example pages: files of one folder served at /, never anything outside it.
#ifndef ORDELIN_SERVER_SERVICE_STATIC_FILES_H
#define ORDELIN_SERVER_SERVICE_STATIC_FILES_H

#include <optional>
#include <string>

namespace ordelin::server {

struct StaticFile {
    std::string contentType;
    std::string body;
};

class StaticFiles {
public:
    // folder: served at /; empty serves nothing.
    explicit StaticFiles(const std::string& folder);

    // The file a request path names, or nothing (the service answers 404). Refused: a path
    // that does not decode, holds a NUL (sent or %00), a backslash or a ".." segment, and
    // anything that resolves (through symbolic links too) outside the folder. "/" and
    // "/dir/" serve index.html.
    std::optional<StaticFile> Find(const std::string& path) const;

private:
    std::string m_root;  // the folder's real path, or empty
};

}  // namespace ordelin::server

#endif  // ORDELIN_SERVER_SERVICE_STATIC_FILES_H
