#pragma once
// KGzArchiver: a multi-part gzip archive (zlib). The file is one gzip member;
// a part is the data between two full flushes, so each part starts with an
// empty dictionary and can be decompressed on its own. Reading checks the gzip
// magic first (zlib would pass any other file through unchanged) and treats a
// member that ends early as a read failure.
//
// Ownership, thread safety and failures: see KArchiverBase. Errors: OpenFailed
// (E1), GzWrite (E2), ClosePart (E5), GzRead (E9, also for a file that is not
// gzip or is cut short), Close (E13), Verify (E15), VerifyReopen (E17).

#include <memory>

#include "blockbackup/KArchiverBase.h"

struct gzFile_s;

class KGzArchiver : public KArchiverBase {
public:
    explicit KGzArchiver(ArchiveFileOpener& opener = ArchiveFileOpener::System());
    ~KGzArchiver() override;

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
    struct GzClose {
        void operator()(gzFile_s* file) const;
    };

    std::unique_ptr<gzFile_s, GzClose> file_;  // the open gzip file, or null
};
