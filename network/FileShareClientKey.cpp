#include "network/FileShareClientKey.h"

#include "network/KDEndpoints.h"

CStr BuiltInFileShareClientKey() {
    // The service checks share requests against this value: never change it.
    static const char digits[] = "0123456789abcdef";
    CStr key(36u);
    unsigned state = 0x5b;
    for (int i = 0; i < 32; ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20)
            key += '-';
        state = (state * 37u + 17u + static_cast<unsigned>(i)) % 241u;
        key += digits[(state >> 1) & 0x0F];
    }
    return key;
}

CStr FileShareClientKey() {
    const CStr configured = KDEndpoints::Get(KDEndpoint::FileShareClientKey);
    return configured.NotEmpty() ? configured : BuiltInFileShareClientKey();
}
