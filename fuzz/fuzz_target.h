// The entry point every fuzz harness defines: libFuzzer calls it, and so does
// the corpus replay program.
#ifndef ORDELIN_FUZZ_FUZZ_TARGET_H
#define ORDELIN_FUZZ_FUZZ_TARGET_H

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

#endif  // ORDELIN_FUZZ_FUZZ_TARGET_H
