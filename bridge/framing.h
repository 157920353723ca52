// The browsers' native-messaging channel: every message is a 32-bit length in
// the machine's byte order followed by that many bytes of UTF-8 JSON. The
// streams must be binary (no newline translation) and are flushed after every
// message, since the browser waits for whole frames.
#ifndef ORDELIN_BRIDGE_FRAMING_H
#define ORDELIN_BRIDGE_FRAMING_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

namespace ordelin::bridge {

// A request larger than this is refused; its body is read and dropped so the
// next frame starts where it should.
constexpr std::size_t MAX_REQUEST_BYTES = 64 * 1024;
// The browsers drop the port on a larger message from the host.
constexpr std::size_t MAX_REPLY_BYTES = 1024 * 1024;

enum class FrameStatus {
    Message,   // *body holds one whole message
    TooLarge,  // a frame over the bound went by; *declaredSize says how big it claimed to be
    End,       // end of input, or a frame cut short by it: nothing more will come
};

struct FrameRead {
    FrameStatus status = FrameStatus::End;
    std::uint32_t declaredSize = 0;
};

// Reads up to n bytes into to: the count read, 0 at the end of input, below
// 0 on an error (taken as the end).
using ByteReader = std::function<long(char* to, std::size_t n)>;

// Reads the next frame, gathering split reads; a zero length is a Message
// with an empty body. The body is read straight into *body, which is sized
// once for it, so no other buffer of ours holds request bytes.
FrameRead ReadFrame(const ByteReader& read, std::string* body,
                    std::size_t maxBytes = MAX_REQUEST_BYTES);
// The same from a stream (tests).
FrameRead ReadFrame(std::istream& in, std::string* body, std::size_t maxBytes = MAX_REQUEST_BYTES);

// Writes one frame and flushes. False when the stream failed, or when the body
// does not fit the length field (nothing is written then).
bool WriteFrame(std::ostream& out, const std::string& body);

}  // namespace ordelin::bridge

#endif  // ORDELIN_BRIDGE_FRAMING_H
