#pragma once
// DAVClient: one accepted HTTP connection of the server engine (DAVServer). Its
// request loop reads a request line and headers into a growing buffer (16 KiB
// inline, at most MaxInputSize), parses them, reads the body into the buffer or
// lets the handler stream it (plain, chunked, deflate), dispatches to the
// virtual handler of the method and repeats while the connection stays open.
// Bytes that follow a request (pipelining) start the next one.
//
// Applications derive from it, override the handlers and ShouldWaitForBody, and
// answer through the response writer (SendResponse, SendError, ...). The
// default handlers answer 405 for methods with content, 200 for PROPPATCH, 204
// for UNLOCK, WebDAV class 1 and 2 for OPTIONS and an exclusive write lock for
// LOCK (no lock state is kept).
//
// Thread safety: a connection runs on one worker at a time. Other connections
// may read peerAddress and GetCurrentPath while walking the server's list of
// served connections (under that list's lock).
// Failures: malformed requests get an error answer and close the connection;
// KDException from a handler (other than 75 "xNotConfigured") ends the
// connection. Send failures never reach a handler: the rest of the response is
// dropped and the connection ends after the request.

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <vector>

#include "foundation/CStr.h"
#include "foundation/KelvorListLinks.h"
#include "httpd/DAVSocket.h"

class DAVServer;

// Method tokens, compared exactly.
enum MethodType : int {
    mtUnknown = 0,
    mtHead = 1,
    mtGet = 2,
    mtPropFind = 3,
    mtPropPatch = 4,
    mtMkCol = 5,
    mtDelete = 6,
    mtPut = 7,
    mtCopy = 8,
    mtMove = 9,
    mtLock = 10,
    mtUnlock = 11,
    mtOptions = 12,
    mtPost = 13,
};

MethodType MethodTypeFromString(const char* token);
// The reason phrase of a status code, "_" for codes not in the table.
const char* HttpReasonPhrase(int code);

class DAVClient : public KelvorListLinks<DAVClient> {
public:
    static constexpr int InlineBufferSize = 16384;
    static constexpr int MaxPathLength = 51200;
    static constexpr int64_t MaxContentLength = 5368709120LL;  // 5 GiB
    static constexpr int InflateBufferSize = 16384;
    static constexpr int RequestSilenceMs = 19999;  // silence while reading a request that ends the connection
    static constexpr int IoTimeoutSeconds = 45;     // sends, body pieces, TLS handshake
    static constexpr int DrainLimitMs = 2000;       // an unread body is dropped this long before the close
    // The largest request buffer (request line, headers, buffered body).
    static std::atomic<int> MaxInputSize;
    // Whether chunked request bodies are accepted at all.
    static std::atomic<bool> AllowedChunkedUploads;

    DAVClient();
    virtual ~DAVClient();
    DAVClient(const DAVClient&) = delete;
    DAVClient& operator=(const DAVClient&) = delete;

    // Takes over the accepted socket (closed by this object), switches it to
    // non-blocking mode and, with a TLS context, prepares the TLS state.
    void Init(DAVServer* server, _SocketInformation socket, const sockaddr_in& peer, SSL_CTX* tls);
    // The connection's whole life; returns when it is closed.
    void RecvIncomingRequest();
    // Ends the connection's reads and writes at once; called by the engine's
    // Shutdown from another thread (the socket stays open until the connection closes).
    void ShutdownSocket();
    // The TLS handshake (45 s); false when it failed.
    bool DoSSLAccept();

    // Socket access with the connection's counters; time-outs in seconds of the
    // server's time scale.
    virtual void DoSend(const char* data, int length, int timeoutSeconds);
    virtual int DoRecv(char* buffer, int maxLength, int timeoutSeconds, bool throwOnTimeout);
    // Whether the whole body is read into the buffer before the handler runs.
    virtual bool ShouldWaitForBody();

