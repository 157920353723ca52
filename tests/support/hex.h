// Hex text of bytes and back, for test expectations and fixtures.
#ifndef ORDELIN_TESTS_SUPPORT_HEX_H
#define ORDELIN_TESTS_SUPPORT_HEX_H

#include <cstdint>
#include <string>
#include <vector>

namespace ordelin::testsupport {

// Upper-case hex, two digits a byte.
std::string ToHex(const std::string& bytes);
std::string ToHex(const std::vector<std::uint8_t>& bytes);

// The bytes of an even-length hex text (either case). Throws
// std::invalid_argument on an odd length or a character that is not a hex digit.
std::string FromHex(const std::string& hex);
std::vector<std::uint8_t> BytesFromHex(const std::string& hex);

}  // namespace ordelin::testsupport

#endif  // ORDELIN_TESTS_SUPPORT_HEX_H
