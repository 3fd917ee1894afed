#pragma once
// KelvorArk: a whole local file into an archive of one of the archivers
// (KArchiverBase.h) and back. Archive reads the source through the file
// seam in pieces of one part each; UnArchive picks the archiver by the
// archive's first bytes (0x1F 0x8B gzip, "PK" zip, "BZh" bzip2), whatever
// the vault's current method, and writes the plain file through the seam.
// On any failure the destination is removed and the failure passed on.
//
// Thread safety: one thread per object. Failures (KDException): 15 the
// files cannot be opened, 16 the plain file cannot be written, 77 the source
// cannot be read whole, 164 an unknown or damaged archive, 90 misuse.

#include <atomic>
#include <cstdint>
#include <memory>

#include "blockbackup/KArchiverBase.h"
#include "foundation/CStr.h"

namespace PartSize {
constexpr int Auto = -2;    // the archiver's optimal part size for the file
constexpr int Single = -1;  // one part, written in pieces of 1 MiB
}  // namespace PartSize

class KelvorArk {
public:
    explicit KelvorArk(std::unique_ptr<KArchiverBase> archiver) : archiver_(std::move(archiver)) {}

    // progress grows by every byte read from source.
    void Archive(const CStr& source, const CStr& destination, std::atomic<int64_t>& progress, int partSize);
    static void UnArchive(const CStr& source, const CStr& destination,
                          ArchiveFileOpener& opener = ArchiveFileOpener::System());

private:
    std::unique_ptr<KArchiverBase> archiver_;  // the method of Archive
};
