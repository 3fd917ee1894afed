/*
 * Builds the channel name of a disk and converts a list of changed directories to notice text and
 * back. Sender and receiver must derive the name from the same bucket name and access key, or they
 * end up on different channels.
 */
#include "backup/DirectoriesChangedEvent.h"

#include <cstring>

#include "diskcore/DirectoryEntry.h"
#include "foundation/KHashUtil.h"
#include "foundation/KXMLDoc.h"
#include "foundation/KXMLElement.h"
#include "foundation/KXMLEscape.h"

CStr FileChangesChannelName(const CStr& bucketName, const CStr& accessKey) {
    CStr digest;
    CalculateHashString(bucketName + accessKey, digest);
    return CStr("fchg-") + digest;
}

CStr DirectoriesChangedEvent::CreateSerialized(const CStr& channel, const KelvorStringArray& paths) {
    CStr out("<paths channel='");
    out += XMLEncode(channel.GetString());
    out += "'>";
    for (int i = 0; i < paths.Count(); ++i) {
        const CStr* path = paths.GetAt(i);
        // When every path is skipped, the result is still a valid notice with no path elements,
        // which Deserialize reads as an event with empty paths.
        if (path == nullptr || DirectoryEntry::IsSpecialHiddenDir(*path)) continue;
        out += "<path>";
        out += XMLEncode(path->GetString());
        out += "</path>";
    }
    out += "</paths>";
    return out;
}

std::unique_ptr<DirectoriesChangedEvent> DirectoriesChangedEvent::Deserialize(const CStr& text) {
    KXMLDoc document;
    if (document.ParseDocument(text.GetString(), text.GetLength(), false) != 1) return nullptr;
    const KXMLElement* root = document.GetRootElement();
    if (root == nullptr || strcmp(root->name.GetString(), "paths") != 0) return nullptr;
    auto event = std::make_unique<DirectoriesChangedEvent>();
    event->channel = root->GetAttributeValue("channel", "");
    // Child element names are not checked; the text of each child is taken as a path.
    for (const KXMLElement* child = root->GetFirstChild(); child != nullptr; child = child->GetNextSibling())
        event->paths.Append(child->GetData());
    return event;
}
