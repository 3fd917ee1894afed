/*
 * Collects the files of a restore and turns the list into XML and back. Entries hold plain
 * pointers to text in an arena, and a folder equal to the previous entry's is shared instead of
 * copied, so the pointers are good only until Clear resets the arena. Both ways of filling the
 * list, by path or from XML, end in the same AddRestoreFile, which also keeps the running total.
 * In the XML, folders are indexes into a table of strings.
 */
#include "backup/RestoreFileList.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/KDException.h"
#include "foundation/KXMLElement.h"
#include "foundation/KXMLEscape.h"
#include "foundation/StringArrayHelper.h"

namespace {

constexpr int ArenaBlockSize = 16384;

// The whole text must be a decimal number in the range of long long: "12x" is refused because
// parsing stops at the x, and empty text because nothing was read. The fallback is parsed the same
// way, so it must be a number too.
int64_t NumberAttribute(const KXMLElement* element, const char* attribute, const char* fallback) {
    const char* text = element->GetAttributeValue(attribute, fallback);
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // refuse a good number.
    errno = 0;
    const long long value = std::strtoll(text, &end, 10);
    if (end == text || *end != 0 || errno == ERANGE)
        KD_THROW(xXMLParseFailed, "Invalid number in attribute %s", attribute);
    return value;
}

// A missing attribute means index 0. The range is tested on the 64-bit value, before narrowing
// could turn a huge index into a valid one; with 3 strings, 0 to 2 pass.
int StringIndex(const KXMLElement* element, const char* attribute, int strings) {
    const int64_t index = NumberAttribute(element, attribute, "0");
    if (index < 0) KD_THROW(xXMLParseFailed, "Negative string index in %s", attribute);
    if (index >= strings) KD_THROW_MSG(xAssertFailed, "idx < stringsArraySize");
    return static_cast<int>(index);
}

bool Named(const KXMLElement* element, const char* name) { return strcasecmp(element->name, name) == 0; }

// One "file" element, checked before anything is added.
struct ParsedFile {
    int remoteIndex;
    // Borrowed text, copied into the arena only when DeserializeFrom adds the entry.
    const char* remoteName;
    int localIndex;
    const char* localName;
    int64_t lastModified;
    bool hasResourceFork;
    bool isLocalRestore;
    bool isDir;
    int64_t fileSize;
};

ParsedFile ParseFile(const KXMLElement* element, int strings) {
    ParsedFile file{};
    file.remoteIndex = StringIndex(element, "remotePath", strings);
    file.remoteName = element->GetAttributeValue("remoteFileName", "");
    file.localIndex = StringIndex(element, "localPath", strings);
    file.localName = element->GetAttributeValue("localFileName", "");
    file.lastModified = NumberAttribute(element, "lastModified", "0");
    file.hasResourceFork = NumberAttribute(element, "hasResourceFork", "0") != 0;
    // The only flag that counts as set when its attribute is missing.
    file.isLocalRestore = NumberAttribute(element, "isLocalRestore", "1") != 0;
    file.isDir = NumberAttribute(element, "isDir", "0") != 0;
    file.fileSize = NumberAttribute(element, "fileSize", "0");
    return file;
}

}  // namespace

RestoreFileList::RestoreFileList() : arena_(ArenaBlockSize) {}

RestoreFileList::~RestoreFileList() = default;

// Throws instead of returning null, so callers can store the result unchecked.
char* RestoreFileList::Copy(const char* text) {
    char* copy = arena_.StrDup(text);
    if (!copy) KD_THROW_MSG(xFailed, "Out of memory in the restore list");
    return copy;
}

void RestoreFileList::Clear() {
    // Entries and the remembered folders point into the arena, so they must go before it is reset;
    // a stale folder pointer would be compared by the next add. The owner and the options are
    // kept.
    entries_.clear();
    totalSize = 0;
    lastRemoteDir_ = nullptr;
    lastLocalDir_ = nullptr;
    arena_.Reset(false);
}

