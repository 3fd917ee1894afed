/*
 * Interns texts through a hash table for lookup and a pool for its entries, copying only texts not
 * seen since the last Clear.
 */
#include "foundation/StringDeDuper.h"

#include "foundation/KDException.h"
#include "foundation/KelvorHashFunctions.h"

StringDeDuper::StringDeDuper() : table(StringHash, StringCompare), pool(100, 25) {}

// The entries belong to the pool; the table only forgets them.
StringDeDuper::~StringDeDuper() { table.Clear(false); }

const char* StringDeDuper::GetString(const char* text, BlockAllocator& arena) {
    if (!text) return nullptr;
    if (_StringDupeEntry* found = table.Lookup(text)) return found->text;
    char* copy = arena.StrDup(text);
    if (!copy) KD_THROW_MSG(xFailed, "out of memory for an XML name");
    _StringDupeEntry* entry = pool.Get();
    entry->text = copy;
    table.Insert(entry);
    return copy;
}

void StringDeDuper::Clear() {
    // The table lets go first: bucket and pool share the entries' slot-0 links.
    table.Clear(false);
    pool.ReleaseAll();
}
