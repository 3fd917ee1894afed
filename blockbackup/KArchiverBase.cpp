/*
 * Keeps the call order, counters and final check shared by the archivers. Derived classes call the
 * helpers at the start of their operations and then change mode_ and isPartOpen_ themselves; most
 * helpers only test that state. VerifyWrittenArchive needs the file closed first and reads it back
 * through a new archiver from MakeVerifier.
 */
#include "blockbackup/KArchiverBase.h"

#include <vector>

#include "blockbackup/ArchiveErrors.h"
#include "foundation/KDException.h"
#include "foundation/KDebugLog.h"

KArchiverBase::KArchiverBase(ArchiveFileOpener& opener) : opener_(opener) {}

int KArchiverBase::GetOptimalPartSize(int64_t) { return 4096; }

void KArchiverBase::Assert(bool condition, const char* expression) {
    if (!condition) KD_THROW_MSG(xAssertFailed, expression);
}

// mode_ stays Closed here; the derived class sets it after the file has opened, so a failed open
// can simply be tried again.
void KArchiverBase::OpenNewArchiveHelper(const CStr& path, ArchiveMode::Type mode) {
    Assert(mode_ == ArchiveMode::Closed, "mode == ArchiveMode::Closed");
    Assert(!isPartOpen_, "!isPartOpen");
    // Any other mode would open a file the archiver then treats as closed.
    Assert(mode == ArchiveMode::Read || mode == ArchiveMode::Write,
           "mode == ArchiveMode::Read || mode == ArchiveMode::Write");
    archivePath_ = path;
    totalBytesWritten_ = 0;
    totalBytesRead_ = 0;
}

void KArchiverBase::OpenPartHelper() const {
    Assert(mode_ == ArchiveMode::Write, "mode == ArchiveMode::Write");
    Assert(!isPartOpen_, "!isPartOpen");
    Assert(HasArchiveFileHandle(), "archiveFileHandle != NULL");
}

void KArchiverBase::WriteHelper() const {
    Assert(mode_ == ArchiveMode::Write, "mode == ArchiveMode::Write");
    Assert(isPartOpen_, "isPartOpen");
    Assert(HasArchiveFileHandle(), "archiveFileHandle != NULL");
}

void KArchiverBase::ClosePartHelper() const { WriteHelper(); }

void KArchiverBase::ReadHelper() const {
    Assert(mode_ == ArchiveMode::Read, "mode == ArchiveMode::Read");
    Assert(HasArchiveFileHandle(), "archiveFileHandle != NULL");
}

void KArchiverBase::CloseArchiveHelper() {
    // A part left open is finished while mode_ is still Write. A KDException from it is not passed
    // on, so the rest of the close still runs.
    if (!isPartOpen_) return;
    try {
        Assert(mode_ == ArchiveMode::Write, "mode == ArchiveMode::Write");
        ClosePart();
    } catch (const KDException& e) {
        if (kelvorDebugLevel > 1) {
            ExternDebugPrintException(etError, e, "Error");
        }
    }
    // ClosePart may throw before clearing the flag, and a flag left set would make the next
    // OpenArchive fail.
    isPartOpen_ = false;
}

bool KArchiverBase::CheckCloseArchive() const {
    // Lets a second CloseArchive return quietly instead of failing.
    if (mode_ == ArchiveMode::Closed) {
        Assert(!HasArchiveFileHandle(), "!archiveFileHandle");
        return false;
    }
    Assert(HasArchiveFileHandle(), "archiveFileHandle");
    return true;
}

int KArchiverBase::OpenArchiveFile(ArchiveMode::Type mode) const { return opener_.Open(archivePath_, mode); }

void KArchiverBase::VerifyWrittenArchive(int64_t bytesWritten, unsigned long readSize) const {
    std::unique_ptr<KArchiverBase> reader = MakeVerifier();
    try {
        reader->OpenArchive(archivePath_, ArchiveMode::Read);
    } catch (const KDException& e) {
        // A file that opens but is no archive fails the check itself.
        const ArchiveError error = e.code == xFileOpenFailed ? ArchiveError::VerifyReopen : ArchiveError::Verify;
        throw MakeArchiveException(error, archivePath_, ArchiveErrorDetail(error, e.message, int{e.code}), __FILE__,
                                   __LINE__);
    }
    std::vector<char> block(readSize);
    try {
        // The data is thrown away; Read itself adds to the count compared below. readSize must be
        // above 0, or Read returns 0 at once.
        while (reader->Read(block.data(), block.size()) > 0) {
        }
        reader->CloseArchive();
    } catch (const KDException& e) {
        throw MakeArchiveException(ArchiveError::Verify, archivePath_,
                                   ArchiveErrorDetail(ArchiveError::Verify, e.message, int{e.code}), __FILE__,
                                   __LINE__);
    }
    // Catches a shortened archive that still reads without error: if 5000 bytes were written and
    // 4096 came back, this fails.
    if (reader->GetTotalBytesRead() != bytesWritten) {
        const CStr cause =
            CStr::FormatStatic("%lld of %lld bytes came back", static_cast<long long>(reader->GetTotalBytesRead()),
                               static_cast<long long>(bytesWritten));
        KD_THROW_ARCHIVE(ArchiveError::Verify, archivePath_, cause, 0);
    }
}
