#pragma once
// Shared parts of the block backup tests: a temporary folder, seeded test
// streams that never change (the golden cut list depends on them), file
// helpers and the cut list of a boundary function.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/support/KDTestTempDir.h"

class RabinBoundaryFunction;

using TempDir = KDTestTempDir;

// Raw engine output only: std's distributions differ between libraries, and
// the streams must be the same everywhere.
class SeededRandom {
public:
    explicit SeededRandom(uint64_t seed) : engine_(seed) {}
    uint64_t Next() { return engine_(); }
    // Uniform enough for test data in [0, n).
    uint64_t Below(uint64_t n) { return Next() % n; }
    uint8_t Byte() { return static_cast<uint8_t>(Next() >> 56); }

private:
    std::mt19937_64 engine_;  // fully specified by the standard
};

// A stream of size bytes mixing random bytes, zero runs, repeated patterns,
// text and copies of earlier stretches: content boundaries, blocks that run to
// the maximum, backup-break cuts and carried remainders all occur.
std::string MixedStream(uint64_t seed, size_t size);

// Cuts data with the function (sizes already set and Reset done) fed in
// pieces of the given sizes (their sum must cover data; empty: one piece),
// then finalizes until empty. Checks that the blocks put together give data
// back (a gtest failure otherwise). Returns the block lengths.
std::vector<int> CutLengths(RabinBoundaryFunction& boundary, const std::string& data,
                            const std::vector<size_t>& pieces = {});

// Whole-file helpers; they throw std::runtime_error on failure.
void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);

// Lowercase hexadecimal MD5 of the bytes.
std::string Md5Hex(const std::string& data);

// Anything exists at the path (a dangling link does not count).
bool FileExistsAt(const std::string& path);
