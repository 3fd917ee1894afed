// The body callbacks of a transfer: answer bytes in, request bytes out
// (plain or compressed), rewinds and progress. None lets an exception reach
// libcurl: the first one is stored and the transfer aborted.
#include <algorithm>
#include <cstdio>

#include "foundation/KDClock.h"
#include "network/HTTPOptions.h"
#include "network/RateLimiterPair.h"

namespace {

constexpr int64_t kPresizeLimit = 10 * 1024 * 1024;  // bodies pre-sized from Content-Length below this

HTTPOptions& Options(void* p) { return *static_cast<HTTPOptions*>(p); }

// Keeps a body in memory, up to maxStringBody bytes. The limit is tested before anything is
// appended, so a block that would pass it is not stored even in part.
void AppendBody(HTTPOptions& o, const char* data, size_t n) {
    CStr& body = o.result.body;
    const int64_t needed = int64_t(body.GetLength()) + int64_t(n);
    if (needed > o.spec.maxStringBody)
        KD_THROW(xBufferOverflow, "HTTP answer larger than %ld bytes kept in memory", long(o.spec.maxStringBody));
    const int64_t length = o.context.contentLength;
    // The first block reserves room for the whole announced body. Without a usable length the
    // buffer grows by half beyond the need, up to the limit: 4000 bytes needed with a limit of
    // 5000 reserve 5000, not 6000.
    if (body.IsEmpty() && length > 0 && length < kPresizeLimit) {
        body.GrowTo(unsigned(length + 10));
    } else if (needed > int64_t(body.GetAllocLength())) {
        body.GrowTo(unsigned(std::min(needed * 3 / 2, o.spec.maxStringBody)));
    }
    body.CoreAddChars(data, unsigned(n));
}

// The answer's status line arrived while the body is still being read.
void CheckEarlyAnswer(HTTPOptions& o) {
    // OnHeaderBlockEnd sets the status for a final answer only, so an interim 100 does not stop
    // the upload.
    if (o.result.status == 0) return;
    // The first number is the seconds since the last body read ended, the second the seconds that
    // read took; together they show whether the source was slow.
    const CStr message = CStr::FormatStatic("Got headers while sending data (%d ST / %d GD [%ld/%ld])",
                                            int((o.clock.TickMs() - o.lastReadTime) / 1000), o.lastReadSeconds,
                                            long(o.result.bytesSent), long(o.spec.contentLength));
    KD_THROW_HTTP(xSendCutoff, message.GetString(), o.result);
}

[[noreturn]] void ThrowInsufficientData(const HTTPOptions& o) {
    KD_THROW(xInsufficientData, "Failed to get data for sending [%ld/%ld]", long(o.result.bytesSent),
             long(o.spec.contentLength));
}

// Asks the body source for at most max bytes at buffer; returns the count.
int ReadSource(HTTPOptions& o, char* buffer, int max, bool compressed) {
    int got = 0;
    const uint32_t start = o.clock.TickMs();
    // A count outside 0 to max is refused like a failed read. Zero passes, because its meaning
    // depends on the caller: end of body or too little data.
    if (!o.spec.readCallback(buffer, &got, max, o.spec.readData) || got < 0 || got > max) {
        if (compressed) KD_THROW_MSG(xInsufficientData, "Failed to get data for sending");
        ThrowInsufficientData(o);
    }
    o.lastReadTime = o.clock.TickMs();
    o.lastReadSeconds = int((o.lastReadTime - start) / 1000);
    // Digest and count cover the source's plain bytes, also when the upload is compressed.
    o.md5Sent.Update(buffer, size_t(got));
    o.result.bytesSent += got;
    return got;
}

// Keeps the source from being asked for more than the announced length: with 1000 announced and
// 900 sent, a want of 16384 becomes 100.
int64_t RemainingToSend(const HTTPOptions& o, int64_t want) {
    if (o.spec.contentLength == -1) return want;
    return std::min(want, o.spec.contentLength - o.result.bytesSent);
}

}  // namespace

