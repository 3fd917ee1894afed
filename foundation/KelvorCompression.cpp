#include "foundation/KelvorCompression.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

#include "foundation/KDException.h"

namespace {

// Output window per call of the stream.
constexpr unsigned WindowSize = 131072;

struct DeflateStream {
    z_stream z{};
    DeflateStream() {
        if (deflateInit(&z, Z_DEFAULT_COMPRESSION) != Z_OK) KD_THROW_MSG(xAssertFailed, "ret == Z_OK");
    }
    ~DeflateStream() { deflateEnd(&z); }
};

struct InflateStream {
    z_stream z{};
    InflateStream() {
        const int ret = inflateInit(&z);
        if (ret != Z_OK) KD_THROW(xDeflateError, "Error deflating string: %d", ret);
    }
    ~InflateStream() { inflateEnd(&z); }
};

void SetInput(z_stream& z, const CStr& text) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.GetString()));
    z.avail_in = text.GetLength();
}

// Lets the stream write up to room bytes straight onto the end of out (no
// window copy; out grows geometrically). Answers the stream's result.
int RunIntoTail(z_stream& z, CStr& out, unsigned room, int (*codec)(z_streamp, int), int flush) {
    const unsigned used = out.GetLength();
    char* text = out.GetBuffer(static_cast<int>(used + room));
    z.next_out = reinterpret_cast<Bytef*>(text + used);
    z.avail_out = room;
    const int ret = codec(&z, flush);
    out.ReleaseBuffer(static_cast<int>(used + (room - z.avail_out)));
    return ret;
}

}  // namespace

CStr DeflateCStr(const CStr& text) {
    DeflateStream stream;
    SetInput(stream.z, text);
    CStr out;
    do {
        if (RunIntoTail(stream.z, out, WindowSize, deflate, Z_FINISH) == Z_STREAM_ERROR)
            KD_THROW_MSG(xAssertFailed, "ret != Z_STREAM_ERROR");
    } while (stream.z.avail_out == 0);
    return out;
}

CStr InflateCStr(const CStr& text, uint64_t maxSize, uint64_t expectedSize) {
    // One byte beyond the limit must fit the string to be detected.
    if (maxSize >= CStr::MaxLength) maxSize = CStr::MaxLength - 1;
    InflateStream stream;
    SetInput(stream.z, text);
    CStr out;
    // A known size is inflated straight into the result in one call. Without
    // it the first guess is generous (pages never written are never touched)
    // and the room doubles from there, so a byte is moved a bounded number of
    // times. Room for one byte past the limit, so that exceeding it shows.
    const uint64_t guess = expectedSize ? expectedSize + 1 : std::max<uint64_t>(uint64_t(text.GetLength()) * 16, 65536);
    uint64_t capacity = std::min(guess, maxSize + 1);
    for (;;) {
        const uint64_t room = std::min<uint64_t>(capacity - out.GetLength(), UINT_MAX);
        const int ret = RunIntoTail(stream.z, out, static_cast<unsigned>(room), inflate, Z_NO_FLUSH);
        if (ret == Z_NEED_DICT || ret == Z_DATA_ERROR || ret == Z_MEM_ERROR || ret == Z_STREAM_ERROR)
            KD_THROW(xDeflateError, "Error deflating string: %d", ret);
        if (out.GetLength() > maxSize)
            KD_THROW(xDeflateError, "Inflated data exceeds the limit of %llu bytes",
                     static_cast<unsigned long long>(maxSize));
        if (ret == Z_STREAM_END) return out;
        // Room left over while the stream has not ended: the input ran out.
        if (stream.z.avail_out != 0) KD_THROW_MSG(xDeflateError, "Compressed data is cut short");
        if (out.GetLength() == capacity) capacity = std::min(capacity * 2, maxSize + 1);
    }
}
