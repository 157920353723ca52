// Temporary folders and whole-file reads and writes for tests.
#ifndef ORDELIN_TESTS_SUPPORT_FILES_H
#define ORDELIN_TESTS_SUPPORT_FILES_H

#include <string>

namespace ordelin::testsupport {

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes. Throws std::runtime_error when it cannot be made.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "ordelin-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return m_path; }
    // Path() + "/" + name
    std::string File(const std::string& name) const;

private:
    std::string m_path;
};

// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Replaces a file's content; false when it cannot be written.
bool WriteFile(const std::string& path, const std::string& content);

}  // namespace ordelin::testsupport

#endif  // ORDELIN_TESTS_SUPPORT_FILES_H
