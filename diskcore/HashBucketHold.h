#pragma once
// Holds the bucket of one key of a KelvorHash for a scope, so that a lookup
// and what follows from it (insert, remove, open a file) happen as one step.

template <class Table, class Key>
class HashBucketHold {
public:
    HashBucketHold(const Table& table, Key key) : table_(table), key_(key) { table_.LockBucket(key_); }
    ~HashBucketHold() { table_.UnlockBucket(key_); }
    HashBucketHold(const HashBucketHold&) = delete;
    HashBucketHold& operator=(const HashBucketHold&) = delete;

private:
    const Table& table_;  // whose bucket is held
    Key key_;             // picks the bucket
};
