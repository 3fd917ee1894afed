#pragma once
// KBz2Archiver: a multi-part bzip2 archive (libbz2): complete bzip2 streams
// one after the other in one plain file, one stream per part (block size 1,
// that is 100 000 bytes, work factor 30). Reading decompresses the streams in
// turn as one stream; the input read past a stream's end (at most 5000 bytes)
// is carried into the next. Anything after the last stream that is not a
// stream is a read failure, and so is a file without any stream (an empty
// file; an archive written without parts is one, so it fails verification).
//
// Ownership, thread safety and failures: see KArchiverBase. Errors: OpenFailed
// (E1), Bz2Write (E4), Bz2OpenPart (E7), Bz2ClosePart (E8), Bz2Read (E11),
// Bz2NextStream (E12), Bz2Close (E14), Verify (E15), VerifyReopen (E17).
// Parts are written through Bz2WriteStream (libbz2's stream interface with
// reused memory); reading uses libbz2's file interface.

#include <cstdio>
#include <memory>

#include "blockbackup/KArchiverBase.h"

class Bz2WriteStream;

class KBz2Archiver : public KArchiverBase {
public:
    static constexpr int UnusedBufferSize = 5000;
    static constexpr int BlockSize100k = 1;
    static constexpr int WorkFactor = 30;

    explicit KBz2Archiver(ArchiveFileOpener& opener = ArchiveFileOpener::System());
    ~KBz2Archiver() override;

    // 32768.
    int GetOptimalPartSize(int64_t totalSize) override;
    void OpenArchive(const CStr& path, ArchiveMode::Type mode) override;
    void CloseArchive() override;
    void OpenPart() override;
    void Write(const char* data, unsigned long length) override;
    void ClosePart() override;
    long Read(char* buffer, unsigned long length) override;

protected:
    bool HasArchiveFileHandle() const override { return file_ != nullptr; }
    std::unique_ptr<KArchiverBase> MakeVerifier() const override;

private:
    struct FileClose {
        void operator()(FILE* file) const { std::fclose(file); }
    };

    // Ends an open read stream without reporting (error paths and destruction).
    void DropReadStream();
    // No input left: nothing carried over and the file at its end.
    bool AtEndOfInput();
    // Takes the input read past a finished stream and closes the stream.
    void FinishReadStream();

    std::unique_ptr<FILE, FileClose> file_;   // the archive file, or null
    std::unique_ptr<Bz2WriteStream> writer_;  // the part being written, memory kept across parts
    void* bzFileHandle_ = nullptr;            // the stream being read (BZFILE*), or null
    std::unique_ptr<char[]> unusedBuffer_;    // input past a stream's end (read mode)
    int unusedLength_ = 0;                    // bytes in unusedBuffer_
    bool streamSeen_ = false;                 // reading has started a stream
};
