#include "bridge/frame_queue.h"

#include <thread>
#include <utility>

#include "crypto/secure_bytes.h"

namespace ordelin::bridge {

FrameQueue::FrameQueue(ByteReader read, std::function<void()> onEnd)
    : m_shared(std::make_shared<Shared>()) {
    std::thread([shared = m_shared, read = std::move(read), onEnd = std::move(onEnd)] {
        for (;;) {
            Frame frame;
            frame.read = ReadFrame(read, &frame.body);
            if (frame.read.status == FrameStatus::End) break;
            std::lock_guard<std::mutex> hold(shared->lock);
            shared->frames.push_back(std::move(frame));
            shared->ready.notify_one();
        }
        // onEnd first: the main thread learns of the end only after it ran, so
        // whatever onEnd reaches is still alive (the program ends once Next
        // says so), and a dialog it aborts is gone before the end is handled.
        if (onEnd) onEnd();
        std::lock_guard<std::mutex> hold(shared->lock);
        shared->ended = true;
        shared->ready.notify_one();
    }).detach();
}

FrameQueue::~FrameQueue() {
    std::lock_guard<std::mutex> hold(m_shared->lock);
    for (Frame& f : m_shared->frames) SecureWipe(f.body.data(), f.body.size());
    m_shared->frames.clear();
}

std::optional<Frame> FrameQueue::Next() {
    std::unique_lock<std::mutex> hold(m_shared->lock);
    m_shared->ready.wait(hold, [&] { return !m_shared->frames.empty() || m_shared->ended; });
    if (m_shared->frames.empty()) return std::nullopt;
    Frame f = std::move(m_shared->frames.front());
    m_shared->frames.pop_front();
    return f;
}

}  // namespace ordelin::bridge
