#include "diskcore/DirectoryLock.h"

#include "diskcore/HashBucketHold.h"
#include "foundation/KelvorHashFunctions.h"

using BucketHold = HashBucketHold<DirectoryLockTable, uint32_t>;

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
    pool_.Release(record_);
}
