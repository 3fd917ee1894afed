/*
 * Compresses data into bzip2 streams and writes them to the caller's file through one 64 KiB
 * output buffer. Open, any number of Write calls and Close make one stream; Write and Close return
 * BZ_SEQUENCE_ERROR unless a stream is open. libbz2 gets its memory through Allocate and gives it
 * back through Release, which parks the blocks in spare_ for the next Open. Only the destructor
 * returns them to the heap.
 */
#include "blockbackup/Bz2WriteStream.h"

#include <algorithm>
#include <cstdlib>

namespace {

constexpr unsigned OutputSize = 64 * 1024;

}  // namespace

Bz2WriteStream::Bz2WriteStream() : output_(new char[OutputSize]) {}

Bz2WriteStream::~Bz2WriteStream() {
    // Ending the stream first makes libbz2 hand its blocks back through Release, which edits both
    // lists; the loops below must run after that.
    Abandon();
    for (const Block& block : inUse_) std::free(block.memory);
    for (const Block& block : spare_) std::free(block.memory);
}

void* Bz2WriteStream::Allocate(void* opaque, int items, int size) {
    auto* self = static_cast<Bz2WriteStream*>(opaque);
    const size_t bytes = static_cast<size_t>(items) * static_cast<size_t>(size);
    // Only an exact size match is reused. Streams opened with the same block size ask for the same
    // sizes again, so they find their blocks here.
    auto spare =
        std::find_if(self->spare_.begin(), self->spare_.end(), [&](const Block& b) { return b.size == bytes; });
    void* memory = nullptr;
    if (spare != self->spare_.end()) {
        memory = spare->memory;
        self->spare_.erase(spare);
    } else {
        memory = std::malloc(bytes);
        if (memory == nullptr) return nullptr;
    }
    self->inUse_.push_back({memory, bytes});
    return memory;
}

void Bz2WriteStream::Release(void* opaque, void* memory) {
    auto* self = static_cast<Bz2WriteStream*>(opaque);
    auto used =
        std::find_if(self->inUse_.begin(), self->inUse_.end(), [&](const Block& b) { return b.memory == memory; });
    if (used == self->inUse_.end()) return;
    self->spare_.push_back(*used);
    self->inUse_.erase(used);
}

int Bz2WriteStream::Open(int blockSize100k, int workFactor) {
    Abandon();
    stream_ = bz_stream{};
    stream_.bzalloc = &Bz2WriteStream::Allocate;
    stream_.bzfree = &Bz2WriteStream::Release;
    stream_.opaque = this;
    const int result = BZ2_bzCompressInit(&stream_, blockSize100k, 0, workFactor);
    open_ = result == BZ_OK;
    return result;
}

int Bz2WriteStream::Drain(FILE* file, int action, int done) {
    while (true) {
        stream_.next_out = output_.get();
        stream_.avail_out = OutputSize;
        const int result = BZ2_bzCompress(&stream_, action);
        if (result < 0) return result;
        const size_t produced = OutputSize - stream_.avail_out;
        if (produced > 0 && std::fwrite(output_.get(), 1, produced, file) != produced) return BZ_IO_ERROR;
        // BZ_FINISH yields BZ_FINISH_OK while output is still pending, so the loop offers an
        // emptied buffer until BZ_STREAM_END arrives.
        if (result == done) return BZ_OK;
    }
}

int Bz2WriteStream::Write(FILE* file, const char* data, unsigned length) {
    if (!open_) return BZ_SEQUENCE_ERROR;
    stream_.next_in = const_cast<char*>(data);
    stream_.avail_in = length;
    // Consumed input is not yet written output: libbz2 holds back an unfinished block until Close.
    // A length of 0 skips the loop and gives BZ_OK.
    while (stream_.avail_in > 0) {
        stream_.next_out = output_.get();
        stream_.avail_out = OutputSize;
        const int result = BZ2_bzCompress(&stream_, BZ_RUN);
        if (result != BZ_RUN_OK) return result;
        const size_t produced = OutputSize - stream_.avail_out;
        if (produced > 0 && std::fwrite(output_.get(), 1, produced, file) != produced) return BZ_IO_ERROR;
    }
    return BZ_OK;
}

int Bz2WriteStream::Close(FILE* file) {
    if (!open_) return BZ_SEQUENCE_ERROR;
    const int result = Drain(file, BZ_FINISH, BZ_STREAM_END);
    Abandon();
    return result;
}

void Bz2WriteStream::Abandon() {
    if (!open_) return;
    BZ2_bzCompressEnd(&stream_);
    open_ = false;
}
