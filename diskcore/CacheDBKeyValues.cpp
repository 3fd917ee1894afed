// CacheDB: the key/value store of keyvalues.
#include "diskcore/CacheDB.h"
#include "diskcore/CacheDBSupport.h"

// Stores and looks up text values by key, one statement per call under the database lock. A lookup
// that finds no row returns false and leaves value as it was.
void CacheDB::AddUpdateKeyValue(const char* key, const char* value) {
    Hold hold(*this);
    SqlStatement s(GetStatement(kPutKeyValue));
    s.Bind("@key", key);
    s.Bind("@value", value);
    StepWithErrorHandling(s, "AddUpdateKeyValue");
}

bool CacheDB::GetKeyValue(const char* key, CStr& value) {
    Hold hold(*this);
    SqlStatement s(GetStatement(kSelectKeyValue));
    s.Bind("@key", key);
    if (StepWithErrorHandling(s, "GetKeyValue") != 1) return false;
    value = s.GetStringColumn(0, "");
    return true;
}
