/*
 * Packs data into zip entries with minizip and reads it back as one stream. A writer calls
 * OpenArchive, then OpenPart, Write and ClosePart for a part, and CloseArchive at the end, which
 * has the finished file verified. A reader calls only Read between open and close: it opens
 * entries as they are needed, and isReadPartOpen_ and readAtEnd_ keep its place between calls.
 * Failures of the underlying file are fetched from bridge_, because minizip's own codes do not
 * carry the system error.
 */
#include "blockbackup/KZipArchiver.h"

#include <minizip/unzip.h>
#include <minizip/zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "blockbackup/ArchiveErrors.h"

namespace {

// Read returns its count as an int, so one call is held to 1 GiB. A write of 2.5 GiB becomes calls
// of 1, 1 and 0.5 GiB.
constexpr unsigned MaxCall = 1U << 30;
constexpr unsigned long VerifyReadSize = 65536;
constexpr const char* ArchiveComment = "DB";

}  // namespace

void KZipArchiver::ZipClose::operator()(void* zip) const { zipClose(zip, nullptr); }

// Runs when an archive is dropped without CloseArchive. With no entry open the first call only
// returns an error code, which is ignored.
void KZipArchiver::UnzipClose::operator()(void* unzip) const {
    unzCloseCurrentFile(unzip);
    unzClose(unzip);
}

KZipArchiver::KZipArchiver(ArchiveFileOpener& opener) : KArchiverBase(opener), bridge_(opener) {}

KZipArchiver::~KZipArchiver() = default;

// The verifier is a separate object with its own handles and read state, working through the same
// opener.
std::unique_ptr<KArchiverBase> KZipArchiver::MakeVerifier() const { return std::make_unique<KZipArchiver>(opener_); }

int KZipArchiver::GetOptimalPartSize(int64_t totalSize) {
    // For 300 000 000 bytes, 4096 gives 73 243 entries, which is too many, and 8192 gives 36 622,
    // so 8192 is returned. The added 1 covers a short last part; for an exact multiple it counts
    // one entry more than needed.
    for (int size = 4096; size <= 131072; size *= 2) {
        if (totalSize / size + 1 <= MaxEntries) return size;
    }
    return 262144;
}

void KZipArchiver::OpenArchive(const CStr& path, ArchiveMode::Type mode) {
    Assert(!isReadPartOpen_, "!isReadPartOpen");
    OpenNewArchiveHelper(path, mode);
    // Comes before the open, since LastError and Opened are asked below about this attempt.
    bridge_.Reset();
    if (mode == ArchiveMode::Write) {
        zipFile zip = zipOpen2_64(archivePath_.GetString(), APPEND_STATUS_CREATE, nullptr, bridge_.Functions());
        if (zip == nullptr) {
            const int error = bridge_.LastError();
            KD_THROW_ARCHIVE(ArchiveError::OpenFailed, archivePath_, std::strerror(error), error);
        }
        zip_.reset(zip);
    } else {
        unzFile unzip = unzOpen2_64(archivePath_.GetString(), bridge_.Functions());
        if (unzip == nullptr) {
            if (bridge_.Opened())  // a file, but no zip archive
                KD_THROW_ARCHIVE(ArchiveError::ZipFirstEntry, archivePath_, archivePath_, UNZ_BADZIPFILE);
            const int error = bridge_.LastError();
            KD_THROW_ARCHIVE(ArchiveError::OpenFailed, archivePath_, std::strerror(error), error);
        }
        // Owns the handle until the first entry is found, so a throw closes it and leaves unzip_
        // untouched.
        std::unique_ptr<void, UnzipClose> opened(unzip);
        const int first = unzGoToFirstFile(unzip);
        if (first != UNZ_OK) KD_THROW_ARCHIVE(ArchiveError::ZipFirstEntry, archivePath_, archivePath_, first);
        readAtEnd_ = false;
        unzip_ = std::move(opened);
    }
    // Set last: an open that throws does not get this far.
    mode_ = mode;
}

void KZipArchiver::OpenPart() {
    OpenPartHelper();
    // The name is the offset of the part in the whole data. The zero padding makes names sort in
    // written order up to ten digits.
    const CStr name = CStr::FormatStatic("%010ld", static_cast<long>(totalBytesWritten_));
    zip_fileinfo info;
    std::memset(&info, 0, sizeof(info));
    const int result = zipOpenNewFileInZip(zip_.get(), name.GetString(), &info, nullptr, 0, nullptr, 0, nullptr,
                                           Z_DEFLATED, Z_DEFAULT_COMPRESSION);
    if (result != ZIP_OK) KD_THROW_ARCHIVE(ArchiveError::ZipOpenPart, archivePath_, result);
    isPartOpen_ = true;
}

