// The XML form of BackupThreadSearchData: the records with their directory
// texts named by index into one table of strings.
#include <strings.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "backup/BackupThreadSearchData.h"
#include "foundation/KDException.h"
#include "foundation/KXMLElement.h"
#include "foundation/KXMLEscape.h"
#include "foundation/StringArrayHelper.h"

namespace {

// One "file" element, checked and not yet added.
struct ParsedFile {
    int localIndex;
    int remoteIndex;
    const char* name;  // the element's own text
    int64_t size;
    int64_t previousSize;
    int64_t modifiedTime;
    FileStatus status;
};

int64_t DecimalAttribute(const KXMLElement* element, const char* attribute) {
    const char* text = element->GetAttributeValue(attribute, "0");
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text, &end, 10);
    if (end == text || *end != 0 || errno == ERANGE)
        KD_THROW(xXMLParseFailed, "Invalid number in attribute %s: %s", attribute, text);
    return value;
}

bool Named(const KXMLElement* element, const char* name) { return strcasecmp(element->name, name) == 0; }

int IndexAttribute(const KXMLElement* element, const char* attribute) {
    const int64_t value = DecimalAttribute(element, attribute);
    if (value < INT32_MIN || value > INT32_MAX) return -1;
    return static_cast<int>(value);
}

ParsedFile ParseFile(const KXMLElement* element, int strings) {
    ParsedFile file{};
    file.localIndex = IndexAttribute(element, "localPath");
    file.remoteIndex = IndexAttribute(element, "remotePath");
    if (file.localIndex < 0 || file.localIndex >= strings || file.remoteIndex < 0 || file.remoteIndex >= strings)
        KD_THROW(xXMLParseFailed, "Invalid string array index: %d %d vs %d", file.localIndex, file.remoteIndex,
                 strings);
    file.name = element->GetAttributeValue("filename", "");
    file.size = DecimalAttribute(element, "fileSize");
    file.previousSize = DecimalAttribute(element, "previousSize");
    file.modifiedTime = DecimalAttribute(element, "modifiedTime");
    const int64_t status = DecimalAttribute(element, "fileStatus");
    if (status < fsNotCandidate || status > fsUnchanged) KD_THROW(xXMLParseFailed, "Invalid file status: %ld", status);
    file.status = static_cast<FileStatus>(status);
    return file;
}

}  // namespace

void BackupThreadSearchData::SaveToXML(CStr& text) {
    text.AppendFormat("<backupThreadSearchData totalBackupSize=\"%ld\" progress=\"%ld\" startTime=\"%ld\">",
                      totalBackupSize, progress, static_cast<int64_t>(startTime));
    text += "<fileList>";
    StringArrayHelper table;
    for (int i = 0; i < files_.Count(); ++i) {
        const BackupFile* file = files_.GetAt(i);
        const int remote = table.GetIndexForString(file->remotePath);
        const int local = table.GetIndexForString(file->localDirectory);
        text.AppendFormat(
            "<file localPath=\"%d\" remotePath=\"%d\" filename=\"%s\" fileSize=\"%ld\" previousSize=\"%ld\" "
            "modifiedTime=\"%ld\" fileStatus=\"%d\" />",
            local, remote, XMLEncode(file->name), file->size, file->previousSize, file->modifiedTime,
            static_cast<int>(file->status));
    }
    text += "</fileList><strings>";
    for (int i = 0; i < table.Count(); ++i) text.AppendFormat("<s>%s</s>", XMLEncode(table.GetAt(i)->text));
    text += "</strings></backupThreadSearchData>";
}

void BackupThreadSearchData::LoadFromXML(KXMLElement* element) {
    if (!element) KD_THROW_MSG(xXMLParseFailed, "No backupThreadSearchData element");
    const KXMLElement* strings = element->GetChildByName("strings");
    const KXMLElement* fileList = element->GetChildByName("fileList");
    if (!strings || !fileList) KD_THROW_MSG(xXMLParseFailed, "backupThreadSearchData without strings or fileList");
    const int64_t total = DecimalAttribute(element, "totalBackupSize");
    const int64_t loadedProgress = DecimalAttribute(element, "progress");
    const int64_t loadedStart = DecimalAttribute(element, "startTime");

    // Everything is checked before anything is added, so a refused text
    // leaves the object as it was.
    std::vector<const char*> table;
    for (const KXMLElement* s = strings->GetFirstChild(); s; s = s->GetNextSibling())
        if (Named(s, "s")) table.push_back(s->GetData());
    const int count = static_cast<int>(table.size());
    std::vector<ParsedFile> parsed;
    for (const KXMLElement* f = fileList->GetFirstChild(); f; f = f->GetNextSibling())
        if (Named(f, "file")) parsed.push_back(ParseFile(f, count));

    std::vector<const char*> copies(table.size());
    for (size_t i = 0; i < table.size(); ++i) {
        copies[i] = arena_.StrDup(table[i]);
        if (!copies[i]) KD_THROW_MSG(xFailed, "Out of memory loading the file list");
    }
    const int before = files_.Count();
    for (const ParsedFile& file : parsed) {
        BackupFile* record = AddStored(copies[file.localIndex], copies[file.remoteIndex], file.name);
        if (!record) {
            while (files_.Count() > before) files_.RemoveAt(files_.Count() - 1);
            KD_THROW_MSG(xFailed, "Out of memory loading the file list");
        }
        record->size = file.size;
        record->previousSize = file.previousSize;
        record->modifiedTime = file.modifiedTime;
        record->status = file.status;
    }
    totalBackupSize = total;
    progress = loadedProgress;
    startTime = static_cast<time_t>(loadedStart);
}
