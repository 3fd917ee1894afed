/*
 * Writes each part as a bzip2 stream of its own and reads the streams back as continuous data.
 * Writing goes through Bz2WriteStream into file_, reading through libbz2's BZ2_bzRead calls on
 * file_. libbz2 reads ahead, so bytes behind a stream's end are carried in unusedBuffer_ to the
 * next stream. CloseArchive ends what is open, closes the file and, after writing, verifies it.
 */
#include "blockbackup/KBz2Archiver.h"

#include <bzlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "blockbackup/ArchiveErrors.h"
#include "blockbackup/Bz2WriteStream.h"
#include "foundation/UniqueFd.h"

namespace {

constexpr unsigned long MaxCall = 1UL << 30;  // libbz2 counts in int
constexpr size_t FileBuffer = 64 * 1024;
constexpr unsigned long VerifyReadSize = 1024 * 1024;

}  // namespace

KBz2Archiver::KBz2Archiver(ArchiveFileOpener& opener) : KArchiverBase(opener) {}

KBz2Archiver::~KBz2Archiver() { DropReadStream(); }

std::unique_ptr<KArchiverBase> KBz2Archiver::MakeVerifier() const { return std::make_unique<KBz2Archiver>(opener_); }

int KBz2Archiver::GetOptimalPartSize(int64_t) { return 32768; }

void KBz2Archiver::DropReadStream() {
    if (bzFileHandle_ == nullptr) return;
    int bzerror = BZ_OK;
    BZ2_bzReadClose(&bzerror, bzFileHandle_);
    bzFileHandle_ = nullptr;
}

void KBz2Archiver::OpenArchive(const CStr& path, ArchiveMode::Type mode) {
    OpenNewArchiveHelper(path, mode);
    UniqueFd fd(OpenArchiveFile(mode));
    FILE* file = fd ? ::fdopen(fd.Get(), mode == ArchiveMode::Read ? "rb" : "wb") : nullptr;
    if (file == nullptr) {
        // errno comes from the opener or from fdopen and is saved before other calls can change
        // it.
        const int error = errno;
        KD_THROW_ARCHIVE(ArchiveError::OpenFailed, archivePath_, std::strerror(error), error);
    }
    fd.Release();  // the stream owns it now
    file_.reset(file);
    std::setvbuf(file, nullptr, _IOFBF, FileBuffer);
    unusedLength_ = 0;
    streamSeen_ = false;
    if (mode == ArchiveMode::Read && !unusedBuffer_) unusedBuffer_.reset(new char[UnusedBufferSize]);
    // Set last, so that a throw above leaves the archiver Closed.
    mode_ = mode;
}

void KBz2Archiver::OpenPart() {
    OpenPartHelper();
    if (!writer_) writer_ = std::make_unique<Bz2WriteStream>();
    const int result = writer_->Open(BlockSize100k, WorkFactor);
    if (result != BZ_OK) KD_THROW_ARCHIVE(ArchiveError::Bz2OpenPart, archivePath_, result);
    isPartOpen_ = true;
}

void KBz2Archiver::Write(const char* data, unsigned long length) {
    WriteHelper();
    Assert(writer_ && writer_->IsOpen(), "bzFileHandle");
    // Splits large buffers: 2.5 GiB goes out as 1, 1 and 0.5 GiB. The total is raised only after
    // the last piece.
    for (unsigned long done = 0; done < length;) {
        const unsigned n = static_cast<unsigned>(std::min(length - done, MaxCall));
        const int result = writer_->Write(file_.get(), data + done, n);
        if (result != BZ_OK) KD_THROW_ARCHIVE(ArchiveError::Bz2Write, archivePath_, result);
        done += n;
    }
    totalBytesWritten_ += static_cast<int64_t>(length);
}

void KBz2Archiver::ClosePart() {
    ClosePartHelper();
    Assert(writer_ && writer_->IsOpen(), "bzFileHandle");
    errno = 0;
    const int result = writer_->Close(file_.get());  // the stream ends either way
    const int error = errno;
    // Cleared before the throw, so CloseArchiveHelper does not close the same part twice.
    isPartOpen_ = false;
    if (result != BZ_OK)
        KD_THROW_ARCHIVE(ArchiveError::Bz2ClosePart, archivePath_, std::strerror(error), error, result);
}

// Carried-over bytes count as input. Otherwise one byte is read and pushed back, because a FILE
// reports its end only after a read has failed.
bool KBz2Archiver::AtEndOfInput() {
    if (unusedLength_ > 0) return false;
    const int c = std::fgetc(file_.get());
    if (c == EOF) {
        if (std::ferror(file_.get())) KD_THROW_ARCHIVE(ArchiveError::Bz2Read, archivePath_, BZ_IO_ERROR, 0);
        return true;
    }
    std::ungetc(c, file_.get());
    return false;
}

