// DAVClient: request bodies (in the buffer, streamed, chunked, deflate).
#include <cstring>

#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"
#include "httpd/DAVClient.h"
#include "httpd/DAVServer.h"

namespace {

constexpr char kChunkedMarker[] = "CHUNKED";
constexpr int kMaxChunkLine = 1024;    // a size line (with extensions) longer than this is refused
constexpr int kMaxTrailerLine = 8192;  // likewise one trailer line after the last chunk
constexpr int kChunkSizeDigits = 8;    // hexadecimal digits of a size within 31 bits

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Valid only for characters IsHexDigit accepts; bit 0x20 folds 'A' onto 'a', so both give 10.
int HexDigitValue(char c) {
    if (c <= '9') return c - '0';
    return (c | 0x20) - 'a' + 10;
}

}  // namespace

// Times one body read and logs an overrun of more than a second past the scaled time-out; the
// result passes through unchanged. The unsigned difference stays right when the 32-bit tick count
// wraps.
bool DAVClient::GetSocketData(char* buffer, int* length, int maxLength, int timeoutSeconds) {
    const uint32_t start = server_->Clock().TickMs();
    const bool result = deflate_ ? GetUncompressedSocketData(buffer, length, maxLength, timeoutSeconds)
                                 : GetRawSocketData(buffer, length, maxLength, timeoutSeconds);
    const uint32_t elapsed = server_->Clock().TickMs() - start;
    if (elapsed > static_cast<uint32_t>(server_->ScaledMs(timeoutSeconds * 1000LL) + 1000) && LogAbove(2)) {
        if (deflate_)
            ExternDebugPrint("TC Fail: %s (%d) - ret = GetUncompressedSocketData(data, len, maxLen, timeout);",
                             "GetSocketData (comp)", static_cast<int>(elapsed));
        else
            ExternDebugPrint("TC Fail: %s (%d) - ret = GetRawSocketData(data, len, maxLen, timeout);",
                             "GetSocketData (raw)", static_cast<int>(elapsed));
    }
    return result;
}

bool DAVClient::GetSocketDataStub(char* buffer, int* length, int maxLength, void* context) {
    return static_cast<DAVClient*>(context)->GetSocketData(buffer, length, maxLength, IoTimeoutSeconds);
}

bool DAVClient::GetRawSocketData(char* buffer, int* length, int maxLength, int timeoutSeconds) {
    return chunked_ ? GetChunkedSocketData(buffer, length, maxLength, timeoutSeconds)
                    : GetStandardSocketData(buffer, length, maxLength, timeoutSeconds);
}

bool DAVClient::GetStandardSocketData(char* buffer, int* length, int maxLength, int timeoutSeconds) {
    *length = 0;
    // Never past the body: what follows it belongs to the next request.
    const int64_t remaining = contentLength_ - bodyRead_;
    // Bytes of this body still in the buffer. With 200 header bytes, 1000 filled and a 5000-byte
    // body the first call sees 800; socket reads raise bodyRead_ but not filled_, so later values
    // are zero or negative and the socket is used. With a 300-byte body the 800 are cut to 300.
    int64_t buffered = filled_ - headerLength_ - bodyRead_;
    if (buffered > remaining) buffered = remaining;
    if (buffered > 0) {
        const int count = static_cast<int>(buffered < maxLength ? buffered : maxLength);
        memcpy(buffer, buffer_ + headerLength_ + bodyRead_, static_cast<size_t>(count));
        bodyRead_ += count;
        *length = count;
        return true;
    }
    if (remaining <= 0 || maxLength <= 0) return false;
    const int want = static_cast<int>(remaining < maxLength ? remaining : maxLength);
    const int count = DoRecv(buffer, want, timeoutSeconds, true);
    if (count < 1) return false;
    bodyRead_ += count;
    *length = count;
    return true;
}

