#pragma once
// Small helpers for tests over MemoryDisk: reading a whole file through the
// interface and writing a string as a file.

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

struct StringSource {
    std::string data;
    size_t at = 0;
};

inline void WriteString(KelvorDiskAPI& disk, const char* path, const std::string& data, CStr* attributes = nullptr) {
    StringSource source{data};
    disk.WriteFile(
        path, int64_t(data.size()),
        [](char* buffer, int* length, int maximum, void* user) {
            auto* s = static_cast<StringSource*>(user);
            const size_t n = std::min(s->data.size() - s->at, size_t(maximum));
            s->data.copy(buffer, n, s->at);
            s->at += n;
            *length = int(n);
            return n > 0;
        },
        &source, false, false, attributes, nullptr, nullptr, 0, nullptr);
}
