// The XML forms of the vault records the management front end lists.
#include <cerrno>
#include <cstdlib>

#include "blockbackup/BackupInfo.h"
#include "blockbackup/BackupStats.h"
#include "foundation/KDException.h"
#include "foundation/KXMLElement.h"

namespace {

// Reads a whole decimal number, with a missing attribute counting as 0. strtoll stops at the first
// character it can't use, so "12x" leaves end on the x and throws, as does an empty text, where
// end never moves.
int64_t Decimal(const KXMLElement* element, const char* attribute) {
    const char* text = element->GetAttributeValue(attribute, "0");
    char* end = nullptr;
    // strtoll sets errno on overflow but never clears it, so an older ERANGE would otherwise
    // reject a good number.
    errno = 0;
    const long long value = std::strtoll(text, &end, 10);
    if (end == text || *end != 0 || errno == ERANGE)
        KD_THROW(xXMLParseFailed, "Invalid number in attribute %s", attribute);
    return value;
}

int32_t Decimal32(const KXMLElement* element, const char* attribute) {
    const int64_t value = Decimal(element, attribute);
    // "3000000000" passes the 64-bit read but fails here instead of wrapping to a negative count.
    if (value < INT32_MIN || value > INT32_MAX) KD_THROW(xXMLParseFailed, "Invalid number in attribute %s", attribute);
    return static_cast<int32_t>(value);
}

}  // namespace

void BackupInfo::SaveToXML(CStr& out) const {
    out.AppendFormat("<backupInfo backupID='%d' startTime='%ld' />", backupID, startTime);
}

// Appends to out without clearing it. The attribute names must match those DeserializeFrom asks
// for, since a missing name reads back as 0 without an error.
void BackupStats::SerializeTo(CStr& out) const {
    // The two blanks before "/>" belong to the form the front end reads.
    out.AppendFormat(
        "<backupStats currentBackupFiles='%d' oldBackupFiles='%d' currentBackupTotalSize='%ld' "
        "oldBackupTotalSize='%ld' currentBackupBlockSize='%ld' oldBackupBlockSize='%ld' garbageSize='%ld'  />",
        currentBackupFiles, oldBackupFiles, currentBackupTotalSize, oldBackupTotalSize, currentBackupBlockSize,
        oldBackupBlockSize, garbageSize);
}

void BackupStats::DeserializeFrom(const KXMLElement* element) {
    const KXMLElement* stats = element ? element->GetChildByName("backupStats") : nullptr;
    if (!stats) return;
    // Filled first and copied over at the end, so a throw halfway leaves the old figures whole.
    BackupStats read;
    read.currentBackupFiles = Decimal32(stats, "currentBackupFiles");
    read.oldBackupFiles = Decimal32(stats, "oldBackupFiles");
    read.currentBackupTotalSize = Decimal(stats, "currentBackupTotalSize");
    read.oldBackupTotalSize = Decimal(stats, "oldBackupTotalSize");
    read.currentBackupBlockSize = Decimal(stats, "currentBackupBlockSize");
    read.oldBackupBlockSize = Decimal(stats, "oldBackupBlockSize");
    read.garbageSize = Decimal(stats, "garbageSize");
    *this = read;
}