// Keeps no state between calls: on 0 the caller reads more and the line is parsed again from its
// start, trailers included. *size is written only with a nonzero result, where size 0 marks the
// last chunk.
int DAVClient::ParseChunkHeader(const char* text, int length, int* size) {
    if (length < 2) return 0;
    int at = 0;
    if (text[0] == '\r' && text[1] == '\n') at = 2;  // the end of the previous chunk's data
    if (length - at <= 2) return 0;
    const char* lf = static_cast<const char*>(memchr(text + at, '\n', static_cast<size_t>(length - at)));
    if (!lf) {
        // Without a limit, a line that never ends would keep the caller reading and growing the
        // buffer.
        if (length - at > kMaxChunkLine) KD_THROW_MSG(xInvalidHTTPRequest, "Invalid chunk size line");
        return 0;
    }
    const int lineEnd = static_cast<int>(lf - text);  // the line feed
    // The first test also keeps text[lineEnd - 1] from reaching before the line.
    if (lineEnd == at || text[lineEnd - 1] != '\r') KD_THROW_MSG(xInvalidHTTPRequest, "Invalid chunk size line");
    const int textEnd = lineEnd - 1;  // the carriage return
    int64_t value = 0;
    int digits = 0;
    int p = at;
    for (; p < textEnd && IsHexDigit(text[p]); ++p, ++digits) {
        value = value * 16 + HexDigitValue(text[p]);
        // digits does not count this one yet, so the ninth digit throws. 7fffffff passes, 80000000
        // fails by value and 000000001 by length.
        if (digits >= kChunkSizeDigits || value > 0x7fffffff) KD_THROW_MSG(xInvalidHTTPRequest, "Invalid chunk size");
    }
    if (digits == 0) KD_THROW_MSG(xInvalidHTTPRequest, "Invalid chunk size");
    while (p < textEnd && (text[p] == ' ' || text[p] == '\t')) ++p;
    // An extension after ';' is ignored: "1a;x=y" gives 26, while "1a x" is refused.
    if (p < textEnd && text[p] != ';') KD_THROW_MSG(xInvalidHTTPRequest, "Invalid chunk size");
    int used = lineEnd + 1;
    if (value == 0) {
        // Trailer lines up to the empty line are read and dropped.
        for (;;) {
            // The closing empty line has not arrived yet; returning 0 leaves the zero-size line
            // unconsumed, so the body does not end too early.
            if (length - used < 2) return 0;
            if (text[used] == '\r' && text[used + 1] == '\n') {
                used += 2;
                break;
            }
            const char* end = static_cast<const char*>(memchr(text + used, '\n', static_cast<size_t>(length - used)));
            if (!end) {
                if (length - used > kMaxTrailerLine) KD_THROW_MSG(xInvalidHTTPRequest, "Invalid chunk trailer");
                return 0;
            }
            used = static_cast<int>(end - text) + 1;
        }
    }
    *size = static_cast<int>(value);
    return used;
}

