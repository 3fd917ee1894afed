#include "foundation/KMachineKey.h"

#include <sys/utsname.h>

#include "foundation/KHashUtil.h"

MachineIdentity ReadMachineIdentity() {
    MachineIdentity id;
    struct utsname names {};
    if (uname(&names) != 0) return id;
    id.systemName = names.sysname;
    id.nodeName = names.nodename;
    id.machine = names.machine;
    id.domainName = names.domainname;
    return id;
}

CStr MachineKeySalt() {
    // Each digit comes from a short recurrence; the salt text appears only
    // in the returned string. Machines are recognised by this value: never change it.
    static const char digits[] = "0123456789abcdef";
    CStr salt(32u);
    unsigned state = 0x2f;
    for (int i = 0; i < 32; ++i) {
        state = (state * 29u + 11u + static_cast<unsigned>(i)) % 251u;
        salt += digits[state & 0x0F];
    }
    return salt;
}

CStr ComputeMachineKey(const MachineIdentity& identity, const char* salt) {
    CStr text;
    text += identity.systemName;
    text += identity.nodeName;
    text += identity.machine;
    text += identity.domainName;
    text += salt;
    CStr key;
    CalculateHashString(text, key);
    return key;
}

CStr GetMachineKey() { return ComputeMachineKey(ReadMachineIdentity(), MachineKeySalt()); }
