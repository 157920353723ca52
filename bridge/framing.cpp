/*
 * Moves whole messages over a byte stream by putting a four-byte length in front of each body.
 * ReadExactly hides short reads, and Skip keeps the stream aligned after a frame over the bound.
 * An input that stops inside a frame gives the same End as one that stops between frames.
 */
#include "bridge/framing.h"

#include <algorithm>
#include <cstring>
#include <istream>
#include <limits>
#include <ostream>

#include "crypto/secure_bytes.h"

namespace ordelin::bridge {

namespace {

// Reads exactly n bytes unless the input ends first.
bool ReadExactly(const ByteReader& read, char* to, std::size_t n) {
    while (n > 0) {
        const long got = read(to, n);
        // Zero and negative counts both stop the loop; bytes already stored stay in the caller's
        // buffer.
        if (got <= 0) return false;
        to += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// Drops n bytes of a frame that will not be answered with its content.
bool Skip(const ByteReader& in, std::uint32_t n) {
    char chunk[4096];
    while (n > 0) {
        // 10000 bytes go by as 4096, 4096 and 1808.
        const std::size_t step = std::min<std::size_t>(n, sizeof chunk);
        if (!ReadExactly(in, chunk, step)) {
            SecureWipe(chunk, sizeof chunk);
            return false;
        }
        n -= static_cast<std::uint32_t>(step);
    }
    SecureWipe(chunk, sizeof chunk);
    return true;
}

}  // namespace

FrameRead ReadFrame(std::istream& in, std::string* body, std::size_t maxBytes) {
    const ByteReader read = [&in](char* to, std::size_t n) -> long {
        // A short read marks the stream as failed, but gcount still reports what arrived; the next
        // call then gives 0.
        in.read(to, static_cast<std::streamsize>(n));
        return static_cast<long>(in.gcount());
    };
    return ReadFrame(read, body, maxBytes);
}

FrameRead ReadFrame(const ByteReader& in, std::string* body, std::size_t maxBytes) {
    // Starts as End, so the early returns below report the end without setting it.
    FrameRead r;
    body->clear();
    char header[sizeof(std::uint32_t)];
    if (!ReadExactly(in, header, sizeof header)) return r;
    std::uint32_t size = 0;
    std::memcpy(&size, header, sizeof size);  // native byte order, as the browser writes it
    r.declaredSize = size;
    // Checked before the resize, so a header cannot make us allocate more than maxBytes. A size
    // equal to the bound is accepted.
    if (size > maxBytes) {
        r.status = Skip(in, size) ? FrameStatus::TooLarge : FrameStatus::End;
        return r;
    }
    body->resize(size);
    if (size > 0 && !ReadExactly(in, body->data(), size)) {
        SecureWipe(body->data(), body->size());  // a cut-off request may still hold a PIN
        body->clear();
        return r;
    }
    r.status = FrameStatus::Message;
    return r;
}

bool WriteFrame(std::ostream& out, const std::string& body) {
    if (body.size() > std::numeric_limits<std::uint32_t>::max()) return false;
    const auto size = static_cast<std::uint32_t>(body.size());
    char header[sizeof size];
    std::memcpy(header, &size, sizeof size);
    out.write(header, sizeof header);
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
    out.flush();
    // A failed write or flush leaves its mark on the stream, so one test at the end covers all
    // three.
    return static_cast<bool>(out);
}

}  // namespace ordelin::bridge
