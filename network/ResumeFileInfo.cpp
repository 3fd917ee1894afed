/*
 * Supplies the request body of one resumed upload and keeps a running MD5 of the file beside it.
 * In the skip phase bytes come through ReadFile, which does not hash, so its user passes them to
 * UpdateFileHash and counts them off with Skipped. FinalizeHashCopy can then give the digest at
 * that point, and ReadBody carries on with the same digest while sending.
 */
#include "network/ResumeFileInfo.h"

#include <algorithm>
#include <cstring>

#include "foundation/KCryptoDigests.h"
#include "foundation/KDException.h"

ResumeFileInfo::ResumeFileInfo(HTTPReadCallback readCallback, void* readContext, int64_t resumeOffset,
                               const CStr& expectedHash, const CStr& prefix)
    : bytesToSkip(resumeOffset),
      expectedHash(expectedHash),
      prefix(prefix),
      readCallback(readCallback),
      readContext(readContext),
      fileHash(EVP_MD_CTX_new()) {
    if (!fileHash || EVP_DigestInit_ex(fileHash.get(), kd_crypto::Md5(), nullptr) != 1)
        KD_THROW_MSG(xFailed, "MD5 context could not be made");
}

void ResumeFileInfo::UpdateFileHash(const char* data, int length) {
    if (length > 0) EVP_DigestUpdate(fileHash.get(), data, size_t(length));
}

void ResumeFileInfo::FinalizeFileHash(unsigned char* md5) { EVP_DigestFinal_ex(fileHash.get(), md5, nullptr); }

void ResumeFileInfo::FinalizeHashCopy(unsigned char* md5) {
    kd_ossl::MdCtx copy(EVP_MD_CTX_new());
    // Finalizing ends a context, so the copy is finalized and fileHash can still take the bytes
    // that follow.
    if (!copy || EVP_MD_CTX_copy_ex(copy.get(), fileHash.get()) != 1)
        KD_THROW_MSG(xFailed, "MD5 context could not be copied");
    EVP_DigestFinal_ex(copy.get(), md5, nullptr);
}

bool ResumeFileInfo::ReadFile(char* buffer, int* got, int max) {
    *got = 0;
    try {
        return readCallback(buffer, got, max, readContext);
    } catch (KDException& e) {
        KD_RETHROW(e);
    }
}

// One call gives either prefix bytes or file bytes, not both. A 10-byte prefix with max 4 goes out
// as 4, 4 and 2, and the fourth call reads the file.
bool ResumeFileInfo::ReadBody(char* buffer, int* got, int max) {
    if (prefix.NotEmpty()) {
        const int n = int(std::min<int64_t>(max, prefix.GetLength()));
        std::memcpy(buffer, prefix.GetString(), size_t(n));
        prefix.RemoveLeft(unsigned(n));
        *got = n;
        return true;
    }
    if (!ReadFile(buffer, got, max)) return false;
    // Only file bytes reach the digest; the prefix is left out.
    UpdateFileHash(buffer, *got);
    return true;
}

bool ResumeFileInfo::ReadBodyCallback(char* buffer, int* got, int max, void* info) {
    return static_cast<ResumeFileInfo*>(info)->ReadBody(buffer, got, max);
}
