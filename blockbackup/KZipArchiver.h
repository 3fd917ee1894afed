#pragma once
// KZipArchiver: a multi-part zip archive (minizip 1.1). Each part is one
// deflated entry (default level, no date, no attributes) named by the number
// of bytes written before it, ten decimal digits ("0000000000",
// "0000004096", ...); the archive comment is "DB". Reading takes the entries in
// the order of the central directory as one stream and checks each entry's
// CRC and that it ends at its size; the names are never used (not as paths,
// not for order). An archive without entries cannot be read (minizip finds no
// central directory at offset 0), so writing one fails its verification.
//
// Ownership, thread safety and failures: see KArchiverBase. Errors: OpenFailed
// (E1), ZipWrite (E3), ClosePart (E5), ZipOpenPart (E6), ZipRead (E10), Close
// (E13), Verify (E15), ZipFirstEntry (E16, also for a file that opens but is
// no zip archive), VerifyReopen (E17).

#include <memory>

#include "blockbackup/KArchiverBase.h"
#include "blockbackup/ZipFileBridge.h"

class KZipArchiver : public KArchiverBase {
public:
    static constexpr int MaxEntries = 65535;

    explicit KZipArchiver(ArchiveFileOpener& opener = ArchiveFileOpener::System());
    ~KZipArchiver() override;

    // The smallest of 4096, 8192, ..., 131072 that keeps the entry count
    // (totalSize / size + 1) within 65535, else 262144.
    int GetOptimalPartSize(int64_t totalSize) override;
    void OpenArchive(const CStr& path, ArchiveMode::Type mode) override;
    void CloseArchive() override;
    void OpenPart() override;
    void Write(const char* data, unsigned long length) override;
    void ClosePart() override;
    long Read(char* buffer, unsigned long length) override;

protected:
    bool HasArchiveFileHandle() const override { return zip_ != nullptr || unzip_ != nullptr; }
    std::unique_ptr<KArchiverBase> MakeVerifier() const override;

private:
    struct ZipClose {
        void operator()(void* zip) const;
    };
    struct UnzipClose {
        void operator()(void* unzip) const;
    };

    // Opens the current entry when needed, else moves to the next one at the
    // end of this one; false at the end of the archive.
    bool AdvanceEntry();

    ZipFileBridge bridge_;                     // minizip's file functions over the opener
    std::unique_ptr<void, ZipClose> zip_;      // the archive being written, or null
    std::unique_ptr<void, UnzipClose> unzip_;  // the archive being read, or null
    bool isReadPartOpen_ = false;              // an entry is open for reading
    bool readAtEnd_ = false;                   // every entry has been read
};
