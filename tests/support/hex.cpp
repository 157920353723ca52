#include "tests/support/hex.h"

#include <stdexcept>

namespace ordelin::testsupport {

namespace {

const char DIGITS[] = "0123456789ABCDEF";

int DigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

template <typename Out>
Out Decode(const std::string& hex) {
    if (hex.size() % 2 != 0) throw std::invalid_argument("odd number of hex digits: " + hex);
    Out out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = DigitValue(hex[i]);
        const int low = DigitValue(hex[i + 1]);
        if (high < 0 || low < 0) throw std::invalid_argument("not a hex digit in: " + hex);
        out.push_back(static_cast<typename Out::value_type>(high * 16 + low));
    }
    return out;
}

template <typename In>
std::string Encode(const In& bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const auto b : bytes) {
        const auto value = static_cast<unsigned char>(b);
        out.push_back(DIGITS[value >> 4]);
        out.push_back(DIGITS[value & 15]);
    }
    return out;
}

}  // namespace

std::string ToHex(const std::string& bytes) { return Encode(bytes); }
std::string ToHex(const std::vector<std::uint8_t>& bytes) { return Encode(bytes); }
std::string FromHex(const std::string& hex) { return Decode<std::string>(hex); }
std::vector<std::uint8_t> BytesFromHex(const std::string& hex) {
    return Decode<std::vector<std::uint8_t>>(hex);
}

}  // namespace ordelin::testsupport
