/*
 * Turns listing callbacks into list entries, answering true for skipped prefixes too so the
 * listing continues.
 */
#include "network/StorageListing.h"

bool AddFoundObject(FoundObjectType type, const char* name, int64_t size, int64_t time, const char*, void* list) {
    if (type == fotObject) static_cast<KFoundFileList*>(list)->PutRear(new KFoundFile(name, false, size, time));
    return true;
}
