/*
 * Reports the machine's name, its first IPv4 address outside loopback and the IPv4 address of a
 * host name, and adds small helpers for platform, byte order and number text. The functions that
 * fill a caller's buffer with a name or address return false on failure, whereas DNSResolveName
 * throws. Its result is in network byte order.
 */
#include <arpa/inet.h>
#include <endian.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "foundation/KDException.h"
#include "foundation/KelvorPortHost.h"
#include "foundation/UniqueFd.h"

namespace {

constexpr char kFallbackName[] = "linux-computer";
constexpr size_t kInterfaceBuffer = 1024;
constexpr size_t kResolverBuffer = 1024;
constexpr size_t kResolverBufferLimit = 1 << 20;

}  // namespace

bool GetComputerNameUTF8(char* buffer, unsigned size) {
    if (!buffer || size == 0) return false;
    // The zeroed array and the length one byte short keep the last byte zero, even when
    // gethostname cuts a long name without terminating it.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) std::strcpy(name, kFallbackName);
    // A name too long for the caller is cut but still terminated: size 4 turns "server" into
    // "ser".
    std::snprintf(buffer, size, "%s", name);
    return true;
}

CStr GetComputerNameUTF8() {
    char name[256];
    GetComputerNameUTF8(name, sizeof name);
    return CStr(name);
}

bool GetHostIPAddress(const char* /*ignored*/, char* buffer) {
    if (!buffer) return false;
    // The socket only gives the ioctl something to work on; nothing is sent through it.
    UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock) return false;
    std::vector<char> storage(kInterfaceBuffer);
    ifconf config{};
    // The length goes in as the buffer's size and comes back as the bytes filled. Where an ifreq
    // takes 40 bytes, a returned 80 means two entries.
    config.ifc_len = static_cast<int>(storage.size());
    config.ifc_buf = storage.data();
    if (::ioctl(sock.Get(), SIOCGIFCONF, &config) != 0) return false;
    const size_t count = static_cast<size_t>(config.ifc_len) / sizeof(ifreq);
    for (size_t i = 0; i < count; ++i) {
        ifreq entry;
        std::memcpy(&entry, storage.data() + i * sizeof(ifreq), sizeof entry);
        if (std::strncmp(entry.ifr_name, "lo", IFNAMSIZ) == 0) continue;
        sockaddr_in address;
        std::memcpy(&address, &entry.ifr_addr, sizeof address);
        // The first entry not named "lo" decides the result. The caller's buffer must hold
        // INET_ADDRSTRLEN (16) bytes.
        return ::inet_ntop(AF_INET, &address.sin_addr, buffer, INET_ADDRSTRLEN) != nullptr;
    }
    return false;
}

uint32_t DNSResolveName(const char* name) {
    if (!name) KD_THROW(xDNSLookupFailed, "DNS Error Code: %d", HOST_NOT_FOUND);
    const in_addr_t direct = ::inet_addr(name);
    if (direct != INADDR_NONE) return direct;
    std::vector<char> work(kResolverBuffer);
    hostent entry;
    hostent* result = nullptr;
    int error = 0;
    for (;;) {
        const int rc = ::gethostbyname_r(name, &entry, work.data(), work.size(), &result, &error);
        // ERANGE means the work buffer was too small. It doubles from 1024 bytes to at most 1 MiB,
        // which is ten doublings.
        if (rc == ERANGE && work.size() < kResolverBufferLimit) {
            work.resize(work.size() * 2);
            continue;
        }
        break;
    }
    if (!result || result->h_addrtype != AF_INET || !result->h_addr_list[0])
        KD_THROW(xDNSLookupFailed, "DNS Error Code: %d", error ? error : HOST_NOT_FOUND);
    uint32_t address;
    // The address list points into the work buffer, so the bytes are copied out before that buffer
    // goes away.
    std::memcpy(&address, result->h_addr_list[0], sizeof address);
    return address;
}

PlatformVersion GetPlatform() { return PlatformVersionLinux; }

uint64_t ntohll(uint64_t value) { return be64toh(value); }

char* _itoa(int value, char* buffer, int /*radix*/) {
    // The buffer must hold 12 bytes: "-2147483648" is 11 characters plus the terminating zero.
    std::snprintf(buffer, 12, "%d", value);
    return buffer;
}