// Splits at the last separator and keeps it on the folder: "/docs/a.txt" gives "/docs/" and
// "a.txt". A path that does not start with '/' is split at backslashes. Each part reuses lastDir
// or lastName when the text is equal, and either may be null.
void RestoreFileList::ExtractPathParts(const char* fullPath, char*& dir, char*& name, char* lastDir, char* lastName) {
    if (!fullPath) KD_THROW_MSG(xAssertFailed, "fullPath");
    const char separator = fullPath[0] == '/' ? '/' : '\\';
    const char* last = std::strrchr(fullPath, separator);
    // Without a separator the folder becomes "/" and the whole text is the name.
    if (!last) {
        dir = lastDir && std::strcmp(lastDir, "/") == 0 ? lastDir : Copy("/");
        name = lastName && std::strcmp(lastName, fullPath) == 0 ? lastName : Copy(fullPath);
        return;
    }
    const size_t dirLength = static_cast<size_t>(last - fullPath) + 1;
    // The lengths must match as well, or "/docs/" would be taken for a remembered "/docs/old/".
    if (lastDir && std::strlen(lastDir) == dirLength && std::memcmp(lastDir, fullPath, dirLength) == 0) {
        dir = lastDir;
    } else {
        dir = arena_.StrDupN(fullPath, dirLength);
        if (!dir) KD_THROW_MSG(xFailed, "Out of memory in the restore list");
    }
    const char* rest = last + 1;
    name = lastName && std::strcmp(lastName, rest) == 0 ? lastName : Copy(rest);
}

void RestoreFileList::AddRestoreFile(const char* remotePath, const char* localPath, bool isDir, bool hasResourceFork,
                                     int64_t lastModified, bool isLocalRestore, int64_t fileSize,
                                     RestoreSyncCallbacks* job, bool renameDestination) {
    char* remoteDir = nullptr;
    char* remoteName = nullptr;
    char* localDir = nullptr;
    char* localName = nullptr;
    // A folder keeps its full path as the directory part, and both its names share one empty
    // string.
    if (isDir) {
        if (!remotePath || !localPath) KD_THROW_MSG(xAssertFailed, "fullPath");
        remoteDir = lastRemoteDir_ && std::strcmp(lastRemoteDir_, remotePath) == 0 ? lastRemoteDir_ : Copy(remotePath);
        localDir = lastLocalDir_ && std::strcmp(lastLocalDir_, localPath) == 0 ? lastLocalDir_ : Copy(localPath);
        remoteName = Copy("");
        localName = remoteName;
    } else {
        ExtractPathParts(remotePath, remoteDir, remoteName, lastRemoteDir_, nullptr);
        // Passing the remote name lets an equal local name share its copy.
        ExtractPathParts(localPath, localDir, localName, lastLocalDir_, remoteName);
    }
    AddRestoreFile(remoteDir, remoteName, localDir, localName, isDir, hasResourceFork, lastModified, isLocalRestore,
                   fileSize, job, renameDestination);
}

void RestoreFileList::AddRestoreFile(char* remoteDir, char* remoteName, char* localDir, char* localName, bool isDir,
                                     bool hasResourceFork, int64_t lastModified, bool isLocalRestore, int64_t fileSize,
                                     RestoreSyncCallbacks* job, bool renameDestination) {
    // The values follow the order of the struct's fields, which differs from that of the
    // parameters: fileSize stands before isLocalRestore, and isDir comes last.
    entries_.push_back(_RestoreFileInfo{remoteDir, remoteName, localDir, localName, lastModified, hasResourceFork,
                                        fileSize, isLocalRestore, job, renameDestination, isDir});
    // Only the latest folders are remembered, so sharing works best when files of one folder are
    // added in a row.
    lastRemoteDir_ = remoteDir;
    lastLocalDir_ = localDir;
    totalSize += fileSize;
}

// Keeps one entry per local destination, whatever its remote source, and leaves the list sorted by
// local folder and name. std::sort is not stable, so which of several duplicates stays is not
// defined.
void RestoreFileList::RemoveDupes() {
    auto before = [](const _RestoreFileInfo& a, const _RestoreFileInfo& b) {
        const int byDir = std::strcmp(a.localDir, b.localDir);
        return byDir != 0 ? byDir < 0 : std::strcmp(a.localName, b.localName) < 0;
    };
    auto same = [](const _RestoreFileInfo& a, const _RestoreFileInfo& b) {
        return std::strcmp(a.localDir, b.localDir) == 0 && std::strcmp(a.localName, b.localName) == 0;
    };
    // std::unique drops only neighbours, so the sort must use the same two keys as the comparison.
    std::sort(entries_.begin(), entries_.end(), before);
    entries_.erase(std::unique(entries_.begin(), entries_.end(), same), entries_.end());
}