bool DAVClient::GetChunkedSocketData(char* buffer, int* length, int maxLength, int timeoutSeconds) {
    if (!chunkStarted_) {
        // The chunked reader takes the buffer over: the request line and headers go.
        const int bodyBytes = filled_ - headerLength_;
        memmove(buffer_, buffer_ + headerLength_, static_cast<size_t>(bodyBytes));
        filled_ = bodyBytes;
        buffer_[filled_] = 0;
        headerLength_ = 0;
        chunkPos_ = 0;
        // From here bodyRead_ counts raw bytes received, size lines included, not data handed out.
        // contentLength_ is kept above it so that the end check below lets reading go on: 120
        // buffered bytes give 120 and 125.
        bodyRead_ = bodyBytes;
        contentLength_ = bodyRead_ + 5;
        // Both may point into the bytes just overwritten, so they move to static text; the header
        // offsets are dropped for the same reason. A handler that needs path, query or headers
        // must take them before its first body read.
        path_ = query_ = kChunkedMarker;
        headerRefs_.clear();
        chunkStarted_ = true;
    }
    *length = 0;
    if (maxLength <= 0 || bodyRead_ >= contentLength_) return false;
    // Each round hands out chunk data, parses a size line or reads more. For a buffered "5" CR LF
    // "hello" CR LF "0" CR LF CR LF, the first call uses 3 bytes as size line and returns the 5
    // data bytes; the second skips the CR LF, uses 7 bytes in all and returns false.
    for (;;) {
        const int buffered = filled_ - chunkPos_;
        if (buffered > 0) {
            if (chunkRemaining_ > 0) {
                int count = chunkRemaining_ < buffered ? chunkRemaining_ : buffered;
                if (count > maxLength) count = maxLength;
                memcpy(buffer, buffer_ + chunkPos_, static_cast<size_t>(count));
                chunkPos_ += count;
                chunkRemaining_ -= count;
                *length = count;
                return true;
            }
            int size = 0;
            const int used = ParseChunkHeader(buffer_ + chunkPos_, buffered, &size);
            if (used > 0) {
                chunkPos_ += used;
                if (size == 0) {
                    // With both equal, later calls stop at the check above. Bytes behind the last
                    // chunk stay in the buffer from chunkPos_ on.
                    contentLength_ = bodyRead_;
                    return false;
                }
                chunkRemaining_ = size;
                continue;
            }
        } else if (chunkRemaining_ > 0) {
            // Nothing buffered inside a chunk: read straight into the caller's buffer.
            const int want = chunkRemaining_ < maxLength ? chunkRemaining_ : maxLength;
            filled_ = chunkPos_ = 0;
            const int count = DoRecv(buffer, want, timeoutSeconds, true);
            if (count < 1) return false;
            bodyRead_ += count;
            contentLength_ = bodyRead_ + 5;
            chunkRemaining_ -= count;
            *length = count;
            return true;
        }
        // Reached only between chunks, with a size line or trailer missing or incomplete. Consumed
        // bytes are moved out first, so the buffer grows only when the unparsed text itself fills
        // it, one byte being kept for the NUL.
        if (chunkPos_ > 0) {
            memmove(buffer_, buffer_ + chunkPos_, static_cast<size_t>(filled_ - chunkPos_));
            filled_ -= chunkPos_;
            chunkPos_ = 0;
        }
        if (filled_ >= capacity_ - 1 && !GrowBuffer()) KD_THROW_MSG(xInvalidHTTPRequest, "Chunk header too long");
        const int count = DoRecv(buffer_ + filled_, capacity_ - filled_ - 1, timeoutSeconds, true);
        if (count < 1) return false;
        filled_ += count;
        buffer_[filled_] = 0;
        bodyRead_ += count;
        contentLength_ = bodyRead_ + 5;
    }
}

void DAVClient::StartInflate() {
    // A stream left from an earlier body is ended first, as zeroing it would leak its memory. The
    // zeroed fields make zlib use its default allocator.
    EndInflate();
    inflateInfo_.stream = z_stream{};
    if (inflateInit(&inflateInfo_.stream) != Z_OK) KD_THROW_MSG(xInflateError, "Inflate could not start");
    // Set before the allocation below, so EndInflate can still release the stream if new throws.
    inflateInfo_.initialised = true;
    if (!inflateInfo_.input) inflateInfo_.input.reset(new char[InflateBufferSize]);
    inflateInfo_.inputLength = 0;
    inflateInfo_.inputState = 0;
    inflateInfo_.needInput = false;
}

void DAVClient::EndInflate() {
    if (!inflateInfo_.initialised) return;
    inflateEnd(&inflateInfo_.stream);
    inflateInfo_.initialised = false;
}

