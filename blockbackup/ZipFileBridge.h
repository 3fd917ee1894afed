#pragma once
// ZipFileBridge: minizip's file functions over a descriptor from an
// ArchiveFileOpener (buffered by stdio, as minizip's own functions are), so
// the zip archiver opens, reads and writes its file through the same seam as
// the others. minizip calls these from C: they never
// throw and report failures by result, keeping the system error for the
// caller's message.
//
// Ownership: the bridge must outlive every zip or unzip handle opened with it.
// Thread safety: one handle at a time.

#include <minizip/ioapi.h>

#include "blockbackup/ArchiveFileOpener.h"

class ZipFileBridge {
public:
    explicit ZipFileBridge(ArchiveFileOpener& opener);

    // The function table to hand to zipOpen2_64 / unzOpen2_64.
    zlib_filefunc64_def* Functions() { return &functions_; }
    // Forgets the state of an earlier archive.
    void Reset();
    // The system error of the last failed call, 0 when none failed.
    int LastError() const { return lastError_; }
    // The file itself opened (a later failure is the content's).
    bool Opened() const { return opened_; }

private:
    static voidpf Open(voidpf opaque, const void* filename, int mode);
    static uLong ReadBytes(voidpf opaque, voidpf stream, void* buffer, uLong size);
    static uLong WriteBytes(voidpf opaque, voidpf stream, const void* buffer, uLong size);
    static ZPOS64_T Tell(voidpf opaque, voidpf stream);
    static long Seek(voidpf opaque, voidpf stream, ZPOS64_T offset, int origin);
    static int Close(voidpf opaque, voidpf stream);
    static int TestError(voidpf opaque, voidpf stream);

    ArchiveFileOpener& opener_;      // opens the archive file
    zlib_filefunc64_def functions_;  // the table minizip copies; opaque points here
    int lastError_ = 0;              // errno of the last failed call
    bool opened_ = false;            // the last open succeeded
};
