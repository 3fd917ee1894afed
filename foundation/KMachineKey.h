#pragma once
// The machine key: 32 lower-case hexadecimal characters that identify this
// computer to the maker's services and mark the machine owning a backup
// vault. It is the MD5 of the system's name, host name, hardware name and
// domain name followed by a fixed salt, so it changes with the host or domain
// name. It is an identifier: never the only protection of a secret.
//
// Thread safety: stateless, any thread. Failures: none (a failing uname
// leaves its fields empty).

#include "foundation/CStr.h"

// The system identification the key is made from, in key order.
struct MachineIdentity {
    CStr systemName;  // operating-system name
    CStr nodeName;    // host name
    CStr machine;     // hardware name
    CStr domainName;  // NIS domain name
};

// This system's identification (uname).
MachineIdentity ReadMachineIdentity();

// The salt of this implementation: 32 lower-case hexadecimal characters,
// assembled at run time and kept nowhere as a whole.
CStr MachineKeySalt();

// The key of the given identification under the given salt.
CStr ComputeMachineKey(const MachineIdentity& identity, const char* salt);

// The key of this machine: ComputeMachineKey(ReadMachineIdentity(), MachineKeySalt()).
CStr GetMachineKey();
