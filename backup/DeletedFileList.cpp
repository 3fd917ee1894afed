/*
 * Keeps a list of paths with a directory flag and converts it to and from XML. Rows added directly
 * or read from XML both go through AddDeletedFile, which copies the path into the arena, so
 * callers may free their text afterwards.
 */
#include "backup/DeletedFileList.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "foundation/KDException.h"
#include "foundation/KXMLElement.h"
#include "foundation/KXMLEscape.h"

namespace {

constexpr int ArenaBlockSize = 16384;

// A missing attribute reads as 0, while empty text or trailing characters such as "12x" throw. The
// 32-bit range check makes the later casts to int lossless.
int64_t DecimalAttribute(const KXMLElement* element, const char* attribute) {
    const char* text = element->GetAttributeValue(attribute, "0");
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text, &end, 10);
    if (end == text || *end != 0 || errno == ERANGE || value < INT32_MIN || value > INT32_MAX)
        KD_THROW(xXMLParseFailed, "Invalid number in attribute %s", attribute);
    return value;
}

}  // namespace

DeletedFileList::DeletedFileList(int bucketID, int backupJobID)
    : bucketID(bucketID), backupJobID(backupJobID), arena_(ArenaBlockSize) {}

DeletedFileList::~DeletedFileList() = default;

void DeletedFileList::AddDeletedFile(const char* path, bool isDir) {
    const char* copy = arena_.StrDup(path);
    if (!copy) KD_THROW_MSG(xFailed, "Out of memory in the deleted file list");
    rows_.push_back(DeletedFileInfo{copy, isDir});
}

void DeletedFileList::LoadFromXML(const KXMLElement* element) {
    if (!element) KD_THROW_MSG(xXMLParseFailed, "No deletedFileList element");
    // Both ids are parsed before either is assigned, so a malformed one leaves the list's ids
    // unchanged.
    const int64_t bucket = DecimalAttribute(element, "bucketID");
    const int64_t job = DecimalAttribute(element, "backupJobID");
    bucketID = static_cast<int>(bucket);
    backupJobID = static_cast<int>(job);
    for (const KXMLElement* child = element->GetFirstChild(); child; child = child->GetNextSibling())
        AddDeletedFile(child->GetAttributeValue("path", ""), DecimalAttribute(child, "isDir") != 0);
}

void DeletedFileList::SaveToXML(CStr& out) const {
    out.AppendFormat("<deletedFileList bucketID=\"%d\" backupJobID=\"%d\">", bucketID, backupJobID);
    for (const DeletedFileInfo& row : rows_)
        out.AppendFormat("<file isDir=\"%d\" path=\"%s\" />", row.isDir ? 1 : 0, XMLEncode(row.path));
    out += "</deletedFileList>";
}

// Only the rows go; their path copies stay in the arena until the list is destroyed.
void DeletedFileList::RemoveIf(const std::function<bool(const DeletedFileInfo&)>& drop) {
    rows_.erase(std::remove_if(rows_.begin(), rows_.end(), drop), rows_.end());
}
