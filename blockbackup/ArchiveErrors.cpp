/*
 * Turns an archive error into an exception with a fixed code and wording. A caller first formats
 * the detail with the format looked up here, then MakeArchiveException puts the opening words and
 * the quoted path in front of it. Code, opening and detail format come from the same table row, so
 * they cannot drift apart.
 */
#include "blockbackup/ArchiveErrors.h"

namespace {

struct ErrorText {
    KDExceptionCode code;
    const char* opening;  // before the quoted path
    const char* detail;   // printf format after the path
};

// Shared by three rows; the spelling is part of the established text and must stay.
constexpr const char* WriteOpening = "Failed to write data to the ouput file while compressing ";

// The rows are found by position, so their order must match the enum: a new error needs its row at
// the same place.
const ErrorText& TextOf(ArchiveError error) {
    static const ErrorText texts[] = {
        {xFileOpenFailed, "Failed to open archive ", ": %s (%d)"},                                 // E1
        {xFileWriteFailed, WriteOpening, ": %s (%d)"},                                             // E2
        {xFileWriteFailed, WriteOpening, ": %d"},                                                  // E3
        {xFileWriteFailed, WriteOpening, " (%d)"},                                                 // E4
        {xFileWriteFailed, "Failed to close part while compressing ", ": %d"},                     // E5
        {xFileWriteFailed, "Failed to open part while compressing ", ": %d"},                      // E6
        {xFileOpenFailed, "Failed to open archive ", " (%d)"},                                     // E7
        {xFileWriteFailed, "Failed to finalize part in compressed archive ", ": %s (%d, %d)"},     // E8
        {xFileDecompressFailed, "Failed to read archive ", ": %s (%d, %d)"},                       // E9
        {xFileDecompressFailed, "Failed to read archive ", " (%d)"},                               // E10
        {xFileDecompressFailed, "Failed to read archive ", ": (%d, %d)"},                          // E11
        {xFileOpenFailed, "Failed to open part in archive ", " (%d)"},                             // E12
        {xFileWriteFailed, "Failed to finalize compressed archive ", ": %s (%d,%d)"},              // E13
        {xFileWriteFailed, "Failed to finalize compressed archive ", ": %s (%d, %d)"},             // E14
        {xFileDecompressFailed, "Failed to verify newly created archive ", ": %s (%d)"},           // E15
        {xFileDecompressFailed, nullptr, "Failed to read compressed archive: %s (%d)"},            // E16
        {xFileOpenFailed, "Failed to open newly created archive for verification ", ": %s (%d)"},  // E17
    };
    // The enum starts at 1, so OpenFailed reads row 0 and VerifyReopen, 17, reads row 16. There is
    // no range check.
    return texts[static_cast<int>(error) - 1];
}

}  // namespace

const char* ArchiveErrorDetailFormat(ArchiveError error) { return TextOf(error).detail; }

KDExceptionCode ArchiveErrorCode(ArchiveError error) { return TextOf(error).code; }

KDException MakeArchiveException(ArchiveError error, const CStr& path, const CStr& detail, const char* file, int line) {
    const ErrorText& text = TextOf(error);
    CStr message;
    // Without an opening the detail is already the whole message, and path is not used here; the
    // caller has to pass it as a format argument too.
    if (text.opening == nullptr) {
        message = detail;
    } else {
        // GzWrite with path /a.gz and detail ": No space (28)" ends in: compressing "/a.gz": No
        // space (28).
        message = text.opening;
        message += '"';
        message += path;
        message += '"';
        message += detail;
    }
    return KDException(text.code, file, line, "", KDExceptionCodeName(text.code),
                       static_cast<const KDException*>(nullptr), message.GetString());
}
