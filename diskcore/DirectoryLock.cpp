#include "diskcore/DirectoryLock.h"

#include "diskcore/HashBucketHold.h"
#include "foundation/KelvorHashFunctions.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

using BucketHold = HashBucketHold<DirectoryLockTable, uint32_t>;

namespace {

// A pooled record serves another path next. The thread sanitizer knows a
// mutex by its address, so without this it would carry the lock order of one
// path's lock over to an unrelated path and report inversions that cannot be.
void ForgetLockHistory([[maybe_unused]] _DirectoryLock* record) {
#if defined(__SANITIZE_THREAD__)
    __tsan_mutex_destroy(&record->mutex, 0);
#endif
}

}  // namespace

AutoDirectoryLock::AutoDirectoryLock(DirectoryLockTable& locks, DirectoryLockPool& pool, const char* path)
    : locks_(locks), pool_(pool) {
    const uint32_t key = StringHash(path, 0);
    {
        BucketHold hold(locks_, key);
        record_ = locks_.Lookup(key);
        if (!record_) {
            record_ = pool_.Get();
            record_->key = key;
            record_->useCount = 0;
            locks_.Insert(record_);
        }
        ++record_->useCount;
    }
    record_->mutex.Lock();
}

AutoDirectoryLock::~AutoDirectoryLock() {
    BucketHold hold(locks_, record_->key);
    record_->mutex.Unlock();
    if (--record_->useCount > 0) return;
    locks_.Remove(record_);
    ForgetLockHistory(record_);
    pool_.Release(record_);
}