    // Request access, valid while the request is handled.
    bool HeadersComplete();
    void ParseHeaders();
    // Value of the first header of that name (ignoring case), or defaultValue.
    // Finds nothing once a chunked body has been read from.
    const char* GetHeader(const char* name, const char* defaultValue) const;
    const char* GetCurrentPath() const { return path_ ? path_ : ""; }
    const char* GetQueryString() const { return query_; }
    MethodType GetMethod() const { return method_; }
    const char* GetMethodToken() const { return methodToken_ ? methodToken_ : ""; }
    int GetProtocolVersion() const { return protocolVersion_; }
    bool IsKeepAlive() const { return keepAlive_; }
    int64_t GetContentLength() const { return contentLength_; }
    const sockaddr_in& GetPeerAddress() const { return peerAddress_; }
    DAVServer* GetServer() const { return server_; }
    // The buffered body of a request read with ShouldWaitForBody, and its length.
    const char* GetBufferedBody() const { return buffer_ + headerLength_; }
    // Query values; key includes its "=" and matches at the start of the query or
    // right after "&". Empty / default when absent.
    CStr GetQueryStringValue(const char* key) const;
    int GetQueryStringIntValue(const char* key, int defaultValue) const;
    int64_t GetQueryStringInt64Value(const char* key, int64_t defaultValue) const;
    // Decodes "%xx" in place ("+" as blank when asked); returns the new length
    // (the text may now hold NUL bytes).
    static int RemoveHex(char* text, bool plusToBlank);

    // Body reading: the next piece (decoded with deflate) into buffer, its size in
    // *length; false at the end of the body. Throws on time-out, disconnection and
    // malformed chunked or deflate data.
    bool GetSocketData(char* buffer, int* length, int maxLength, int timeoutSeconds);
    static bool GetSocketDataStub(char* buffer, int* length, int maxLength, void* context);
    bool GetRawSocketData(char* buffer, int* length, int maxLength, int timeoutSeconds);
    bool GetStandardSocketData(char* buffer, int* length, int maxLength, int timeoutSeconds);
    bool GetChunkedSocketData(char* buffer, int* length, int maxLength, int timeoutSeconds);
    bool GetUncompressedSocketData(char* buffer, int* length, int maxLength, int timeoutSeconds);
    // Exactly length body bytes; false when the body ends first.
    bool GetSocketDataFullLength(char* buffer, int length);
    // Reads and drops the rest of the raw body.
    void ReadRemainingIncomingData();
    // Bytes of a complete chunk-size line at text (a leading CR LF skipped, any
    // trailer lines after the last chunk included), or 0 when more is needed.
    // Throws code 47 for a size that is not 1 to 8 hex digits within 31 bits.
    static int ParseChunkHeader(const char* text, int length, int* size);

    // Response writer. Texts go out at once unless buffering; the first write
    // after buffering sends the buffered text with it.
    void SendString(const char* text, int length = -1);
    void SendResponseCode(int code);
    void SendHeader(const char* name, const char* value);
    void SendContentLength(int64_t length);
    void SendLastModified(time_t time);
    void SendStandardHeaders(const char* contentType, int64_t length, time_t lastModified);
    void SendResponse(int code, const char* contentType = nullptr, const char* body = nullptr, int64_t bodyLength = 0,
                      const char* extraHeaders = nullptr, int extraHeadersLength = -1, time_t lastModified = 0);
    void SendError(int code, const char* message);
    bool IsResponseStarted() const { return responseStarted_; }

    // Dispatch; true when the connection may take another request.
    virtual bool ProcessRequest();
    bool ProcessRequestCleanup();

    virtual void OnGet();
    virtual void OnHead();
    virtual void OnPropFind();
    virtual void OnPropPatch();
    virtual void OnMkCol();
    virtual void OnDelete();
    virtual void OnPut();
    virtual void OnCopy();
    virtual void OnMove();
    virtual void OnLock();
    virtual void OnUnlock();
    virtual void OnOptions();
    virtual void OnPost();
    virtual bool Check100Continue();

    // The connection's own byte counts.
    int64_t BytesReceived() const { return bytesReceived_; }
    int64_t BytesSent() const { return bytesSent_; }
    int64_t BytesInflated() const { return bytesInflated_; }

protected:
    // Debug lines of this connection: only with logging enabled on the server.
    bool LogAbove(int level) const;

private:
    struct HeaderRef {
        int name;   // offset of the name in the buffer
        int value;  // offset of the value
    };
    struct InflateInfo {
        z_stream stream{};              // the zlib stream
        bool initialised = false;       // inflateInit succeeded
        std::unique_ptr<char[]> input;  // InflateBufferSize bytes, made on first use
        int inputLength = 0;            // raw bytes waiting in input
        int inputState = 0;             // 0 reading, 1 input ended, 2 stream ended
        bool needInput = false;         // the last inflate step cannot go on without more input
    };

