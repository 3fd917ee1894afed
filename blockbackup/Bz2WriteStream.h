#pragma once
// Bz2WriteStream: writes one bzip2 stream after another into a file through
// libbz2's stream interface, reusing its working memory (about 1.1 MB at block
// size 1) from one stream to the next. A multi-part archive of 32 KiB parts
// opens thousands of streams. Unlike libbz2's file interface it never keeps a
// stream alive after the file failed (BZ2_bzWriteClose leaks it then) and does
// not flush the file after every stream. The bytes are those of the file
// interface (and of bzip2 -1 for one part) with the same settings.
//
// Ownership: owns its working memory and the open stream; the file is the
// caller's. Thread safety: one thread at a time.
// Failures: results are libbz2 codes (BZ_IO_ERROR when the file refuses
// bytes); nothing throws.

#include <bzlib.h>

#include <cstdio>
#include <memory>
#include <vector>

class Bz2WriteStream {
public:
    Bz2WriteStream();
    ~Bz2WriteStream();
    Bz2WriteStream(const Bz2WriteStream&) = delete;
    Bz2WriteStream& operator=(const Bz2WriteStream&) = delete;

    // Starts a stream: BZ_OK or libbz2's code (nothing is open then).
    int Open(int blockSize100k, int workFactor);
    // Compresses length bytes, writing what comes out to file.
    int Write(FILE* file, const char* data, unsigned length);
    // Finishes the stream into file and ends it (ended also on failure).
    int Close(FILE* file);
    // Ends the stream without finishing it.
    void Abandon();
    bool IsOpen() const { return open_; }

private:
    struct Block {
        void* memory;
        size_t size;
    };
    static void* Allocate(void* opaque, int items, int size);
    static void Release(void* opaque, void* memory);
    // Runs the compressor with action until it reports done, writing its output.
    int Drain(FILE* file, int action, int done);

    bz_stream stream_{};              // libbz2's state
    bool open_ = false;               // a stream is being written
    std::vector<Block> inUse_;        // memory libbz2 holds now
    std::vector<Block> spare_;        // memory of ended streams, for the next
    std::unique_ptr<char[]> output_;  // compressed bytes on their way to the file
};
