#pragma once
// The conversions of the "mgr." handlers between call texts and the manager's
// objects: settings texts in and out, the online-disk and backup-job settings
// texts, the cleanup list, the list texts and exception results.
//
// Failures (KDException): settings texts that do not parse 30
// "xCorruptedSettingsData" (the loader's), without a root element 10
// "xXMLParseFailed" "Error parsing configuration"; online-disk, backup-job and
// cleanup texts that do not parse 10 "xXMLParseFailed" with the parser's text;
// a hidden value without its original 29 (ManagerSecrets.h).
// Thread safety: none; everything belongs to the calling handler.

#include <memory>

#include "foundation/CStr.h"

class BackupJobConfig;
class BucketConfig;
class DeletedFileList;
class GlobalConfig;
class IKDManagerOperations;
class KDException;

namespace mgrconvert {

// A whole configuration from a settings text (no protection password, key
// failures ignored, ids as sent). Hidden values are taken from the manager's
// active configuration.
std::unique_ptr<GlobalConfig> GlobalConfigFromText(IKDManagerOperations& manager, const CStr& text);
// The settings text with the root "configuration", unprotected.
CStr SettingsText(GlobalConfig& config);
// The same after hiding every secret of config (in place) and leaving out
// "configEncryptionKey".
CStr SettingsTextWithoutSecrets(GlobalConfig& config);

// "BucketConfig" / "BackupJobConfig" under any root element; an absent
// element leaves the defaults. freshIds: new run-time ids for the members.
std::unique_ptr<BucketConfig> BucketConfigFromText(const CStr& text, bool freshIds);
std::unique_ptr<BackupJobConfig> BackupJobConfigFromText(const CStr& text);
// A document with the root "BucketConfig" holding the disk's "BucketConfig".
CStr BucketConfigText(BucketConfig& config);

// The rows of a "deletedFileList" text (ids 0 and 0 unless the root carries them).
std::unique_ptr<DeletedFileList> DeletedFileListFromText(const CStr& text);

// The exception's fault text, or "" for none.
CStr ExceptionText(const KDException* exception);

// "<name>", each record's own element, "</name>".
template <class List>
CStr ListText(const char* name, const List& list) {
    CStr out;
    out += "<";
    out += name;
    out += ">";
    for (const auto* record : list.Walk()) record->SaveToXML(out);
    out += "</";
    out += name;
    out += ">";
    return out;
}

}  // namespace mgrconvert
