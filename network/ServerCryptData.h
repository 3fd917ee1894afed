#pragma once
// _ServerCryptData: how a stored object is encrypted, as a plus server
// reports it (elements "crypttype" and "cryptsalt"). The online disk reads
// it to encrypt new content the same way as the object it replaces or
// continues. Plain value; copyable; no failures.

#include "foundation/CStr.h"

struct _ServerCryptData {
    CStr cryptType;  // "crypttype": the object's encryption kind, empty when unknown
    CStr cryptSalt;  // "cryptsalt": the salt the object was encrypted with
};
