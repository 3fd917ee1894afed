#pragma once
// BlockBackupConstants: the fixed settings of one version of the vault format:
// block sizes by file extension, the archiver of the vault database and the
// largest database it can hold. A vault's database names its version; the
// values are part of the stored data's identity and never change.
//
//   set  compression method (archiver)  largest database
//   V1   0 (zip)                        2 GiB
//   V2   1 (gzip)                       2 TiB
//   V3   2 (bzip2)                      2 TiB
//
// All three cut media and already-compressed files (43 extensions, letter case
// ignored) into large blocks and everything else into small ones.
//
// Ownership: V1 owns its sorted extension list (static texts).
// Thread safety: constant after construction; any thread.
// Failures: none after construction.

#include <cstdint>

#include "foundation/KFastMutex.h"
#include "foundation/KelvorBasicArray.h"

class BlockBackupConstants {
public:
    virtual ~BlockBackupConstants() = default;
    // Block sizes for an extension (without its dot; null or empty for none).
    virtual void GetBlockSizesForFileType(const char* extension, int& minimum, int& divisor, int& maximum) const = 0;
    // 0 zip, 1 gzip, 2 bzip2.
    virtual int GetDbCompressionMethod() const = 0;
    virtual int64_t GetMaxDbSizeSupported() const = 0;

    // The text after the last '.' of a file's name (its last path component),
    // empty when there is none: "archive.tar.gz" gives "gz", "Makefile" "".
    static const char* ExtensionOfFileName(const char* fileName);
};

class BlockBackupConstantsV1 : public BlockBackupConstants {
public:
    static constexpr int SmallMinimum = 14843;
    static constexpr int SmallDivisor = 17432;
    static constexpr int SmallMaximum = 90406;
    static constexpr int LargeMinimum = 231936;
    static constexpr int LargeDivisor = 272384;
    static constexpr int LargeMaximum = 1412608;

    BlockBackupConstantsV1();
    void GetBlockSizesForFileType(const char* extension, int& minimum, int& divisor, int& maximum) const override;
    int GetDbCompressionMethod() const override { return 0; }
    int64_t GetMaxDbSizeSupported() const override { return int64_t{0x80000000}; }

    // True for the extensions that get the large block sizes.
    bool IsLargeBlockExtension(const char* extension) const;

private:
    KelvorBasicArray<const char*, KNullMutex> extensions_;  // sorted without letter case
};

class BlockBackupConstantsV2 : public BlockBackupConstantsV1 {
public:
    int GetDbCompressionMethod() const override { return 1; }
    int64_t GetMaxDbSizeSupported() const override { return int64_t{0x20000000000}; }
};

class BlockBackupConstantsV3 : public BlockBackupConstantsV1 {
public:
    int GetDbCompressionMethod() const override { return 2; }
    int64_t GetMaxDbSizeSupported() const override { return int64_t{0x20000000000}; }
};
