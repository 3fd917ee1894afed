/*
 * Numbers a text by a hash lookup first and, on a miss, an array append whose position becomes the
 * number.
 */
#include "foundation/StringArrayHelper.h"

#include "foundation/KDException.h"

StringArrayHelper::StringArrayHelper() : entries(50, 25), table(StringHash, StringCompare) {}

int StringArrayHelper::GetIndexForString(const char* text) {
    if (!text) KD_THROW_MSG(xAssertFailed, "string index given a null text");
    if (_StringArrayEntry* known = table.Lookup(text)) return known->number;
    int number = 0;
    _StringArrayEntry* entry = entries.Append(number);
    entry->text = text;
    entry->number = number;
    // Key() returns text, so text is set first.
    table.Insert(entry);
    return number;
}