    bool ReadRequest();  // false: close the connection
    // Steps after the headers are complete: false closes the connection.
    bool OnHeadersComplete();
    // Reads once more into the buffer's free part (growing it first); false closes.
    bool ReadMore();
    bool GrowBuffer();
    void ResetRequest();
    void StartInflate();
    void EndInflate();
    void CloseConnection();
    // After an answer given before the request's body was read: the client may
    // still be sending it. Our side ends first and what arrives is dropped for
    // a while, so no reset can overtake the answer.
    void DrainUnreadBody();
    void RejectRequest(int code, const char* message);
    // The steps of ParseHeaders; each throws 47 "xInvalidHTTPRequest" with the
    // message the client's 500 answer carries.
    // Method, target and version of the line ending at lineEnd.
    void ParseRequestLine(int lineEnd);
    // The target between offsets: slash runs collapsed, query split off, path decoded.
    void ParseTarget(int target, int targetEnd);
    // Header lines from line on up to the empty line; sets headerLength_.
    void ParseHeaderLines(int line);
    // One header line at line; the offset of the next one (blockEnd: of the body).
    int ParseHeaderLine(int line, bool& blockEnd);

    sockaddr_in peerAddress_{};            // the client's address and port
    DAVServer* server_ = nullptr;          // the engine, outlives the connection
    int readState_ = 0;                    // 0 headers, 1 buffered body, 2 complete
    CStr convertedPath_;                   // the path converted to UTF-8 when it was not valid UTF-8
    const char* path_ = nullptr;           // decoded request path, into the buffer or convertedPath_
    const char* query_ = nullptr;          // encoded query string, or null
    const char* methodToken_ = nullptr;    // the method as sent
    std::vector<HeaderRef> headerRefs_;    // parsed headers in order (empty-valued ones left out)
    bool headersParsed_ = false;           // headerRefs_ belongs to the current request
    int headerLength_ = 0;                 // request line, headers and empty line; the body starts here
    int headerScan_ = 0;                   // where HeadersComplete resumes its scan
    int headerEnd_ = 0;                    // end of the first empty line HeadersComplete found
    int chunkRemaining_ = 0;               // bytes left in the current chunk
    bool chunkStarted_ = false;            // the chunked reader has taken over the buffer
    int chunkPos_ = 0;                     // first unconsumed byte of the chunked body in the buffer
    int64_t contentLength_ = 0;            // body length (chunked: bodyRead_ + 5 until the last chunk)
    int64_t bodyRead_ = 0;                 // body bytes consumed
    bool chunked_ = false;                 // chunked transfer
    bool deflate_ = false;                 // deflate content encoding
    MethodType method_ = mtUnknown;        // parsed method
    CStr sendBuffer_;                      // text held back while buffering
    bool buffering_ = false;               // writes accumulate in sendBuffer_
    bool closed_ = false;                  // the connection was closed (the descriptor goes with the object)
    bool unreadBody_ = false;              // the last request's body was not read to its end
    bool sendFailed_ = false;              // a send failed: the rest is dropped, the connection ends
    int protocolVersion_ = 10;             // 11 for HTTP/1.1, 10 otherwise
    bool keepAlive_ = false;               // another request may follow
    bool responseStarted_ = false;         // a response was begun for this request
    int pipelinedStart_ = -1;              // offset of bytes after the request that belong to the next one
    char inlineBuffer_[InlineBufferSize];  // the request buffer while it is small
    std::unique_ptr<char[]> heapBuffer_;   // the grown request buffer
    char* buffer_ = nullptr;               // inlineBuffer_ or heapBuffer_
    int filled_ = 0;                       // bytes in buffer_ (a NUL follows them)
    int capacity_ = 0;                     // size of buffer_
    int64_t bytesReceived_ = 0;            // from the client
    int64_t bytesSent_ = 0;                // to the client
    int64_t bytesInflated_ = 0;            // gained by inflating
    InflateInfo inflateInfo_;              // deflate body state
    _SocketInformation socketInfo_;        // the socket and TLS state, owned
};
