/*
 * Compresses a local file into an archive and expands an archive into a plain file. Archive feeds
 * the archiver it was built with, one buffer at a time, and compares the totals before closing.
 * UnArchive is static and lets ArchiverFor choose the archiver, then copies what Read delivers
 * until it returns 0. Both arm a rollback guard before touching the archiver and dismiss it only
 * after the last step that can fail.
 */
#include "blockbackup/KelvorArk.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "blockbackup/KBz2Archiver.h"
#include "blockbackup/KGzArchiver.h"
#include "blockbackup/KZipArchiver.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/KDException.h"
#include "foundation/KScopeGuard.h"
#include "foundation/UniqueFd.h"

namespace {

constexpr int kSinglePiece = 1048576;
constexpr size_t kReadBuffer = 1048576;

// Reads up to size bytes (fewer only at the end); -1 and errno on failure.
ssize_t ReadFully(int fd, char* buffer, size_t size) {
    FileSystemCalls& fs = FileSystemCalls::Current();
    size_t have = 0;
    // A read may return fewer bytes than asked without being at the end, so it is repeated until
    // the buffer is full. An error gives -1 even when some bytes have already arrived.
    while (have < size) {
        const ssize_t n = fs.Read(fd, buffer + have, size - have);
        if (n < 0) return -1;
        if (n == 0) break;
        have += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(have);
}

// The archiver of the archive at path, by its first bytes.
std::unique_ptr<KArchiverBase> ArchiverFor(const CStr& path, ArchiveFileOpener& opener) {
    unsigned char head[4] = {};
    UniqueFd fd(FileSystemCalls::Current().Open(path.GetString(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
    // A file that cannot be opened or read gives -1, matches no type and ends in the same
    // exception as an unknown one. The length checks keep a file of 0 or 1 bytes from matching.
    // The archiver later opens the path itself; this descriptor serves only the look at the head.
    const ssize_t got = fd ? ReadFully(fd.Get(), reinterpret_cast<char*>(head), sizeof head) : -1;
    if (got >= 2 && head[0] == 0x1F && head[1] == 0x8B) return std::make_unique<KGzArchiver>(opener);
    if (got >= 2 && head[0] == 'P' && head[1] == 'K') return std::make_unique<KZipArchiver>(opener);
    if (got >= 3 && head[0] == 'B' && head[1] == 'Z' && head[2] == 'h') return std::make_unique<KBz2Archiver>(opener);
    KD_THROW(xFileDecompressFailed, "Failed to read compressed local backup database (unknown compression type): %s",
             path.GetString());
}

}  // namespace

// With partSize 4096, a source of 10 000 bytes becomes parts of 4096, 4096 and 1808 bytes. With
// Single, a source of 2.5 MiB becomes one part filled by three writes.
void KelvorArk::Archive(const CStr& source, const CStr& destination, std::atomic<int64_t>& progress, int partSize) {
    if (source.IsEmpty() || destination.IsEmpty())
        KD_THROW_MSG(xAssertFailed, "srcFilename.NotEmpty() && destFilename.NotEmpty()");
    if (partSize < PartSize::Auto) KD_THROW_MSG(xAssertFailed, "partSize >= PartSize::Auto");
    FileSystemCalls& fs = FileSystemCalls::Current();
    // Opened before the guard exists, so a source that cannot be opened leaves an existing
    // destination alone.
    UniqueFd in(fs.Open(source.GetString(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
    if (!in) {
        const int err = errno;
        KD_THROW(xFileOpenFailed, "Failed to open local file for reading \"%s\": %s (%d)", source.GetString(),
                 strerror(err), err);
    }
    struct stat info {};
    // A failed fstat counts as size 0; a source that has data then fails the comparison of totals
    // below.
    const int64_t fileSize = fs.Fstat(in.Get(), &info) == 0 ? info.st_size : 0;
    const bool single = partSize == PartSize::Single;
    int piece = partSize;
    if (partSize == PartSize::Auto)
        piece = archiver_->GetOptimalPartSize(fileSize);
    else if (single)
        piece = kSinglePiece;
    try {
        // Being inside the try, the guard has cleaned up before the catch passes the failure on.
        // The archive is closed before its file is removed, and an exception from that close must
        // not escape while another is in flight.
        KScopeGuard rollback([&] {
            try {
                archiver_->CloseArchive();
            } catch (...) {
                // The first failure is the one to report.
            }
            fs.Unlink(destination.GetString());
        });
        archiver_->OpenArchive(destination, ArchiveMode::Write);
        // An empty source gets one empty part here but no part at all in the other modes, and the
        // bzip2 and zip archivers fail such an archive at verification.
        if (single) archiver_->OpenPart();
        std::vector<char> buffer(static_cast<size_t>(piece));
        int64_t bytesRead = 0;
        for (;;) {
            // Filling the whole buffer makes the parts equal in size except for the last, however
            // the reads are split.
            const ssize_t n = ReadFully(in.Get(), buffer.data(), buffer.size());
            if (n < 0) {
                const int err = errno;
                KD_THROW(xFileReadFailed, "Failed to read local file while compressing it \"%s\": %s (%d)",
                         source.GetString(), strerror(err), err);
            }
            if (n == 0) break;
            if (!single) archiver_->OpenPart();
            archiver_->Write(buffer.data(), static_cast<unsigned long>(n));
            if (!single) archiver_->ClosePart();
            bytesRead += n;
            // Counted after the write, so progress does not include a piece that failed.
            progress.fetch_add(n);
        }
        if (single) archiver_->ClosePart();
        // Catches a source that grew or shrank while it was being read, and an archiver whose
        // count differs.
        if (bytesRead != fileSize || archiver_->GetTotalBytesWritten() != fileSize)
            KD_THROW(xFileReadFailed, "Failed to read entire file while compressing it \"%s\": %ldd / %ldd)",
                     source.GetString(), bytesRead, fileSize);
        // The close can still fail, in verification for instance, so the guard is dismissed only
        // afterwards.
        archiver_->CloseArchive();
        rollback.Dismiss();
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
}

void KelvorArk::UnArchive(const CStr& source, const CStr& destination, ArchiveFileOpener& opener) {
    FileSystemCalls& fs = FileSystemCalls::Current();
    // The destination is created or emptied before the archive is looked at. The mode 0600 applies
    // only to a file that is newly created.
    UniqueFd out(fs.Open(destination.GetString(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) {
        const int err = errno;
        KD_THROW(xFileOpenFailed, "Failed to open local backup database for write %s: %s (%d)", destination.GetString(),
                 strerror(err), err);
    }
    std::unique_ptr<KArchiverBase> archiver;
    try {
        KScopeGuard rollback([&] {
            // Still null when ArchiverFor itself throws; only the destination needs cleaning up
            // then.
            if (archiver) {
                try {
                    archiver->CloseArchive();
                } catch (...) {
                    // The first failure is the one to report.
                }
            }
            out.Reset();
            fs.Unlink(destination.GetString());
        });
        archiver = ArchiverFor(source, opener);
        archiver->OpenArchive(source, ArchiveMode::Read);
        std::vector<char> buffer(kReadBuffer);
        for (;;) {
            // Read reports failures by throwing, so 0 is the end of the data.
            const long n = archiver->Read(buffer.data(), buffer.size());
            if (n <= 0) break;
            long left = n;
            while (left > 0) {
                // A write may take only part of the data: of 1000 bytes with 600 taken, left is
                // 400 and the next write starts at offset 600.
                const ssize_t written = fs.Write(out.Get(), buffer.data() + (n - left), static_cast<size_t>(left));
                if (written <= 0) {
                    // A write of 0 bytes sets no errno and would repeat forever, so it is reported
                    // as a full disk.
                    const int err = written < 0 ? errno : ENOSPC;
                    KD_THROW(xFileWriteFailed, "Failed to write local backup database %s: %s (%d)",
                             destination.GetString(), strerror(err), err);
                }
                left -= written;
            }
        }
        archiver->CloseArchive();
        // The system may report a delayed write error only at fsync or close, so both must succeed
        // before the file is kept.
        if (fs.Fsync(out.Get()) != 0 || out.Close() != 0) {
            const int err = errno;
            KD_THROW(xFileWriteFailed, "Failed to write local backup database %s: %s (%d)", destination.GetString(),
                     strerror(err), err);
        }
        rollback.Dismiss();
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
}
