// tdes-oracle KEYHEX TEXT: the text's bytes enciphered with three-key triple
// DES in ECB mode, PKCS #7 padding, by OpenSSL; upper-case hex on stdout.
// The demo checks the control's answer with it, as a page's server would.
#include <iostream>
#include <string>

#include "oracle.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: tdes-oracle KEYHEX TEXT\n";
        return 2;
    }
    const std::string keyHex = argv[1];
    if (keyHex.size() != 48 ||
        keyHex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        std::cerr << "tdes-oracle: the key must be 48 hex digits\n";
        return 2;
    }
    try {
        std::cout << ordelin::integration::OpenSslTripleDesEcb(
                         ordelin::integration::FromHex(keyHex), argv[2])
                  << '\n';
    } catch (const std::exception& e) {
        std::cerr << "tdes-oracle: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
