#include "blockbackup/KGzArchiver.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "blockbackup/ArchiveErrors.h"
#include "foundation/UniqueFd.h"

namespace {

constexpr unsigned MaxCall = 1U << 30;         // zlib counts in int
constexpr unsigned StreamBuffer = 128 * 1024;  // zlib's buffers for file access
constexpr unsigned long VerifyReadSize = 4096;

// zlib's description of the last failure: the system error when it came from
// the file, else zlib's own text and code.
struct GzFailure {
    CStr text;
    int number;
};

GzFailure DescribeFailure(gzFile file, int systemError) {
    int code = Z_OK;
    const char* text = gzerror(file, &code);
    if (code == Z_ERRNO) return {std::strerror(systemError), systemError};
    return {text ? text : "", code};
}

// True when the file begins with the gzip magic bytes.
bool HasGzipMagic(int fd) {
    unsigned char magic[2] = {0, 0};
    return ::pread(fd, magic, 2, 0) == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
}

}  // namespace

void KGzArchiver::GzClose::operator()(gzFile_s* file) const { gzclose(file); }

KGzArchiver::KGzArchiver(ArchiveFileOpener& opener) : KArchiverBase(opener) {}

KGzArchiver::~KGzArchiver() = default;

std::unique_ptr<KArchiverBase> KGzArchiver::MakeVerifier() const { return std::make_unique<KGzArchiver>(opener_); }

void KGzArchiver::OpenArchive(const CStr& path, ArchiveMode::Type mode) {
    OpenNewArchiveHelper(path, mode);
    UniqueFd fd(OpenArchiveFile(mode));
    if (!fd) {
        const int error = errno;
        KD_THROW_ARCHIVE(ArchiveError::OpenFailed, archivePath_, std::strerror(error), error);
    }
    if (mode == ArchiveMode::Read && !HasGzipMagic(fd.Get()))
        KD_THROW_ARCHIVE(ArchiveError::GzRead, archivePath_, "not in gzip format", Z_DATA_ERROR, 0);
    gzFile file = gzdopen(fd.Get(), mode == ArchiveMode::Read ? "rb" : "wb");
    if (file == nullptr) {
        const int error = errno;
        KD_THROW_ARCHIVE(ArchiveError::OpenFailed, archivePath_, std::strerror(error), error);
    }
    fd.Release();  // the gzip file owns it now
    file_.reset(file);
    // Writing gathers small writes; reading into buffers of 16 KiB and more
    // decompresses straight into them with zlib's default buffer.
    if (mode == ArchiveMode::Write) gzbuffer(file, StreamBuffer);
    mode_ = mode;
}

void KGzArchiver::OpenPart() {
    OpenPartHelper();
    isPartOpen_ = true;
}

void KGzArchiver::Write(const char* data, unsigned long length) {
    WriteHelper();
    for (unsigned long done = 0; done < length;) {
        const unsigned n = static_cast<unsigned>(std::min<unsigned long>(length - done, MaxCall));
        errno = 0;
        if (gzwrite(file_.get(), data + done, n) != static_cast<int>(n)) {
            const GzFailure failure = DescribeFailure(file_.get(), errno);
            KD_THROW_ARCHIVE(ArchiveError::GzWrite, archivePath_, failure.text, failure.number);
        }
        done += n;
    }
    totalBytesWritten_ += static_cast<int64_t>(length);
}

void KGzArchiver::ClosePart() {
    ClosePartHelper();
    const int result = gzflush(file_.get(), Z_FULL_FLUSH);
    if (result != Z_OK) KD_THROW_ARCHIVE(ArchiveError::ClosePart, archivePath_, result);
    isPartOpen_ = false;
}

long KGzArchiver::Read(char* buffer, unsigned long length) {
    ReadHelper();
    const unsigned n = static_cast<unsigned>(std::min<unsigned long>(length, MaxCall));
    errno = 0;
    const int got = gzread(file_.get(), buffer, n);
    if (got < 0 || (got == 0 && n > 0 && gzeof(file_.get()) == 0)) {
        const GzFailure failure = DescribeFailure(file_.get(), errno);
        KD_THROW_ARCHIVE(ArchiveError::GzRead, archivePath_, failure.text, failure.number, got);
    }
    if (got == 0 && n > 0) {
        // zlib ends a member that stops early like a complete one, with a note.
        int code = Z_OK;
        gzerror(file_.get(), &code);
        if (code == Z_BUF_ERROR)
            KD_THROW_ARCHIVE(ArchiveError::GzRead, archivePath_, "unexpected end of file", code, got);
    }
    totalBytesRead_ += got;
    return got;
}

void KGzArchiver::CloseArchive() {
    CloseArchiveHelper();
    if (!CheckCloseArchive()) return;
    const bool written = mode_ == ArchiveMode::Write;
    errno = 0;
    const int result = gzclose(file_.release());
    const int error = errno;
    mode_ = ArchiveMode::Closed;
    // Reading: a member cut short was already reported by Read.
    const bool failed = written ? result != Z_OK : (result != Z_OK && result != Z_BUF_ERROR);
    if (failed) KD_THROW_ARCHIVE(ArchiveError::Close, archivePath_, std::strerror(error), error, result);
    if (written) VerifyWrittenArchive(totalBytesWritten_, VerifyReadSize);
}
