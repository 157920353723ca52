// Standard input read on a thread of its own, so the program hears at once
// when the browser goes away, even while the main thread waits on a dialog:
// the end of input aborts the dialog, and the main thread then ends.
#ifndef ORDELIN_BRIDGE_FRAME_QUEUE_H
#define ORDELIN_BRIDGE_FRAME_QUEUE_H

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bridge/framing.h"

namespace ordelin::bridge {

struct Frame {
    FrameRead read;
    std::string body;  // the caller wipes it once handled
};

class FrameQueue {
public:
    // Starts reading frames from read. onEnd runs on the reading thread when
    // the input ends (or fails), before Next reports the end.
    FrameQueue(ByteReader read, std::function<void()> onEnd);
    ~FrameQueue();
    FrameQueue(const FrameQueue&) = delete;
    FrameQueue& operator=(const FrameQueue&) = delete;

    // The next frame in order; nullopt once the input has ended and every
    // frame read before its end has been taken.
    std::optional<Frame> Next();

private:
    struct Shared {
        std::mutex lock;
        std::condition_variable ready;
        std::deque<Frame> frames;
        bool ended = false;
    };
    // Shared with the reading thread, which may still be blocked in a read
    // when the program ends: it is left to run out with the process.
    std::shared_ptr<Shared> m_shared;
};

}  // namespace ordelin::bridge

#endif  // ORDELIN_BRIDGE_FRAME_QUEUE_H
