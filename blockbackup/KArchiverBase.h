#pragma once
// KArchiverBase: one local compressed file written as a sequence of
// independently flushed parts and read back as one continuous stream. The
// vault database travels this way; other clients read the same files, so the
// formats (see each archiver) are fixed.
//
// Writing: OpenArchive(path, Write), then per part OpenPart, Write..., ClosePart,
// and CloseArchive, which reads the new file back through a second archiver
// and fails (Verify) unless every byte written comes back. Reading:
// OpenArchive(path, Read), Read until it returns 0, CloseArchive. Read returns
// 0 only at the end of the archive, never at the end of a part. An archiver
// can be reused after CloseArchive; the byte counters restart at OpenArchive.
// Archivers only ever fill the caller's buffer: nothing read from an archive
// (zip entry names included) is used as a path.
//
// Ownership: owns its open library handle; destruction releases it without
// verifying (call CloseArchive to finish a written archive). The file opener
// must outlive the archiver.
// Thread safety: one thread at a time.
// Failures (KDException): misuse of the call order throws xAssertFailed with
// the violated expression as message ("mode == ArchiveMode::Closed",
// "!isPartOpen", "mode == ArchiveMode::Write", "isPartOpen",
// "archiveFileHandle != NULL", ...); library and file failures throw the
// errors of ArchiveErrors.h with the archive path in their text. A failed
// verification leaves the written file in place.

#include <cstdint>
#include <memory>

#include "blockbackup/ArchiveFileOpener.h"
#include "blockbackup/ArchiveMode.h"
#include "foundation/CStr.h"

class KArchiverBase {
public:
    explicit KArchiverBase(ArchiveFileOpener& opener);
    virtual ~KArchiverBase() = default;
    KArchiverBase(const KArchiverBase&) = delete;
    KArchiverBase& operator=(const KArchiverBase&) = delete;

    // The part size the writer should use for totalSize bytes: 4096 unless an
    // archiver says otherwise.
    virtual int GetOptimalPartSize(int64_t totalSize);
    // mode Read or Write (Closed throws xAssertFailed).
    virtual void OpenArchive(const CStr& path, ArchiveMode::Type mode) = 0;
    virtual void CloseArchive() = 0;
    virtual void OpenPart() = 0;
    virtual void Write(const char* data, unsigned long length) = 0;
    virtual void ClosePart() = 0;
    // Up to length bytes into buffer; 0 only at the end of the archive.
    virtual long Read(char* buffer, unsigned long length) = 0;

    int64_t GetTotalBytesWritten() const { return totalBytesWritten_; }
    int64_t GetTotalBytesRead() const { return totalBytesRead_; }
    ArchiveMode::Type GetMode() const { return mode_; }
    bool IsPartOpen() const { return isPartOpen_; }

protected:
    // The library handle of the open archive exists.
    virtual bool HasArchiveFileHandle() const = 0;
    // A fresh archiver of the same kind on the same opener, for verification.
    virtual std::unique_ptr<KArchiverBase> MakeVerifier() const = 0;

    // The call-order checks (xAssertFailed with the expression).
    void OpenNewArchiveHelper(const CStr& path, ArchiveMode::Type mode);
    void OpenPartHelper() const;
    void WriteHelper() const;
    void ClosePartHelper() const;
    // Read needs an archive open for reading ("mode == ArchiveMode::Read").
    void ReadHelper() const;
    // Closes a part left open; a failure there is printed and swallowed.
    void CloseArchiveHelper();
    // The Closed-mode and handle checks at the start of CloseArchive; false
    // when there is nothing to close.
    bool CheckCloseArchive() const;

    // Opens the archive file through the opener: a descriptor or -1 and errno.
    int OpenArchiveFile(ArchiveMode::Type mode) const;
    // Reads the written archive back in blocks of readSize bytes with a fresh
    // archiver: Verify when it cannot be read or yields another byte count,
    // VerifyReopen when it cannot be opened.
    void VerifyWrittenArchive(int64_t bytesWritten, unsigned long readSize) const;

    static void Assert(bool condition, const char* expression);

    ArchiveFileOpener& opener_;                     // opens every file the archiver touches
    CStr archivePath_;                              // path of the archive file
    ArchiveMode::Type mode_ = ArchiveMode::Closed;  // Closed, Read or Write
    bool isPartOpen_ = false;                       // a part is being written
    int64_t totalBytesWritten_ = 0;                 // uncompressed bytes written since OpenArchive
    int64_t totalBytesRead_ = 0;                    // uncompressed bytes read since OpenArchive
};
