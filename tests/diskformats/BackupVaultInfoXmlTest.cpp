// The XML form of a vault found in storage, as the management front end reads it.
#include <gtest/gtest.h>

#include "diskformats/BackupVaultRecords.h"

namespace {

// The values hold plain text and the five characters XML escapes. The apostrophe matters most
// here: attributes are enclosed in apostrophes, so a raw one would end computerName early.
TEST(BackupVaultInfoXml, GoldenTextEncodesEveryText) {
    BackupVaultInfo info;
    info.vaultGUID = "0123456789abcdef0123456789abcdef";
    info.configGUID = "cfg";
    info.machineId = "m<1>";
    info.computerName = "Pat's \"PC\" & co";
    info.timeStamp = 1700000000;
    CStr text;
    info.SaveToXML(text);
    EXPECT_STREQ(text.GetString(),
                 "<backupVaultInfo backupGUID='0123456789abcdef0123456789abcdef' configGUID='cfg' "
                 "machineID='m&lt;1&gt;' computerName='Pat&apos;s &quot;PC&quot; &amp; co' timeStamp='1700000000' />");
}

// A record with nothing set still writes all five attributes, the texts as empty strings, so a
// reader need not cope with missing ones.
TEST(BackupVaultInfoXml, NoTimeStampPrintsZero) {
    BackupVaultInfo info;
    CStr text;
    info.SaveToXML(text);
    EXPECT_STREQ(text.GetString(),
                 "<backupVaultInfo backupGUID='' configGUID='' machineID='' computerName='' timeStamp='0' />");
}

}  // namespace
