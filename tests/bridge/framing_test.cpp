/*
 * Checks the framing of messages, a four-byte length in the machine's byte order followed by the
 * body, in both directions. Frames are built by Header and Frame here, then read back through a
 * stream, through a descriptor-like reader and through FrameQueue. DribbleBuf and Dribble cut the
 * same bytes into short reads, since a reader must not count on a length or body arriving whole.
 * Reading is sequential, so after an oversize frame the reader must stand exactly at the next
 * length or everything after it is misread.
 */
#include "bridge/framing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <istream>
#include <memory>
#include <optional>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "bridge/frame_queue.h"

namespace ordelin::bridge {
namespace {

std::string Header(std::uint32_t size) {
    std::string h(sizeof size, '\0');
    std::memcpy(h.data(), &size, sizeof size);
    return h;
}

std::string Frame(const std::string& body) {
    return Header(static_cast<std::uint32_t>(body.size())) + body;
}

// Hands out its bytes a few at a time, as a pipe does when the writer is slow.
class DribbleBuf : public std::streambuf {
public:
    DribbleBuf(std::string bytes, std::size_t step) : m_bytes(std::move(bytes)), m_step(step) {}

protected:
    // Exposes the next few bytes as the read area and returns the first without consuming it, as
    // the stream expects. The step must be at least 1, or the position would not advance.
    int_type underflow() override {
        if (m_pos >= m_bytes.size()) return traits_type::eof();
        const std::size_t n = std::min(m_step, m_bytes.size() - m_pos);
        char* p = m_bytes.data() + m_pos;
        setg(p, p, p + n);
        m_pos += n;
        return traits_type::to_int_type(*p);
    }

private:
    std::string m_bytes;
    std::size_t m_step;
    std::size_t m_pos = 0;
};

TEST(Framing, ReadsFramesWhateverTheReadsAreSplitInto) {
    const std::string stream = Frame("{\"id\":1}") + Frame("") + Frame("{\"id\":2}");
    // The three frames take 28 bytes. With step 1 each length arrives in four reads; with 4096 the
    // whole stream is there at once, and ReadFrame must take just its own frame.
    for (std::size_t step : {1, 3, 5, 4096}) {
        SCOPED_TRACE(step);
        DribbleBuf buf(stream, step);
        std::istream in(&buf);
        std::string body;
        EXPECT_EQ(ReadFrame(in, &body).status, FrameStatus::Message);
        EXPECT_EQ(body, "{\"id\":1}");
        EXPECT_EQ(ReadFrame(in, &body).status, FrameStatus::Message);  // zero length
        EXPECT_EQ(body, "");
        EXPECT_EQ(ReadFrame(in, &body).status, FrameStatus::Message);
        EXPECT_EQ(body, "{\"id\":2}");
        EXPECT_EQ(ReadFrame(in, &body).status, FrameStatus::End);
    }
}

TEST(Framing, OversizeFrameIsSkippedAndTheNextOneRead) {
    const std::string big(MAX_REQUEST_BYTES + 1, 'x');
    std::istringstream in(Frame(big) + Frame("next"));
    std::string body;
    const FrameRead r = ReadFrame(in, &body);
    EXPECT_EQ(r.status, FrameStatus::TooLarge);
    // The body is dropped but its length is reported, one byte over the bound; the exact bound
    // below is still accepted.
    EXPECT_EQ(r.declaredSize, MAX_REQUEST_BYTES + 1);
    EXPECT_EQ(ReadFrame(in, &body).status, FrameStatus::Message);
    EXPECT_EQ(body, "next");

    std::istringstream exact(Frame(std::string(MAX_REQUEST_BYTES, 'y')));
    EXPECT_EQ(ReadFrame(exact, &body).status, FrameStatus::Message);
    EXPECT_EQ(body.size(), MAX_REQUEST_BYTES);
}

TEST(Framing, InputEndingMidFrameEndsTheStream) {
    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case cases[] = {
        {"nothing", ""},
        {"part of a length", Header(5).substr(0, 2)},
        {"a length and part of its body", Header(10) + "{\"id\""},
        {"an oversize length with part of its body", Header(1u << 30) + "abc"},
    };
    // A frame cut short counts as the end, even an oversize one: 1 GiB is announced, three bytes
    // come, and the result is End rather than TooLarge. The "stale" text shows that body is
    // cleared even when no message is read.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::istringstream in(c.bytes);
        std::string body = "stale";
        EXPECT_EQ(ReadFrame(in, &body).status, FrameStatus::End);
        EXPECT_EQ(body, "");
    }
}

TEST(Framing, WritesLengthInNativeOrderThenBody) {
    std::ostringstream out;
    // The accented letter takes two bytes in UTF-8, so the length must be 10 bytes for 9
    // characters. The empty body that follows is written as a length of zero and nothing more.
    ASSERT_TRUE(WriteFrame(out, "{\"a\":\"\xc3\xa9\"}"));
    ASSERT_TRUE(WriteFrame(out, ""));
    EXPECT_EQ(out.str(), Frame("{\"a\":\"\xc3\xa9\"}") + Header(0));
}

// A descriptor's reads: at most step bytes each, then the end (0) or an error (-1).
ByteReader Dribble(const std::string& bytes, std::size_t step, long atEnd = 0) {
    // The position sits behind a shared pointer because the lambda cannot change its own captures,
    // and so that copies of the reader continue from one place instead of starting over.
    auto at = std::make_shared<std::size_t>(0);
    return [bytes, step, atEnd, at](char* to, std::size_t n) -> long {
        if (*at == bytes.size()) return atEnd;
        const std::size_t k = std::min({n, step, bytes.size() - *at});
        std::memcpy(to, bytes.data() + *at, k);
        *at += k;
        return static_cast<long>(k);
    };
}

TEST(Framing, ReadsFromADescriptorInAnySplitAndStopsOnAnError) {
    // The 5000-byte body is longer than the largest step, so it needs more than one read in every
    // round.
    const std::string two = Frame("{\"id\": 1}") + Frame(std::string(5000, 'p'));
    for (std::size_t step : {1u, 3u, 4096u}) {
        const ByteReader read = Dribble(two, step);
        std::string body;
        EXPECT_EQ(ReadFrame(read, &body).status, FrameStatus::Message) << step;
        EXPECT_EQ(body, "{\"id\": 1}");
        EXPECT_EQ(ReadFrame(read, &body).status, FrameStatus::Message) << step;
        EXPECT_EQ(body, std::string(5000, 'p'));
        EXPECT_EQ(ReadFrame(read, &body).status, FrameStatus::End) << step;
    }
    // An error in the middle of a body ends the input; nothing of it is kept.
    const std::string cut = Frame("{\"pin\": \"1234\"}").substr(0, 12);
    // The cut keeps the 4-byte length and 8 of the 15 body bytes, so the error comes after part of
    // the body has already been read.
    std::string body;
    EXPECT_EQ(ReadFrame(Dribble(cut, 2, -1), &body).status, FrameStatus::End);
    EXPECT_EQ(body, "");
}

TEST(FrameQueue, HandsOverFramesInOrderThenTheEnd) {
    // Atomic, so the count holds whichever thread the queue runs its callback on.
    std::atomic<int> ended{0};
    FrameQueue queue(
        Dribble(Frame("a") + Frame("bb") + Header(70000) + std::string(70000, 'x') + Frame("c"), 7),
        [&] { ++ended; });
    std::vector<std::string> got;
    // The type is written bridge::Frame because the helper function Frame above hides the plain
    // name. The oversize frame keeps its place in the order, so its error can be sent between the
    // right replies.
    while (std::optional<bridge::Frame> f = queue.Next())
        got.push_back(f->read.status == FrameStatus::TooLarge ? "too large" : f->body);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "bb", "too large", "c"}));
    EXPECT_EQ(ended, 1);
    // Asking again after the end gives the end again; it must not wait for input.
    EXPECT_FALSE(queue.Next());
}

}  // namespace
}  // namespace ordelin::bridge
