/*
 * Hashes a byte stream on the calling thread at first and moves to a helper thread once the stream
 * grows large. From then on Update is the producer and HelperLoop the consumer of queue_, with
 * used buffers coming back through spare_. Finalize and Reset join the helper before touching
 * md5_, because the helper updates it without holding lock_.
 */
#include "network/StreamMD5.h"

#include <cstring>

void StreamMD5::Update(const void* data, size_t length) {
    if (length == 0) return;
    fed_ += int64_t(length);
    if (!helper_.Joinable() && fed_ <= int64_t(InlineLimit)) {
        md5_.UpdateHash(data, length);
        return;
    }
    if (!helper_.Joinable()) StartHelper();
    std::unique_lock<std::mutex> guard(lock_);
    // A block larger than MaxQueued could never fit, so an empty queue admits it whatever queued_
    // says.
    wake_.wait(guard, [&] { return queued_ + length <= MaxQueued || queue_.empty(); });
    Block block;
    if (!spare_.empty()) {
        block = std::move(spare_.back());
        spare_.pop_back();
    }
    block.assign(static_cast<const char*>(data), static_cast<const char*>(data) + length);
    queued_ += length;
    queue_.push_back(std::move(block));
    wake_.notify_all();
}

void StreamMD5::Finalize(unsigned char* digest) {
    StopHelper();
    md5_.FinalizeHash(digest);
}

CStr StreamMD5::FinalizeHex() {
    StopHelper();
    return md5_.FinalizeHashHex();
}

void StreamMD5::Reset() {
    StopHelper();
    md5_.Reset();
    fed_ = 0;
}

void StreamMD5::StartHelper() {
    stopping_ = false;
    helper_ = KThread("StreamMD5", [this] { HelperLoop(); });
}

void StreamMD5::StopHelper() {
    if (!helper_.Joinable()) return;
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    helper_.Join();
}

void StreamMD5::HelperLoop() {
    for (;;) {
        Block block;
        {
            std::unique_lock<std::mutex> guard(lock_);
            wake_.wait(guard, [&] { return stopping_ || !queue_.empty(); });
            // Tested after the wait so that a stop still drains the queued blocks; leaving earlier
            // would lose bytes from the digest.
            if (queue_.empty()) return;
            block = std::move(queue_.front());
            queue_.pop_front();
        }
        md5_.UpdateHash(block.data(), block.size());
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Must precede the move, which takes the block's size with it.
            queued_ -= block.size();
            spare_.push_back(std::move(block));
        }
        wake_.notify_all();
    }
}