size_t OnCurlWrite(char* data, size_t size, size_t count, void* p) {
    HTTPOptions& o = Options(p);
    const size_t n = size * count;
    // Zero equals the size offered, so libcurl takes it as success.
    if (n == 0) return 0;
    try {
        if (o.spec.rateLimiter) o.spec.rateLimiter->download.WaitFor(int(n), false);
        // The body of an error answer goes to result.body even when a data callback is set, so
        // that the exception can carry the server's error document.
        const bool streamed = o.spec.dataCallback && o.result.IsSuccess();
        // Bodies kept in memory are digested regardless of digestStreamedBody.
        if (!streamed || o.spec.digestStreamedBody) o.md5Received.Update(data, n);
        if (streamed) {
            o.result.bytesReceived += int64_t(n);
            o.spec.dataCallback(data, int(n), o.context);
        } else {
            AppendBody(o, data, n);
        }
        return n;
    }
    KD_CALLBACK_CATCH(o.guard, 0)
}

size_t OnCurlRead(char* buffer, size_t size, size_t count, void* p) {
    HTTPOptions& o = Options(p);
    try {
        // This test precedes CheckEarlyAnswer: once the whole body is out, an answer is expected
        // and must not raise xSendCutoff.
        if (o.spec.contentLength != -1 && o.result.bytesSent >= o.spec.contentLength) return 0;
        if (!o.spec.readCallback) return CURL_READFUNC_ABORT;
        CheckEarlyAnswer(o);
        int want = int(RemainingToSend(o, int64_t(size * count)));
        // At least 1 byte is asked for, since returning 0 would tell libcurl that the body has
        // ended.
        if (o.spec.rateLimiter) want = std::clamp(o.spec.rateLimiter->upload.WaitFor(want, true), 1, want);
        const int got = ReadSource(o, buffer, want, false);
        // A source that ends early would leave the server waiting for the rest.
        if (got == 0 && o.spec.contentLength != -1) ThrowInsufficientData(o);
        return size_t(got);
    }
    KD_CALLBACK_CATCH(o.guard, CURL_READFUNC_ABORT)
}

size_t OnCurlReadCompressed(char* buffer, size_t size, size_t count, void* p) {
    HTTPOptions& o = Options(p);
    try {
        if (!o.spec.readCallback) return CURL_READFUNC_ABORT;
        UploadDeflater& z = o.deflater;
        size_t produced = 0;
        // One round may yield no output while the compressor still holds its input. Returning 0
        // then would end the upload early, so the loop goes on until there is output or the stream
        // has ended.
        while (produced == 0 && z.GetState() != UploadDeflater::StreamEnded) {
            while (z.GetState() == UploadDeflater::Reading && z.Room() > 0) {
                CheckEarlyAnswer(o);
                // Nothing is left to want when the announced length is 0; the source is then not
                // called and the input is finished at once.
                const int want = int(RemainingToSend(o, int64_t(z.Room())));
                const int got = want > 0 ? ReadSource(o, z.FreeSpace(), want, true) : 0;
                z.Added(size_t(got));
                // Reaching the announced length finishes the input without another read, which a
                // source might answer with a failure.
                if (got == 0 || (o.spec.contentLength != -1 && o.result.bytesSent >= o.spec.contentLength))
                    z.FinishInput();
            }
            produced = z.Deflate(buffer, size * count);
        }
        // The limiter counts compressed bytes, as these are what goes out. They are already
        // produced and cannot be cut, so its answer is not used.
        if (o.spec.rateLimiter && produced > 0) o.spec.rateLimiter->upload.WaitFor(int(produced), false);
        return produced;
    }
    KD_CALLBACK_CATCH(o.guard, CURL_READFUNC_ABORT)
}

int OnCurlSeek(void* p, curl_off_t offset, int origin) {
    HTTPOptions& o = Options(p);
    // The source can only restart from its first byte; for other positions this answer lets
    // libcurl look for another way.
    if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    try {
        if (!o.spec.rewindCallback || !o.spec.rewindCallback(o.spec.rewindData)) return CURL_SEEKFUNC_FAIL;
        // The body starts over: so do its count, its digest and its compression.
        o.result.bytesSent = 0;
        o.md5Sent.Reset();
        if (o.spec.compress) o.deflater.Start();
        return CURL_SEEKFUNC_OK;
    }
    KD_CALLBACK_CATCH(o.guard, CURL_SEEKFUNC_FAIL)
}

int OnCurlXferInfo(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    HTTPOptions& o = Options(p);
    try {
        // An exception here ends in the non-zero return below, which makes libcurl abort.
        if (o.spec.progressCallback) o.spec.progressCallback(o.spec.progressData);
        return 0;
    }
    KD_CALLBACK_CATCH(o.guard, 1)
}
