// Helpers shared by the crypto tests.
#ifndef ORDELIN_TESTS_CRYPTO_TEST_SUPPORT_H
#define ORDELIN_TESTS_CRYPTO_TEST_SUPPORT_H

#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/hex.h"

namespace crypto_test {

using Bytes = std::vector<uint8_t>;
using ordelin::testsupport::BytesFromHex;

inline Bytes FromText(const std::string& text) { return Bytes(text.begin(), text.end()); }

// One line of a vector file: key plaintext ciphertext.
struct Vector {
    std::string where;  // file:line, for failure messages
    Bytes key, plaintext, ciphertext;
};

// Reads a vector file from the test data folder; '#' starts a comment line.
inline std::vector<Vector> LoadVectors(const std::string& name) {
    const std::string path = std::string(ORDELIN_CRYPTO_VECTORS_DIR) + "/" + name;
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::vector<Vector> vectors;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string key, plaintext, ciphertext;
        if (!(fields >> key >> plaintext >> ciphertext))
            throw std::runtime_error(path + ":" + std::to_string(number) + ": bad line");
        vectors.push_back({name + ":" + std::to_string(number), BytesFromHex(key),
                           BytesFromHex(plaintext), BytesFromHex(ciphertext)});
    }
    return vectors;
}

// A deterministic byte pattern, distinct for each seed.
inline Bytes Pattern(std::size_t n, uint8_t seed) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + 37 * i + (i >> 3));
    return out;
}

}  // namespace crypto_test

#endif  // ORDELIN_TESTS_CRYPTO_TEST_SUPPORT_H
