/*
 * Turns a batch of listed files into XML-RPC text and back. Writing streams straight into the
 * output string through KXRSerializer, with each file's members in an order worked out once from
 * the hash buckets of their names. Reading walks the parsed element tree down to the array and
 * hands each element's struct to a helper that picks members by name, so it does not depend on
 * that order.
 */
#include "backup/KFoundBackupFileList.h"

#include <algorithm>
#include <array>

#include "foundation/KDException.h"
#include "foundation/KXMLElement.h"
#include "foundation/KelvorHashFunctions.h"
#include "xmlrpc/KXRSerializer.h"
#include "xmlrpc/KXRStruct.h"
#include "xmlrpc/KXRText.h"

namespace {

enum FileMember { kFilename, kSize, kCheckState };
constexpr std::array<const char*, 3> kMemberNames = {"filename", "size", "checkState"};

// The members in the order KXRStruct writes them: by bucket, then as inserted.
std::array<int, 3> MemberOrder() {
    // Indexes are sorted by the bucket of their names, and the sort is stable, so two names in one
    // bucket keep the order filename, size, checkState. An unstable sort could swap them and
    // change the written form.
    std::array<int, 3> order = {kFilename, kSize, kCheckState};
    std::stable_sort(order.begin(), order.end(), [](int a, int b) {
        return StringHash(kMemberNames[a], KXRStruct::BucketCount) <
               StringHash(kMemberNames[b], KXRStruct::BucketCount);
    });
    return order;
}

const KXMLElement* Required(const KXMLElement* child, const char* what) {
    if (!child) KD_THROW(xXMLParseFailed, "File list without %s", what);
    return child;
}

// One element struct's members by name.
KFoundBackupFile ReadFile(const KXMLElement* structElement) {
    // An absent member keeps the default set in KFoundBackupFile, and if a name occurs twice the
    // later value wins.
    KFoundBackupFile file;
    for (const KXMLElement* member = structElement->GetFirstChild(); member; member = member->GetNextSibling()) {
        const KXMLElement* name = kxr::Child(member, "name");
        const KXMLElement* value = kxr::Child(member, "value");
        if (!name || !value) KD_THROW_MSG(xXMLParseFailed, "File list member without name or value");
        const CStr key = kxr::DataOf(name);
        if (key == "filename")
            file.name = KXRDirectlySerializable::DeserializeString(value);
        else if (key == "size")
            file.size = KXRDirectlySerializable::DeserializeInt64(value);
        else if (key == "checkState")
            file.state = static_cast<BackupFileIncludeState>(KXRDirectlySerializable::DeserializeInt(value));
    }
    return file;
}

}  // namespace

void KFoundBackupFileList::Append(const char* name, int64_t size, BackupFileIncludeState state) {
    files.push_back(KFoundBackupFile{CStr(name), size, state});
}

void KFoundBackupFileList::SerializeTo(CStr& out) const {
    static const std::array<int, 3> order = MemberOrder();
    KXRSerializer s(out);
    s.StructStart();
    s.StructStartMember("files");
    s.ArrayStart();
    for (const KFoundBackupFile& file : files) {
        s.ValueStart();
        s.StructStart();
        for (int member : order) {
            if (member == kFilename) s.StructMember("filename", file.name.GetString());
            if (member == kSize) s.StructMember("size", file.size);
            if (member == kCheckState) s.StructMember("checkState", static_cast<int>(file.state));
        }
        s.StructEnd();
        s.ValueEnd();
    }
    s.ArrayEnd();
    s.StructEndMember();
    s.StructEnd();
}

void KFoundBackupFileList::DeserializeFrom(const KXMLElement* element) {
    if (!element) KD_THROW_MSG(xXMLParseFailed, "File list without value");
    const KXMLElement* structElement = Required(kxr::Child(element, "struct"), "struct");
    const KXMLElement* member = Required(kxr::Child(structElement, "member"), "member");
    // The first member must have a name, but its text is not compared with "files"; the value is
    // taken whatever the name says.
    Required(kxr::Child(member, "name"), "member name");
    const KXMLElement* data = Required(MoveToArrayData(Required(kxr::Child(member, "value"), "value")), "array data");
    // Elements are appended to what files already holds. When one of them throws, those read
    // before it stay in the list.
    for (const KXMLElement* item = data->GetFirstChild(); item; item = item->GetNextSibling()) {
        const KXMLElement* fileStruct = kxr::Child(item, "struct");
        if (!fileStruct) KD_THROW_MSG(xXMLParseFailed, "File list element without struct");
        files.push_back(ReadFile(fileStruct));
    }
}