void KBz2Archiver::FinishReadStream() {
    int bzerror = BZ_OK;
    void* unused = nullptr;
    int unusedCount = 0;
    // Valid only after BZ_STREAM_END. The bytes lie inside the library's handle, which
    // BZ2_bzReadClose frees, so they are copied out first.
    BZ2_bzReadGetUnused(&bzerror, bzFileHandle_, &unused, &unusedCount);
    Assert(bzerror == BZ_OK, "BZ_OK == bzerror");
    Assert(unusedCount == 0 || unused != nullptr, "unusedBuffer");
    Assert(unusedCount >= 0 && unusedCount <= UnusedBufferSize, "nUnused <= BZ_MAX_UNUSED");
    if (unusedCount > 0) std::memcpy(unusedBuffer_.get(), unused, static_cast<size_t>(unusedCount));
    unusedLength_ = unusedCount;
    BZ2_bzReadClose(&bzerror, bzFileHandle_);
    bzFileHandle_ = nullptr;
    Assert(bzerror == BZ_OK, "BZ_OK == bzerror");
}

long KBz2Archiver::Read(char* buffer, unsigned long length) {
    ReadHelper();
    const int n = static_cast<int>(std::min(length, MaxCall));
    // libbz2 answers a zero-length read with BZ_OK and 0 bytes, which would keep the loop below
    // turning.
    if (n == 0) return 0;
    // A stream's end may come with no bytes (an empty part, or the end found
    // on the next call): go on to the next stream; 0 means the end of the file.
    while (true) {
        if (bzFileHandle_ == nullptr) {
            if (AtEndOfInput()) {
                // Every archive holds a stream; an empty file is no archive.
                if (!streamSeen_) KD_THROW_ARCHIVE(ArchiveError::Bz2Read, archivePath_, BZ_UNEXPECTED_EOF, 0);
                return 0;
            }
            int bzerror = BZ_OK;
            // BZ2_bzReadOpen copies the carried-over bytes, so the buffer is free again for the
            // next stream end.
            void* stream = BZ2_bzReadOpen(&bzerror, file_.get(), 0, 0, unusedBuffer_.get(), unusedLength_);
            if (bzerror != BZ_OK) {
                if (stream) BZ2_bzReadClose(&bzerror, stream);
                KD_THROW_ARCHIVE(ArchiveError::Bz2NextStream, archivePath_, bzerror);
            }
            bzFileHandle_ = stream;
            streamSeen_ = true;
            unusedLength_ = 0;
        }
        int bzerror = BZ_OK;
        const int got = BZ2_bzRead(&bzerror, bzFileHandle_, buffer, n);
        if (bzerror != BZ_OK && bzerror != BZ_STREAM_END) {
            DropReadStream();
            KD_THROW_ARCHIVE(ArchiveError::Bz2Read, archivePath_, bzerror, got);
        }
        // The last bytes of a stream can arrive together with its end, so the stream is finished
        // first and got is still returned.
        if (bzerror == BZ_STREAM_END) FinishReadStream();
        if (got > 0) {
            totalBytesRead_ += got;
            return got;
        }
    }
}

void KBz2Archiver::CloseArchive() {
    // Must come first: ClosePart needs Write mode and an open file.
    CloseArchiveHelper();
    if (!CheckCloseArchive()) return;
    const bool written = mode_ == ArchiveMode::Write;
    if (bzFileHandle_ != nullptr) {
        int bzerror = BZ_OK;
        BZ2_bzReadClose(&bzerror, bzFileHandle_);
        bzFileHandle_ = nullptr;
        if (bzerror != BZ_OK) {
            // File and mode are reset before the throw, so the archiver can be opened again.
            file_.reset();
            mode_ = ArchiveMode::Closed;
            Assert(false, "BZ_OK == bzerror");
        }
    }
    if (writer_ && writer_->IsOpen()) {
        writer_->Abandon();
        file_.reset();
        mode_ = ArchiveMode::Closed;
        Assert(false, "bzFileHandle left open");
    }
    errno = 0;
    // fclose ends the FILE even when it fails, so ownership is given up first. It also flushes the
    // buffer, so a full disk may show only here.
    const int result = std::fclose(file_.release());
    const int error = errno;
    mode_ = ArchiveMode::Closed;
    unusedLength_ = 0;
    if (result != 0) KD_THROW_ARCHIVE(ArchiveError::Bz2Close, archivePath_, std::strerror(error), error, result);
    // The file is closed by now, so its buffered bytes can be read back. The verifier closes in
    // Read mode and so does not verify again.
    if (written) VerifyWrittenArchive(totalBytesWritten_, VerifyReadSize);
}
