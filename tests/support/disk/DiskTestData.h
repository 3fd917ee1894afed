#pragma once
// Small helpers for tests over a disk: reading a whole file through the
// interface, a string as a write's data source, and writing a string as a file.

#include <algorithm>
#include <cstring>
#include <string>

#include "diskcore/KelvorDiskAPI.h"
#include "network/HTTPCallbacks.h"

inline std::string ReadAll(KelvorDiskAPI& disk, const char* path) {
    std::string out;
    disk.ReadFile(
        path,
        [](const char* data, int length, const HTTPDataReceivedContext& c) {
            static_cast<std::string*>(c.userData)->append(data, size_t(length));
        },
        &out, false, false, 0);
    return out;
}

// Hands out the bytes of a string as a write's data source (GetFileDataFunc).
struct StringSource {
    std::string data;
    size_t offset = 0;
    static bool Get(char* buffer, int* length, int maximum, void* user) {
        auto* s = static_cast<StringSource*>(user);
        const size_t n = std::min(size_t(maximum), s->data.size() - s->offset);
        memcpy(buffer, s->data.data() + s->offset, n);
        s->offset += n;
        *length = int(n);
        return n > 0;
    }
};

inline void WriteString(KelvorDiskAPI& disk, const char* path, const std::string& data, CStr* attributes = nullptr) {
    StringSource source{data};
    disk.WriteFile(path, int64_t(data.size()), StringSource::Get, &source, false, false, attributes, nullptr, nullptr,
                   0, nullptr);
}
