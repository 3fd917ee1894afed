/*
 * Extracts the quoted PRETTY_NAME value from the os-release file whose path the port environment
 * supplies. GetLinuxDistroInfo loads the text with ReadSmallFile and lets PrettyName cut the value
 * out. An unreadable or empty file, a missing entry and an exception all lead to the same fallback
 * text.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "foundation/FileReadWrite.h"
#include "foundation/KDebugLog.h"
#include "foundation/KelvorPortDistro.h"
#include "foundation/KelvorPortEnvironment.h"
#include "foundation/UniqueFd.h"

namespace {

constexpr char kUnknown[] = "unknown Linux";
constexpr char kKey[] = "PRETTY_NAME=\"";
// sizeof also counts the terminating zero, so one is taken off: the key is 13 characters long.
constexpr unsigned kKeyLength = sizeof kKey - 1;
constexpr size_t kMaxRead = 64 * 1024;

// The whole file, when it is a regular file; a FIFO never blocks the read.
CStr ReadSmallFile(const char* path) {
    CStr text;
    UniqueFd fd(::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return text;
    std::vector<char> buffer(kMaxRead);
    const ssize_t n = ReadAll(fd.Get(), buffer.data(), buffer.size());
    if (n > 0) text.CoreAddChars(buffer.data(), static_cast<unsigned>(n));
    return text;
}

CStr PrettyName(const CStr& text) {
    const int key = text.Find(kKey);
    if (key < 0) return CStr(kUnknown);
    // For PRETTY_NAME="Debian 12" at offset 0, start is 13 and end stops at 22 on the closing
    // quote, which gives nine characters.
    const unsigned start = static_cast<unsigned>(key) + kKeyLength;
    unsigned end = start;
    while (end < text.GetLength() && text[end] != '"' && text[end] != '\n') ++end;
    CStr value;
    text.GetMiddle(start, end - start, value);
    return value;
}

}  // namespace

CStr GetLinuxDistroInfo() {
    try {
        const CStr text = ReadSmallFile(GetPortEnvironment()->osReleasePath);
        if (text.IsEmpty()) return CStr(kUnknown);
        return PrettyName(text);
    } catch (...) {
        if (kelvorDebugLevel > 2) {
            ExternDebugPrint("Unexpected exception caught in GetLinuxDistroInfo().");
        }
        return CStr(kUnknown);
    }
}