void RestoreFileList::SerializeTo(CStr& out) const {
    out.AppendFormat("<restoreFileList defaultOwner='%s' restoreOptions='%d'>", XMLEncode(defaultOwner.GetString()),
                     restoreOptions);
    out += "<restoreFiles>";
    // The table fills up while the entries are written, which is why the strings follow the files.
    // An entry's job and renameDestination are not written.
    StringArrayHelper strings;
    for (const _RestoreFileInfo& entry : entries_) {
        const int local = strings.GetIndexForString(entry.localDir);
        const int remote = strings.GetIndexForString(entry.remoteDir);
        out.AppendFormat(
            "<file remotePath='%d' remoteFileName='%s' localPath='%d' localFileName='%s' lastModified='%ld' "
            "hasResourceFork='%d' isLocalRestore='%d' isDir='%d' fileSize='%ld' />",
            remote, XMLEncode(entry.remoteName), local, XMLEncode(entry.localName), entry.lastModified,
            entry.hasResourceFork ? 1 : 0, entry.isLocalRestore ? 1 : 0, entry.isDir ? 1 : 0, entry.fileSize);
    }
    out += "</restoreFiles><strings>";
    // Written in index order, since the position of an "s" element is the index that
    // DeserializeFrom looks up.
    for (int i = 0; i < strings.Count(); ++i) out.AppendFormat("<s>%s</s>", XMLEncode(strings.GetAt(i)->text));
    out += "</strings></restoreFileList>";
}

// Appends to the entries already present and adds to the total, but replaces the owner and
// options; call Clear first to load a list afresh.
void RestoreFileList::DeserializeFrom(const KXMLElement* parent) {
    // Forgetting these costs at most some sharing, so it does no harm when the text is refused
    // below.
    lastRemoteDir_ = nullptr;
    lastLocalDir_ = nullptr;
    const KXMLElement* list = parent ? parent->GetChildByName("restoreFileList") : nullptr;
    if (!list) KD_THROW_MSG(xXMLParseFailed, "Expected restoreFileList");
    const KXMLElement* files = list->GetChildByName("restoreFiles");
    if (!files) KD_THROW_MSG(xXMLParseFailed, "Unable to find files");
    const KXMLElement* stringsElement = list->GetChildByName("strings");
    if (!stringsElement) KD_THROW_MSG(xXMLParseFailed, "Unable to find strings");
    const char* owner = list->GetAttributeValue("defaultOwner", "");
    const int64_t options = NumberAttribute(list, "restoreOptions", "0");

    // Everything is checked before anything changes, so a refused text leaves the list as it was.
    std::vector<const char*> strings;
    for (const KXMLElement* s = stringsElement->GetFirstChild(); s; s = s->GetNextSibling())
        if (Named(s, "s")) strings.push_back(s->GetData());
    std::vector<ParsedFile> parsed;
    // Without strings no index can be valid, so the file elements are passed over unparsed; the
    // owner and options still take effect.
    if (!strings.empty()) {
        const int count = static_cast<int>(strings.size());
        for (const KXMLElement* f = files->GetFirstChild(); f; f = f->GetNextSibling())
            if (Named(f, "file")) parsed.push_back(ParseFile(f, count));
    }
    defaultOwner = owner;
    restoreOptions = static_cast<int>(options);
    std::vector<char*> copies;
    copies.reserve(strings.size());
    // Each table string is copied once, and all entries that refer to it share the copy.
    for (const char* text : strings) copies.push_back(Copy(text));
    entries_.reserve(entries_.size() + parsed.size());
    for (const ParsedFile& file : parsed) {
        char* remoteName = Copy(file.remoteName);
        // Shared only when byte for byte equal: the name given is the name restored.
        char* localName = std::strcmp(file.localName, file.remoteName) == 0 ? remoteName : Copy(file.localName);
        // The XML carries neither a job nor the rename flag, so loaded entries get null and false.
        AddRestoreFile(copies[static_cast<size_t>(file.remoteIndex)], remoteName,
                       copies[static_cast<size_t>(file.localIndex)], localName, file.isDir, file.hasResourceFork,
                       file.lastModified, file.isLocalRestore, file.fileSize, nullptr, false);
    }
}
