// User names as the server keeps them: Unicode NFC, no surrounding white space, so that the
// composed and decomposed forms of one name are one user.
#ifndef ORDELIN_SERVER_USER_NAME_H
#define ORDELIN_SERVER_USER_NAME_H

#include <optional>
#include <string>

namespace ordelin::server {

// The name in NFC with white space trimmed from both ends, or nothing when the input is not
// UTF-8, holds a control character, or is empty or longer than 64 bytes afterwards.
std::optional<std::string> NormalUserName(const std::string& name);

// Whether name is already a normal user name.
bool ValidUserName(const std::string& name);

}  // namespace ordelin::server

#endif  // ORDELIN_SERVER_USER_NAME_H