void KZipArchiver::Write(const char* data, unsigned long length) {
    WriteHelper();
    for (unsigned long done = 0; done < length;) {
        const unsigned n = static_cast<unsigned>(std::min<unsigned long>(length - done, MaxCall));
        const int result = zipWriteInFileInZip(zip_.get(), data + done, n);
        if (result != ZIP_OK) KD_THROW_ARCHIVE(ArchiveError::ZipWrite, archivePath_, result);
        done += n;
    }
    // Added once the whole block is in, so a failure halfway leaves the count as it was.
    totalBytesWritten_ += static_cast<int64_t>(length);
}

void KZipArchiver::ClosePart() {
    ClosePartHelper();
    const int result = zipCloseFileInZip(zip_.get());
    if (result != ZIP_OK) KD_THROW_ARCHIVE(ArchiveError::ClosePart, archivePath_, result);
    // Reached only on success; after a failed close the part still counts as open.
    isPartOpen_ = false;
}

// The first call after OpenArchive finds no entry open and just opens the one unzGoToFirstFile
// selected. Later calls close the finished entry, step on and open the next.
bool KZipArchiver::AdvanceEntry() {
    if (isReadPartOpen_) {
        // Closing an entry read to its end checks its CRC.
        const int closed = unzCloseCurrentFile(unzip_.get());
        // Cleared before the result is checked, so that CloseArchive does not close the entry a
        // second time after a CRC failure.
        isReadPartOpen_ = false;
        if (closed != UNZ_OK) KD_THROW_ARCHIVE(ArchiveError::ZipRead, archivePath_, closed);
        const int next = unzGoToNextFile(unzip_.get());
        if (next == UNZ_END_OF_LIST_OF_FILE) {
            readAtEnd_ = true;
            return false;
        }
        if (next != UNZ_OK) KD_THROW_ARCHIVE(ArchiveError::ZipRead, archivePath_, next);
    }
    const int opened = unzOpenCurrentFile(unzip_.get());
    if (opened != UNZ_OK) KD_THROW_ARCHIVE(ArchiveError::ZipRead, archivePath_, opened);
    isReadPartOpen_ = true;
    return true;
}

long KZipArchiver::Read(char* buffer, unsigned long length) {
    ReadHelper();
    const unsigned n = static_cast<unsigned>(std::min<unsigned long>(length, MaxCall));
    // A request for 0 bytes would get 0 from minizip and look like the end of the entry.
    if (n == 0) return 0;
    // Entries of 0 bytes are passed over: 0 means the end of the archive.
    while (!readAtEnd_) {
        // With entries of 4096, 0 and 100 bytes and a large buffer, the calls return 4096, then
        // 100, then 0. One call never joins data from two entries, so a short count does not mean
        // the end.
        if (!isReadPartOpen_ && !AdvanceEntry()) break;
        const int got = unzReadCurrentFile(unzip_.get(), buffer, n);
        if (got < 0) KD_THROW_ARCHIVE(ArchiveError::ZipRead, archivePath_, got);
        if (got > 0) {
            totalBytesRead_ += got;
            return got;
        }
        // Data that ends before the entry's size would skip the CRC check on close.
        if (unzeof(unzip_.get()) != 1) KD_THROW_ARCHIVE(ArchiveError::ZipRead, archivePath_, UNZ_BADZIPFILE);
        if (!AdvanceEntry()) break;
    }
    return 0;
}

void KZipArchiver::CloseArchive() {
    CloseArchiveHelper();
    if (!CheckCloseArchive()) return;
    const bool written = mode_ == ArchiveMode::Write;
    int result = ZIP_OK;
    if (written) {
        // Released before closing, so the deleter cannot close the same handle again even when the
        // close fails. ZIP_OK and UNZ_OK are both 0, which lets one result serve both branches.
        result = zipClose(zip_.release(), ArchiveComment);
    } else {
        void* unzip = unzip_.release();
        if (isReadPartOpen_) unzCloseCurrentFile(unzip);
        isReadPartOpen_ = false;
        result = unzClose(unzip);
    }
    const int error = bridge_.LastError();
    // The state is reset before the throw, so a failed close still leaves the object closed.
    mode_ = ArchiveMode::Closed;
    readAtEnd_ = false;
    if (result != ZIP_OK) KD_THROW_ARCHIVE(ArchiveError::Close, archivePath_, std::strerror(error), error, result);
    // Must follow zipClose, which writes the central directory the verifier needs to find the
    // entries.
    if (written) VerifyWrittenArchive(totalBytesWritten_, VerifyReadSize);
}