bool DAVClient::GetUncompressedSocketData(char* buffer, int* length, int maxLength, int timeoutSeconds) {
    *length = 0;
    InflateInfo& info = inflateInfo_;
    if (!info.initialised || info.inputState == 2) return false;
    z_stream& z = info.stream;
    while (*length == 0 && maxLength > 0) {
        // More raw data only when inflate has used up what it had: a read would
        // otherwise wait on the socket while buffered input could still be decoded.
        if (info.inputState == 0 && info.inputLength < InflateBufferSize && (info.inputLength == 0 || info.needInput)) {
            int got = 0;
            const uint32_t start = server_->Clock().TickMs();
            const bool more = GetRawSocketData(info.input.get() + info.inputLength, &got,
                                               InflateBufferSize - info.inputLength, timeoutSeconds);
            const uint32_t elapsed = server_->Clock().TickMs() - start;
            if (elapsed > static_cast<uint32_t>(server_->ScaledMs(timeoutSeconds * 1000LL) + 1000) && LogAbove(2)) {
                ExternDebugPrint(
                    "TC Fail: %s (%d) - gotData = GetRawSocketData(inflateInfo.incomingBuffer + "
                    "inflateInfo.incomingBufferLen, &inLen, INFLATE_BUFFER_LEN - inflateInfo.incomingBufferLen, "
                    "timeout);",
                    "GetUncompressedSocketData (raw)", static_cast<int>(elapsed));
            }
            if (more)
                info.inputLength += got;
            else
                info.inputState = 1;
        }
        z.next_in = reinterpret_cast<Bytef*>(info.input.get());
        z.avail_in = static_cast<uInt>(info.inputLength);
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = static_cast<uInt>(maxLength);
        const int rc = inflate(&z, Z_NO_FLUSH);
        const int produced = maxLength - static_cast<int>(z.avail_out);
        const int consumed = info.inputLength - static_cast<int>(z.avail_in);
        // Counts the net gain: 1000 raw bytes that decode to 4000 add 3000. Data that does not
        // shrink can make a step negative.
        bytesInflated_ += produced - consumed;
        server_->IncrementByteCounter(bctDecompressed, produced - consumed);
        if (z.avail_in > 0 && consumed > 0)
            memmove(info.input.get(), info.input.get() + consumed, static_cast<size_t>(z.avail_in));
        info.inputLength = static_cast<int>(z.avail_in);
        *length = produced;
        if (rc == Z_STREAM_END) {
            info.inputState = 2;
            break;
        }
        info.needInput = produced == 0 && consumed == 0;
        // Z_BUF_ERROR means no progress was possible, not damaged data. Once the raw body has
        // ended, the stream is cut short; before that, needInput makes the next round read even
        // though undecoded bytes are waiting.
        if (rc == Z_BUF_ERROR) {
            if (info.inputState == 1) KD_THROW_MSG(xInsufficientData, "Incomplete incoming data stream");
            info.needInput = true;
            continue;
        }
        if (rc != Z_OK) KD_THROW(xInflateError, "Inflate returned error (%d): %s", rc, z.msg ? z.msg : "");
    }
    // Data decoded in the same step as the stream's end is still returned with true; the next call
    // then reports the end.
    return !(info.inputState == 2 && *length == 0);
}

// Loops because one read may give less than asked: 10 bytes spread over chunks of 4 and 6 take two
// calls. On false the buffer may be partly filled.
bool DAVClient::GetSocketDataFullLength(char* buffer, int length) {
    int done = 0;
    while (done < length) {
        int count = 0;
        if (!GetSocketData(buffer + done, &count, length - done, IoTimeoutSeconds)) return false;
        done += count;
    }
    return true;
}

// Reads below the inflate layer, so a deflate body is dropped without decoding, including raw
// bytes behind the end of the compressed stream. A time-out still throws.
void DAVClient::ReadRemainingIncomingData() {
    char scratch[1024];
    int count = 0;
    while (GetRawSocketData(scratch, &count, sizeof scratch, IoTimeoutSeconds)) {
    }
}
