#pragma once
// The failures of the archivers. Each has a fixed code and text; the texts
// (spelling included) are what callers and logs have always seen. In every
// text but ZipFirstEntry the archive path stands in double quotes right after
// the opening words, followed by a detail:
//
//   E1  OpenFailed     15 "Failed to open archive "                                    ": %s (%d)"
//   E2  GzWrite        16 "Failed to write data to the ouput file while compressing " ": %s (%d)"
//   E3  ZipWrite       16 (same opening)                                               ": %d"
//   E4  Bz2Write       16 (same opening)                                               " (%d)"
//   E5  ClosePart      16 "Failed to close part while compressing "                   ": %d"
//   E6  ZipOpenPart    16 "Failed to open part while compressing "                    ": %d"
//   E7  Bz2OpenPart    15 "Failed to open archive "                                    " (%d)"
//   E8  Bz2ClosePart   16 "Failed to finalize part in compressed archive "            ": %s (%d, %d)"
//   E9  GzRead        164 "Failed to read archive "                                    ": %s (%d, %d)"
//   E10 ZipRead       164 "Failed to read archive "                                    " (%d)"
//   E11 Bz2Read       164 "Failed to read archive "                                    ": (%d, %d)"
//   E12 Bz2NextStream  15 "Failed to open part in archive "                           " (%d)"
//   E13 Close          16 "Failed to finalize compressed archive "                    ": %s (%d,%d)"
//   E14 Bz2Close       16 "Failed to finalize compressed archive "                    ": %s (%d, %d)"
//   E15 Verify        164 "Failed to verify newly created archive "                   ": %s (%d)"
//   E16 ZipFirstEntry 164 "Failed to read compressed archive: %s (%d)" (path unquoted)
//   E17 VerifyReopen   15 "Failed to open newly created archive for verification "    ": %s (%d)"
//
// Codes: 15 xFileOpenFailed, 16 xFileWriteFailed, 164 xFileDecompressFailed.

#include "foundation/CStr.h"
#include "foundation/KDException.h"

enum class ArchiveError {
    OpenFailed = 1,
    GzWrite,
    ZipWrite,
    Bz2Write,
    ClosePart,
    ZipOpenPart,
    Bz2OpenPart,
    Bz2ClosePart,
    GzRead,
    ZipRead,
    Bz2Read,
    Bz2NextStream,
    Close,
    Bz2Close,
    Verify,
    ZipFirstEntry,
    VerifyReopen,
};

// The printf format of an error's detail (for ZipFirstEntry the whole text).
const char* ArchiveErrorDetailFormat(ArchiveError error);
KDExceptionCode ArchiveErrorCode(ArchiveError error);

// The exception of an error with its detail already formatted.
KDException MakeArchiveException(ArchiveError error, const CStr& path, const CStr& detail, const char* file, int line);

template <class... A>
CStr ArchiveErrorDetail(ArchiveError error, const A&... args) {
    return CStr::FormatStatic(ArchiveErrorDetailFormat(error), args...);
}

// KD_THROW_ARCHIVE(ArchiveError::GzWrite, path, text, number): the detail's arguments follow the path.
#define KD_THROW_ARCHIVE(error, path, ...) \
    throw MakeArchiveException(error, path, ArchiveErrorDetail(error __VA_OPT__(, ) __VA_ARGS__), __FILE__, __LINE__)
