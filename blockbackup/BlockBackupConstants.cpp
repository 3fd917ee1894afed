/*
 * Chooses block sizes by file extension. The V1 constructor fills and sorts the extension list
 * once, and each size lookup then searches it by bisection: a hit gives the large sizes, anything
 * else the small ones. A static helper cuts the extension out of a path and returns a pointer into
 * the caller's text, so it lives only as long as that text.
 */
#include "blockbackup/BlockBackupConstants.h"

#include <strings.h>

#include <cstring>

namespace {

// Media and already-compressed formats: large blocks.
constexpr const char* LargeBlockExtensions[] = {
    "jpg", "jpeg", "gif", "png", "dng", "crw", "cr2", "tif", "tiff", "mos", "raf", "k25", "kdc",  "dcr", "pxn",
    "mef", "mrw",  "nef", "orf", "raw", "pef", "srf", "sr2", "arw",  "mp3", "m4a", "wma", "flac", "ogg", "wav",
    "mpg", "mpeg", "mp4", "m4v", "wmv", "avi", "mov", "zip", "7z",   "gz",  "bz2", "dmg", "rar"};
static_assert(sizeof(LargeBlockExtensions) / sizeof(LargeBlockExtensions[0]) == 43);

// Sort and search must use this same order, or the bisection misses entries.
int CompareExtensions(const char* const* a, const char* const* b) { return strcasecmp(*a, *b); }

}  // namespace

const char* BlockBackupConstants::ExtensionOfFileName(const char* fileName) {
    if (fileName == nullptr) return "";
    const char* slash = std::strrchr(fileName, '/');
    // Drops the folders first, so the dot in "photos.raw/Makefile" isn't taken for an extension.
    const char* name = slash ? slash + 1 : fileName;
    const char* dot = std::strrchr(name, '.');
    return dot ? dot + 1 : "";
}

BlockBackupConstantsV1::BlockBackupConstantsV1() : extensions_(nullptr, 50, 25) {
    for (const char* extension : LargeBlockExtensions) extensions_.Append(extension);
    extensions_.Sort(CompareExtensions);
}

bool BlockBackupConstantsV1::IsLargeBlockExtension(const char* extension) const {
    if (extension == nullptr) return false;
    return extensions_.BinarySearch(CompareExtensions, extension) >= 0;
}

void BlockBackupConstantsV1::GetBlockSizesForFileType(const char* extension, int& minimum, int& divisor,
                                                      int& maximum) const {
    if (IsLargeBlockExtension(extension)) {
        minimum = LargeMinimum;
        divisor = LargeDivisor;
        maximum = LargeMaximum;
    } else {
        minimum = SmallMinimum;
        divisor = SmallDivisor;
        maximum = SmallMaximum;
    }
}
