/*
 * Runs the caller's buffered bytes through zlib, one output buffer per Deflate call; Start must
 * come first, because it allocates the input buffer and opens the stream.
 */
#include "network/UploadDeflater.h"

#include <cstring>

#include "foundation/KDException.h"

void UploadDeflater::Start() {
    End();
    if (!input_) input_ = std::make_unique<char[]>(InputSize);
    stream_ = z_stream{};
    if (deflateInit(&stream_, 9) != Z_OK) KD_THROW_MSG(xDeflateError, "Failed to start compression");
    open_ = true;
    fill_ = 0;
    state_ = Reading;
}

void UploadDeflater::End() {
    if (open_) deflateEnd(&stream_);
    open_ = false;
}

size_t UploadDeflater::Deflate(char* out, size_t room) {
    stream_.next_in = reinterpret_cast<Bytef*>(input_.get());
    stream_.avail_in = static_cast<uInt>(fill_);
    stream_.next_out = reinterpret_cast<Bytef*>(out);
    stream_.avail_out = static_cast<uInt>(room);
    // Z_BUF_ERROR only says that no progress was possible, for example with nothing buffered, so
    // it does not count as a failure below.
    const int rc = deflate(&stream_, state_ == Reading ? Z_SYNC_FLUSH : Z_FINISH);
    if (rc == Z_STREAM_END)
        state_ = StreamEnded;
    else if (rc != Z_OK && rc != Z_BUF_ERROR)
        KD_THROW(xDeflateError, "Compression failed (%d)", rc);
    const size_t consumed = fill_ - stream_.avail_in;
    // With 1000 bytes buffered and 300 left over, those 300 move to the front; the ranges can
    // overlap, hence memmove.
    if (consumed > 0 && stream_.avail_in > 0) std::memmove(input_.get(), input_.get() + consumed, stream_.avail_in);
    fill_ = stream_.avail_in;
    return room - stream_.avail_out;
}
