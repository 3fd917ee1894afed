#pragma once

#include <memory>

#include "foundation/CStr.h"
#include "foundation/KDException.h"
#include "foundation/KelvorHash.h"
#include "foundation/KelvorHashFunctions.h"
#include "foundation/KelvorListLinks.h"
#include "foundation/KelvorScopedLock.h"
#include "foundation/KelvorStringArray.h"

// KelvorStringDict<T, Mutex>: a dictionary from texts (case-sensitive) to value
// pointers, on a 100-bucket KelvorHash. An owning dictionary deletes a value when
// it is replaced by another one, and every value on Clear and destruction.
//
// Thread safety: every operation holds the dictionary lock; a key walk holds it
// from its beginning to its end, so the lock order is always dictionary lock,
// then bucket lock, and a walker that asks GetValueForKey for each key cannot
// deadlock against SetValueForKey on another thread (which waits for the walk).
// Failures: SetValueForKey with a null key throws KDException (xAssertFailed);
// every lookup counts a null key as absent.
template <class T, class Mutex>
class KelvorStringDict {
public:
    // One entry; deletes its value when it owns it.
    struct DictPair : KelvorListLinks<DictPair> {
        DictPair(const char* keyText, T* pairValue, bool ownsPairValue)
            : key(keyText), value(pairValue), ownsValue(ownsPairValue) {}
        ~DictPair() {
            if (ownsValue) delete value;
        }
        DictPair(const DictPair&) = delete;
        DictPair& operator=(const DictPair&) = delete;

        CStr Key() const { return key; }

        CStr key;        // copy of the caller's key text
        T* value;        // may be null
        bool ownsValue;  // the dictionary's flag when the pair was made
    };
    static constexpr int buckets = 100;
    using Table = KelvorHash<DictPair, CStr, const char*, buckets, Mutex, 0>;

    explicit KelvorStringDict(bool ownsValues) : owns(ownsValues) {}
    ~KelvorStringDict() { Clear(); }
    KelvorStringDict(const KelvorStringDict&) = delete;
    KelvorStringDict& operator=(const KelvorStringDict&) = delete;

    void SetValueForKey(const char* key, T* value) {
        if (!key) KD_THROW_MSG(xAssertFailed, "dictionary key is null");
        KelvorScopedLock guard(lock);
        if (DictPair* pair = table.Lookup(key)) {
            if (owns && pair->value != value) delete pair->value;
            pair->value = value;
            return;
        }
        auto pair = std::make_unique<DictPair>(key, value, owns);
        table.Insert(pair.get());
        pair.release();
    }

    // The value stored for the key; null when absent (or stored as null).
    T* GetValueForKey(const char* key) const {
        if (!key) return nullptr;
        KelvorScopedLock guard(lock);
        DictPair* pair = table.Lookup(key);
        return pair ? pair->value : nullptr;
    }

    bool ContainsKey(const char* key) const {
        if (!key) return false;
        KelvorScopedLock guard(lock);
        return table.Lookup(key) != nullptr;
    }

    int64_t Count() const { return table.Count(); }

    // Every key in walk order.
    std::unique_ptr<KelvorStringArray> AllKeys() const {
        auto keys = std::make_unique<KelvorStringArray>(50, 25);
        for (KeyWalker walk(*this); const char* key = walk.Current(); walk.Advance()) keys->Append(key);
        return keys;
    }

    // Raw key walk: each call answers a key text (valid while its pair lives) or
    // null at the end. The dictionary lock is held from Begin until the walk
    // runs out or CancelIteration. Prefer KeyWalker.
    const char* BeginKeyRemovalIteration(void*& cursor, int& bucket) const {
        lock.Lock();
        DictPair* saved = nullptr;
        DictPair* pair = table.BeginRemovalIteration(saved, bucket);
        return Answer(pair, saved, cursor);
    }

    // A walk that already ran out (bucket past the table) answers null again
    // without touching the lock.
    const char* NextKeyRemovalIteration(void*& cursor, int& bucket) const {
        if (!InTable(bucket)) return nullptr;
        DictPair* saved = static_cast<DictPair*>(cursor);
        DictPair* pair = table.NextRemovalIteration(saved, bucket);
        return Answer(pair, saved, cursor);
    }

    void CancelIteration(int bucket) const {
        if (!InTable(bucket)) return;
        table.CancelIteration(bucket);
        lock.Unlock();
    }

    // Deletes every pair (and, in an owning dictionary, every value).
    void Clear() {
        KelvorScopedLock guard(lock);
        table.Clear(true);
    }

    // Scoped key walk holding the dictionary lock, then one bucket lock at a time.
    class KeyWalker {
    public:
        explicit KeyWalker(const KelvorStringDict& dict) : guard(dict.lock), walk(dict.table) {}
        const char* Current() const { return walk.Current() ? walk.Current()->key.GetString() : nullptr; }
        const char* Advance() {
            walk.Advance();
            return Current();
        }

    private:
        KelvorScopedLock<Mutex> guard;          // dictionary lock, released last
        typename Table::KelvorHashWalker walk;  // the table walk, ended first
    };

private:
    static bool InTable(int bucket) { return bucket >= 0 && bucket < buckets; }

    const char* Answer(DictPair* pair, DictPair* saved, void*& cursor) const {
        cursor = saved;
        if (pair) return pair->key.GetString();
        lock.Unlock();
        return nullptr;
    }

    mutable Mutex lock;                      // serialises the dictionary's operations and key walks
    Table table{StringHash, StringCompare};  // pairs by key
    bool owns;                               // values belong to the dictionary
};
