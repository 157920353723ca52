// A tiny case reporter for the programs run under Wine: one line per case and
// a final "N passed, M failed" that tests/wine/run.sh reads.
#ifndef ORDELIN_TESTS_WINE_CHECK_H
#define ORDELIN_TESTS_WINE_CHECK_H

#include <cstdio>
#include <string>

namespace wine_check {

inline int passedCount = 0;
inline int failedCount = 0;

inline bool Check(bool ok, const std::string& name, const std::string& detail = "") {
    if (ok) {
        ++passedCount;
        std::printf("ok   %s\n", name.c_str());
    } else {
        ++failedCount;
        std::printf("FAIL %s%s%s\n", name.c_str(), detail.empty() ? "" : ": ", detail.c_str());
    }
    std::fflush(stdout);
    return ok;
}

inline std::string Hex(long value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(value));
    return text;
}

inline int Summary() {
    std::printf("%d passed, %d failed\n", passedCount, failedCount);
    std::fflush(stdout);
    return failedCount == 0 ? 0 : 1;
}

}  // namespace wine_check

#endif  // ORDELIN_TESTS_WINE_CHECK_H
