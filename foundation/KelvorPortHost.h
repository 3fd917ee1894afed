#pragma once
// Platform layer: the computer's name and address, name resolution and small
// host facts.
// Thread safety: only stack buffers and the reentrant resolver; safe on any thread.

#include <cstdint>

#include "foundation/CStr.h"
#include "foundation/KPathUtil.h"

// The host name, or "linux-computer" when it cannot be read; cut to size - 1
// bytes and terminated. Always true (false only for a null or empty buffer).
bool GetComputerNameUTF8(char* buffer, unsigned size);
// The same as a CStr (at most 255 bytes of name).
CStr GetComputerNameUTF8();
// The IPv4 address, in dotted form, of the first interface in the kernel's
// order whose name is not "lo"; buffer holds at least 16 bytes. False without
// such an interface or when the interfaces cannot be listed. The first argument
// is not used.
bool GetHostIPAddress(const char* ignored, char* buffer);
// A dotted IPv4 address converted directly, otherwise the first address the
// resolver gives; in network byte order. Raises xDNSLookupFailed
// "DNS Error Code: %d" with the resolver's error number.
uint32_t DNSResolveName(const char* name);
// PlatformVersionLinux.
PlatformVersion GetPlatform();
// A 64-bit value from network (big-endian) to host order.
uint64_t ntohll(uint64_t value);
// The decimal form of value in buffer (at least 12 bytes); returns buffer. The
// radix is not used.
char* _itoa(int value, char* buffer, int radix);
