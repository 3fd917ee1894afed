/*
 * Turns the XML texts carried by calls into configuration and list objects, and turns such objects
 * and exceptions back into text. The parsing functions hand the caller a new object it owns; the
 * writing functions work on an object the caller keeps. GlobalConfigFromText and
 * SettingsTextWithoutSecrets form a round trip: the placeholders that the one writes, the other
 * replaces with the values of the active configuration.
 */
#include "manager/ManagerMethodConversions.h"

#include "backup/DeletedFileList.h"
#include "configuration/BackupJobConfig.h"
#include "configuration/BucketConfig.h"
#include "configuration/ConfigFromText.h"
#include "configuration/GlobalConfig.h"
#include "configuration/KelvorConfigFile.h"
#include "foundation/KDException.h"
#include "foundation/KXMLDoc.h"
#include "manager/IKDManagerOperations.h"
#include "manager/ManagerSecrets.h"
#include "xmlrpc/KXRMethodResponse.h"

namespace mgrconvert {

std::unique_ptr<GlobalConfig> GlobalConfigFromText(IKDManagerOperations& manager, const CStr& text) {
    auto config = std::make_unique<GlobalConfig>();
    CStr buffer(text);
    if (!KelvorConfigFile::LoadConfigFromBuffer(buffer, config.get(), "", true, 0))
        KD_THROW_MSG(xXMLParseFailed, "Error parsing configuration");
    // The manager is asked for its active configuration only when a placeholder came back; a text
    // with its secrets filled in is used as sent.
    if (ManagerSecrets::HasPlaceholder(*config)) {
        std::unique_ptr<GlobalConfig> active = manager.GetActiveConfiguration();
        ManagerSecrets::RestoreSecrets(*config, *active);
    }
    return config;
}

CStr SettingsText(GlobalConfig& config) {
    return KelvorConfigFile::SaveConfigToBuffer(&config, DisallowUserInteraction, false, false);
}

CStr SettingsTextWithoutSecrets(GlobalConfig& config) {
    // Has to come before SaveToXML, which writes what the members hold at that moment.
    ManagerSecrets::MaskSecrets(config);
    // Without a key every value is written as it stands: the placeholders stay
    // readable and nothing else in the text is secret.
    KXMLDoc document;
    KXMLElement* root = document.AddElement(nullptr, "configuration", nullptr, nullptr);
    config.SaveToXML(root, nullptr);
    return document.Encode();
}

std::unique_ptr<BucketConfig> BucketConfigFromText(const CStr& text, bool freshIds) {
    try {
        return std::unique_ptr<BucketConfig>(CreateConfigFromText<BucketConfig>(
            text, nullptr, freshIds ? kConfigLoadFreshIds : 0, "online disk settings"));
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
}

std::unique_ptr<BackupJobConfig> BackupJobConfigFromText(const CStr& text) {
    try {
        return std::unique_ptr<BackupJobConfig>(BackupJobConfig::CreateFromXML(text, nullptr, kConfigLoadFreshIds));
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
}

CStr BucketConfigText(BucketConfig& config) {
    KXMLDoc document;
    KXMLElement* root = document.AddElement(nullptr, "BucketConfig", nullptr, nullptr);
    config.SaveToXML(root, nullptr);
    return document.Encode();
}

std::unique_ptr<DeletedFileList> DeletedFileListFromText(const CStr& text) {
    KXMLDoc document;
    // A result other than 1 counts as a failed parse, and no list is built.
    if (document.ParseDocument(text, false) != 1) KD_THROW_MSG(xXMLParseFailed, document.GetErrorString().GetString());
    auto list = std::make_unique<DeletedFileList>(0, 0);
    list->LoadFromXML(document.GetRootElement());
    return list;
}

// Accepting null lets the online-check handlers pass failure.get() without testing it first.
CStr ExceptionText(const KDException* exception) {
    return exception ? KXRMethodResponse::ExceptionToXML(exception) : CStr();
}

}  // namespace mgrconvert
