#include "foundation/KelvorCompression.h"

#include <zlib.h>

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

}  // namespace

CStr DeflateCStr(const CStr& text) {
    DeflateStream stream;
    SetInput(stream.z, text);
    CStr out;
    unsigned char window[WindowSize];
    do {
        stream.z.next_out = window;
        stream.z.avail_out = WindowSize;
        if (deflate(&stream.z, Z_FINISH) == Z_STREAM_ERROR) KD_THROW_MSG(xAssertFailed, "ret != Z_STREAM_ERROR");
        out.CoreAddChars(reinterpret_cast<const char*>(window), WindowSize - stream.z.avail_out);
    } while (stream.z.avail_out == 0);
    return out;
}

CStr InflateCStr(const CStr& text, uint64_t maxSize) {
    if (maxSize > CStr::MaxLength) maxSize = CStr::MaxLength;
    InflateStream stream;
    SetInput(stream.z, text);
    CStr out;
    unsigned char window[WindowSize];
    for (;;) {
        stream.z.next_out = window;
        stream.z.avail_out = WindowSize;
        const int ret = inflate(&stream.z, Z_NO_FLUSH);
        if (ret == Z_NEED_DICT || ret == Z_DATA_ERROR || ret == Z_MEM_ERROR || ret == Z_STREAM_ERROR)
            KD_THROW(xDeflateError, "Error deflating string: %d", ret);
        const unsigned produced = WindowSize - stream.z.avail_out;
        if (out.GetLength() + uint64_t{produced} > maxSize)
            KD_THROW(xDeflateError, "Inflated data exceeds the limit of %llu bytes",
                     static_cast<unsigned long long>(maxSize));
        out.CoreAddChars(reinterpret_cast<const char*>(window), produced);
        if (ret == Z_STREAM_END) return out;
        // Room left over while the stream has not ended: the input ran out.
        if (stream.z.avail_out != 0) KD_THROW_MSG(xDeflateError, "Compressed data is cut short");
    }
}
