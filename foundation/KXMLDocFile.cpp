// Files of KXMLDoc: reading in pieces and atomic replacement on save.
#include <fcntl.h>

#include "foundation/AtomicFile.h"
#include "foundation/FileReadWrite.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/KXMLDoc.h"
#include "foundation/UniqueFd.h"

// Feeds the parser one buffer at a time, so the file text is never held whole.
bool KXMLDoc::LoadFromFile(const char* path) {
    if (!path) return false;
    UniqueFd fd(FileSystemCalls::Current().Open(path, O_RDONLY, 0));
    if (!fd) return false;
    StartParse(true);
    char buffer[FilePieceSize];
    while (true) {
        const ssize_t n = ReadAll(fd.Get(), buffer, sizeof buffer);
        if (n < 0) {
            Fail("read error");
            break;
        }
        if (n == 0 || !ContinueParse(buffer, static_cast<size_t>(n))) break;
    }
    // EndParse runs even after a read error or a rejected piece: it frees the parser, and with
    // failed set its Feed returns 0, which makes the result false.
    return EndParse() == 1;
}

bool KXMLDoc::SaveToFile(const char* path) const {
    if (!path || !*path) return false;
    // The text is complete before Replace is called, so an exception while encoding leaves the
    // target untouched.
    const CStr text = Encode();
    return AtomicFile::Replace(path, text.GetString(), text.GetLength(), AtomicFile::kLikeTarget).Succeeded();
}
