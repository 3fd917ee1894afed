#pragma once
// UploadDeflater: the deflate stream of a compressed upload ("Content-Encoding:
// deflate", zlib format, level 9) with its fixed 16384-byte input buffer, so
// a compressed upload never holds more than that of the body.
//
// Ownership: owns the zlib stream. One transfer, one thread.
// Failures: Start and Deflate throw 80 "xDeflateError" on a stream error.

#include <zlib.h>

#include <cstddef>
#include <memory>

class UploadDeflater {
public:
    static constexpr size_t InputSize = 16384;

    enum State { Reading = 0, InputFinished = 1, StreamEnded = 2 };

    UploadDeflater() = default;
    ~UploadDeflater() { End(); }
    UploadDeflater(const UploadDeflater&) = delete;
    UploadDeflater& operator=(const UploadDeflater&) = delete;

    // Opens the stream (again, after a rewind), input empty, state Reading.
    void Start();
    // Closes the stream; harmless when not open.
    void End();

    State GetState() const { return state_; }
    void FinishInput() { state_ = InputFinished; }
    // Room left in the input buffer, and where it starts.
    size_t Room() const { return InputSize - fill_; }
    char* FreeSpace() { return input_.get() + fill_; }
    void Added(size_t n) { fill_ += n; }

    // Compresses the buffered input into out (sync flush while reading, finish
    // once the input is finished); returns the bytes produced. Unconsumed
    // input moves to the front of the buffer.
    size_t Deflate(char* out, size_t room);

private:
    z_stream stream_{};              // the deflate stream
    bool open_ = false;              // stream_ is initialised
    std::unique_ptr<char[]> input_;  // InputSize bytes of uncompressed input
    size_t fill_ = 0;                // bytes buffered in input_
    State state_ = Reading;          // where the stream stands
};
