#pragma once
// Test side of the delta update: a weak checksum written straight from its
// definition, start-update answers built from stored content, a reader over
// a string with faults, and a decoder that rebuilds the new content from an
// update body the way a plus server does.

#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "foundation/MD5Helper.h"
#include "network/KelvorServerRequest.h"
#include "network/UpdateFileInfo.h"
#include "network/UpdateHashData.h"

namespace delta_test {

// s1 = sum of the signed bytes, s2 = sum of the running prefix sums.
inline uint32_t ReferenceWeak(const char* data, size_t length, bool signedBytes = true) {
    uint32_t prefix = 0;
    uint32_t prefixSums = 0;
    for (size_t i = 0; i < length; ++i) {
        const uint32_t x = signedBytes ? uint32_t(int32_t(int8_t(data[i]))) : uint32_t(uint8_t(data[i]));
        prefix += x;
        prefixSums += prefix;
    }
    return (prefixSums << 16) + (prefix & 0xffffu);
}

inline std::string BigEndian32(uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

inline uint32_t ReadBigEndian32(const std::string& s, size_t at) {
    return (uint32_t(uint8_t(s.at(at))) << 24) | (uint32_t(uint8_t(s.at(at + 1))) << 16) |
           (uint32_t(uint8_t(s.at(at + 2))) << 8) | uint32_t(uint8_t(s.at(at + 3)));
}

inline std::string StrongHash(uint32_t seed, const char* data, size_t length) {
    MD5Helper md5;
    const std::string seedBytes = BigEndian32(seed);
    md5.UpdateHash(seedBytes.data(), 4);
    md5.UpdateHash(data, int64_t(length));
    unsigned char digest[16];
    md5.FinalizeHash(digest);
    return std::string(reinterpret_cast<char*>(digest), 16);
}

// What a plus server knows of a stored object.
struct Stored {
    std::string content;
    int blockSize = 64;
    int hashSize = 16;
    uint32_t seed = 0x5eed1234;
    bool unsignedWeak = false;  // a server that got the byte sign wrong

    size_t NumBlocks() const { return (content.size() + size_t(blockSize) - 1) / size_t(blockSize); }

    std::string Records() const {
        std::string out;
        for (size_t i = 0; i < NumBlocks(); ++i) {
            const size_t at = i * size_t(blockSize);
            const size_t length = std::min(size_t(blockSize), content.size() - at);
            out += BigEndian32(ReferenceWeak(content.data() + at, length, !unsignedWeak));
            out += StrongHash(seed, content.data() + at, length).substr(0, size_t(hashSize));
        }
        return out;
    }

    std::string Xml() const {
        return "<updateinfo><crypttype>aes</crypttype><cryptsalt>c2FsdA==</cryptsalt><filesize>" +
               std::to_string(content.size()) + "</filesize><blocksize>" + std::to_string(blockSize) +
               "</blocksize><numblocks>" + std::to_string(NumBlocks()) + "</numblocks><hashsize>" +
               std::to_string(hashSize) + "</hashsize><hashseed>" + std::to_string(seed) +
               "</hashseed><updatekey>uk-42</updatekey></updateinfo>";
    }
};

// 4-byte length, the XML, the records.
inline std::string Answer(const std::string& xml, const std::string& records) {
    return BigEndian32(uint32_t(4 + xml.size())) + xml + records;
}

inline std::string Answer(const Stored& stored) { return Answer(stored.Xml(), stored.Records()); }

inline std::string RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = char(random() & 0xff);
    return out;
}

// A file read through the caller's callback, in pieces of at most `piece`
// bytes; it can end early (the file shrank) or fail.
struct StringFile {
    std::string data;
    size_t position = 0;
    size_t endsAt = std::string::npos;  // bytes delivered before the file "shrinks"
    bool failAtEnd = true;              // false: answers true with 0 bytes at the end
    int piece = 1 << 30;
    int64_t calls = 0;
};

inline bool ReadStringFile(char* buffer, int* got, int wanted, void* p) {
    auto* f = static_cast<StringFile*>(p);
    ++f->calls;
    const size_t end = std::min(f->data.size(), f->endsAt);
    const size_t n = std::min({size_t(wanted), size_t(f->piece), end - std::min(end, f->position)});
    *got = int(n);
    if (n == 0) return !f->failAtEnd;
    std::memcpy(buffer, f->data.data() + f->position, n);
    f->position += n;
    return true;
}

// One record of an update body.
struct Record {
    int type = -1;
    std::string bytes;   // literal data or headers text
    uint32_t first = 0;  // match: blocks first..last
    uint32_t last = 0;
    bool operator==(const Record& o) const {
        return type == o.type && bytes == o.bytes && first == o.first && last == o.last;
    }
};

inline Record Literal(std::string bytes) { return Record{0, std::move(bytes), 0, 0}; }
inline Record Match(uint32_t first, uint32_t last) { return Record{1, {}, first, last}; }
inline Record Headers(std::string text) { return Record{2, std::move(text), 0, 0}; }

inline std::vector<Record> Decode(const std::string& body) {
    std::vector<Record> out;
    size_t at = 0;
    while (at < body.size()) {
        Record r;
        r.type = uint8_t(body.at(at));
        if (r.type == 1) {
            r.first = ReadBigEndian32(body, at + 1);
            r.last = ReadBigEndian32(body, at + 5);
            at += 9;
        } else if (r.type == 0 || r.type == 2) {
            const uint32_t n = ReadBigEndian32(body, at + 1);
            if (at + 5 + n > body.size()) throw std::runtime_error("record runs past the body");
            r.bytes = body.substr(at + 5, n);
            at += 5 + n;
        } else {
            throw std::runtime_error("unknown record type " + std::to_string(r.type));
        }
        out.push_back(r);
    }
    return out;
}

// The new content from the records (headers skipped), as a server builds it.
inline std::string Rebuild(const Stored& stored, const std::vector<Record>& records) {
    std::string out;
    for (const Record& r : records) {
        if (r.type == 0) out += r.bytes;
        if (r.type != 1) continue;
        if (r.first > r.last || r.last >= stored.NumBlocks())
            throw std::runtime_error("match outside the stored object");
        const size_t from = size_t(r.first) * size_t(stored.blockSize);
        const size_t to = std::min(stored.content.size(), (size_t(r.last) + 1) * size_t(stored.blockSize));
        out += stored.content.substr(from, to - from);
    }
    return out;
}

// The whole update body for file against table: the first pass, then the
// body read in pieces of readMax bytes as the HTTP client would.
// confirmThreads: helper threads confirming blocks (-1: the engine's choice);
// fileDigest receives the engine's MD5 of the whole file.
inline std::string GenerateBody(UpdateHashData& table, StringFile& file, const std::string& headersText,
                                int readMax = 65536, std::string* afterFirstPass = nullptr, int confirmThreads = -1,
                                std::string* fileDigest = nullptr) {
    UpdateFileInfo info(nullptr, &table, int64_t(file.data.size()), ReadStringFile, &file);
    if (confirmThreads >= 0) info.SetConfirmThreads(confirmThreads);
    info.AddHeadersToOutgoingBuffer(CStr(headersText.c_str()));
    bool stop = false;
    KelvorServerRequest::GetNextUpdateData(&info, true, stop);
    if (afterFirstPass)
        afterFirstPass->assign(info.GetOutgoingBuffer().GetString(), info.GetOutgoingBuffer().GetLength());
    std::string body;
    std::vector<char> buffer(static_cast<size_t>(readMax));
    for (;;) {
        int got = -1;
        info.ReadBody(buffer.data(), &got, readMax);
        if (got == 0) break;
        body.append(buffer.data(), size_t(got));
    }
    if (fileDigest) {
        unsigned char md5[16];
        info.FinalizeFileHash(md5);
        fileDigest->assign(reinterpret_cast<char*>(md5), 16);
    }
    return body;
}

}  // namespace delta_test
