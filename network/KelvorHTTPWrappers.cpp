// The request shapes callers use; each is one call of MakeRequest.
#include <cstdio>

#include "foundation/KDException.h"
#include "network/KelvorHTTP.h"
#include "network/StringBodySource.h"

namespace {

// Maps the common request shapes onto the long argument list of MakeRequest, with null, 0 or -1
// for what a shape does not use. They differ mainly in where the body comes from and whether it
// can be rewound for a redirect that repeats it. Body sources built here live on the wrapper's
// stack, which works because MakeRequest returns only when its last transfer is over.
constexpr int kHeadTimeout = 10;
// Like every timeout given to MakeRequest, this limits a stall in seconds, not the whole request.
constexpr int kDeleteTimeout = 20;

// Goes back to the start of the file, which is also where PostFile begins to send.
bool RewindFileBody(void* file) { return fseeko(static_cast<FILE*>(file), 0, SEEK_SET) == 0; }

}  // namespace

// Without a data callback the answer is kept in result.body. The length -1 means that no sent
// length is checked.
void KelvorHTTP::Get(KelvorHTTPResult& result, bool https, const char* host, const char* path, const char* headers,
                     int timeout) {
    MakeRequest(result, https, hvGet, host, path, headers, timeout, nullptr, nullptr, nullptr, nullptr, -1, nullptr, 0,
                false, nullptr, nullptr, nullptr, nullptr, 0);
}

// A resumeFrom of 500 asks for the content from byte 500 on, 0 for all of it.
void KelvorHTTP::Stream(KelvorHTTPResult& result, bool https, const char* host, const char* path, const char* headers,
                        int64_t resumeFrom, HTTPDataCallback dataCallback, HTTPHeadersCallback headersCallback,
                        void* dataUserData, HTTPProgressCallback progressCallback, void* progressData, int timeout) {
    MakeRequest(result, https, hvGet, host, path, headers, timeout, nullptr, dataUserData, dataCallback, nullptr, -1,
                headersCallback, 0, false, nullptr, nullptr, progressCallback, progressData, resumeFrom);
}

// There is no rewind callback, so a redirect that keeps the PUT fails once body bytes have been
// read. With compress on, length still counts the bytes before compression.
void KelvorHTTP::Put(KelvorHTTPResult& result, bool https, const char* host, const char* path, const char* headers,
                     int64_t length, HTTPReadCallback readCallback, void* readData, int64_t maxSendSpeed, int timeout,
                     bool compress, HTTPProgressCallback progressCallback, void* progressData) {
    MakeRequest(result, https, hvPut, host, path, headers, timeout, readData, nullptr, nullptr, readCallback, length,
                nullptr, maxSendSpeed, compress, nullptr, nullptr, progressCallback, progressData, 0);
}

void KelvorHTTP::PutString(KelvorHTTPResult& result, bool https, const char* host, const char* path,
                           const char* headers, const CStr& body, int timeout, bool compress) {
    StringBodySource source(body.GetString(), body.GetLength());
    // The same source serves as read data and rewind data, so a rewind resets the very position
    // that reading advances. This lets a string body follow a redirect that repeats it.
    MakeRequest(result, https, hvPut, host, path, headers, timeout, &source, nullptr, nullptr, ReadStringBody,
                source.total, nullptr, 0, compress, RewindStringBody, &source, nullptr, nullptr, 0);
}

void KelvorHTTP::PostString(KelvorHTTPResult& result, bool https, const char* host, const char* path,
                            const char* headers, const CStr& body, int timeout) {
    PostString(result, https, host, path, headers, body.GetString(), 0, body.GetLength(), timeout);
}

