#include "network/BlockConfirmer.h"

#include <cstring>

#include "network/UpdateHashData.h"
#include "network/WeakChecksum.h"

BlockConfirmer::BlockConfirmer(const UpdateHashData& hashData, int threads) : hashData_(hashData) {
    try {
        for (int i = 0; i < threads; ++i) helpers_.emplace_back("BlockConfirmer", [this] { HelperLoop(); });
    } catch (...) {
        // Fewer helpers than asked for still work; none at all leaves every
        // window to the engine.
    }
}

BlockConfirmer::~BlockConfirmer() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& helper : helpers_) helper.Join();
}

void BlockConfirmer::Submit(const std::shared_ptr<const Chunk>& chunk, int64_t position, int length) {
    if (helpers_.empty()) return;
    {
        std::lock_guard<std::mutex> guard(lock_);
        Window& window = windows_[position];
        window.chunk = chunk;
        window.length = length;
        queue_.push_back(position);
    }
    wake_.notify_one();
}

bool BlockConfirmer::Take(int64_t position, int length, unsigned char* md5) {
    std::unique_lock<std::mutex> guard(lock_);
    // Windows the scan has passed are no use any more; one a helper is
    // working on goes once the helper is done with it.
    for (auto passed = windows_.begin(); passed != windows_.end() && passed->first < position;) {
        if (passed->second.started && !passed->second.done) {
            passed->second.passed = true;
            ++passed;
        } else {
            passed = windows_.erase(passed);
        }
    }
    auto it = windows_.find(position);
    if (it == windows_.end() || it->second.length != length) return false;
    wake_.wait(guard, [&] { return it->second.done; });
    const bool hashed = it->second.hashed;
    if (hashed) std::memcpy(md5, it->second.md5, sizeof(it->second.md5));
    windows_.erase(it);
    return hashed;
}

void BlockConfirmer::HelperLoop() {
    MD5Helper digest;
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        wake_.wait(guard, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        const int64_t position = queue_.front();
        queue_.pop_front();
        auto it = windows_.find(position);
        if (it == windows_.end()) continue;  // the scan has passed it
        // Map nodes stay put while others are added or erased, and a started
        // window is erased only once it is done.
        Window& window = it->second;
        window.started = true;
        const std::shared_ptr<const Chunk> chunk = window.chunk;
        const int length = window.length;
        guard.unlock();
        unsigned char md5[MD5Helper::DigestLength];
        bool hashed = false;
        try {
            const char* data = chunk->bytes.data() + (position - chunk->position);
            if (hashData_.MayHaveWeakChecksum(WeakChecksum(data, length))) {
                hashData_.StrongHash(digest, data, length, md5);
                hashed = true;
            }
        } catch (...) {
            // The engine hashes the window itself.
            digest.Reset();
        }
        guard.lock();
        if (window.passed) {
            windows_.erase(it);
            continue;
        }
        window.done = true;
        window.hashed = hashed;
        if (hashed) std::memcpy(window.md5, md5, sizeof(md5));
        window.chunk.reset();
        wake_.notify_all();
    }
}
