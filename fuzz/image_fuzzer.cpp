// libFuzzer harness for the software token's image parser. Properties:
// parsing never crashes, and whatever parses is in canonical form, so it
// serialises back to the very same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_target.h"
#include "softtoken/image.h"

namespace {

using namespace ordelin::softtoken;

void CheckImage(const uint8_t* data, size_t size) {
    TokenImage image;
    if (ParseImage(data, size, &image) != ParseError::None) return;
    const ordelin::SecureBytes again = SerializeImage(image);
    if (again.size() != size || std::memcmp(again.data(), data, size) != 0) std::abort();
    uint64_t used = 0;
    for (const auto& [id, content] : image.files) used += content.size();
    if (used > image.capacity || image.serial.size() > MAX_SERIAL_LENGTH) std::abort();
}

void PutU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CheckImage(data, size);
    // The length and checksum stop nearly every mutation at the door; try the
    // input again with both fixed up, so the structure checks are reached too.
    if (size >= IMAGE_HEADER_SIZE + 4 && size <= MAX_IMAGE_SIZE) {
        ordelin::SecureBytes fixed(data, data + size);
        PutU32(fixed.data() + 12, static_cast<uint32_t>(size));
        PutU32(fixed.data() + size - 4, Crc32(fixed.data(), size - 4));
        CheckImage(fixed.data(), size);
    }
    return 0;
}