void KelvorHTTP::PostString(KelvorHTTPResult& result, bool https, const char* host, const char* path,
                            const char* headers, const char* buffer, int64_t from, int64_t to, int timeout) {
    // The range excludes its end: from 10 to 30 sends 20 bytes starting at buffer + 10, and equal
    // bounds send an empty body. The size of the buffer is not known here, so the caller must make
    // sure that it reaches to the end of the range.
    if (from < 0 || to < from) KD_THROW(xAssertFailed, "Bad body range [%ld, %ld)", long(from), long(to));
    StringBodySource source(buffer + from, to - from);
    MakeRequest(result, https, hvPost, host, path, headers, timeout, &source, nullptr, nullptr, ReadStringBody,
                source.total, nullptr, 0, false, RewindStringBody, &source, nullptr, nullptr, 0);
}

// Sends a string and hands the answer to callbacks as Stream does. They stay in force even if a
// redirect turns the POST into a GET.
void KelvorHTTP::PostString(KelvorHTTPResult& result, bool https, const char* host, const char* path,
                            const char* headers, const CStr& body, HTTPDataCallback dataCallback,
                            HTTPHeadersCallback headersCallback, void* dataUserData, int timeout,
                            HTTPProgressCallback progressCallback, void* progressData) {
    StringBodySource source(body.GetString(), body.GetLength());
    MakeRequest(result, https, hvPost, host, path, headers, timeout, &source, dataUserData, dataCallback,
                ReadStringBody, source.total, headersCallback, 0, false, RewindStringBody, &source, progressCallback,
                progressData, 0);
}

void KelvorHTTP::PostFile(KelvorHTTPResult& result, bool https, const char* host, const char* path, const char* headers,
                          FILE* file, int timeout) {
    // The size is found by seeking to the end, so the file must be seekable; a pipe throws here
    // before anything is sent.
    if (file == nullptr || fseeko(file, 0, SEEK_END) != 0)
        KD_THROW_MSG(xInsufficientData, "Failed to find the size of the file to send");
    const int64_t length = ftello(file);
    // Back to the start, so the whole file is sent wherever the caller had left its position. That
    // position is not restored afterwards.
    if (length < 0 || fseeko(file, 0, SEEK_SET) != 0)
        KD_THROW_MSG(xInsufficientData, "Failed to find the size of the file to send");
    MakeRequest(result, https, hvPost, host, path, headers, timeout, file, nullptr, nullptr, ReadFileBody, length,
                nullptr, 0, false, RewindFileBody, file, nullptr, nullptr, 0);
}

// Without a rewind callback, a 307 fails once body bytes have been read, while 301, 302 and 303
// still work because they go on as a GET without the body.
void KelvorHTTP::Post(KelvorHTTPResult& result, bool https, const char* host, const char* path, const char* headers,
                      int64_t length, HTTPReadCallback readCallback, void* readData, int timeout) {
    Post(result, https, host, path, headers, length, readCallback, readData, nullptr, nullptr, timeout);
}

// The rewind callback must return true only when the source stands at its first byte again, since
// the next hop sends the full length anew. Its data pointer is separate from that of the reader
// and may differ.
void KelvorHTTP::Post(KelvorHTTPResult& result, bool https, const char* host, const char* path, const char* headers,
                      int64_t length, HTTPReadCallback readCallback, void* readData, HTTPRewindCallback rewindCallback,
                      void* rewindData, int timeout) {
    MakeRequest(result, https, hvPost, host, path, headers, timeout, readData, nullptr, nullptr, readCallback, length,
                nullptr, 0, false, rewindCallback, rewindData, nullptr, nullptr, 0);
}

// The answer brings only status and headers, so the short fixed limit replaces a timeout argument.
void KelvorHTTP::Head(KelvorHTTPResult& result, bool https, const char* host, const char* path, const char* headers) {
    MakeRequest(result, https, hvHead, host, path, headers, kHeadTimeout, nullptr, nullptr, nullptr, nullptr, -1,
                nullptr, 0, false, nullptr, nullptr, nullptr, nullptr, 0);
}

void KelvorHTTP::Delete(KelvorHTTPResult& result, bool https, const char* host, const char* path, const char* headers) {
    MakeRequest(result, https, hvDelete, host, path, headers, kDeleteTimeout, nullptr, nullptr, nullptr, nullptr, -1,
                nullptr, 0, false, nullptr, nullptr, nullptr, nullptr, 0);
}
