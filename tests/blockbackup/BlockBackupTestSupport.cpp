/*
 * Makes test data and cuts it into blocks for the backup tests. MixedStream builds a stream from a
 * seed, mixing content that compresses, repeats or does neither, and CutLengths feeds such a
 * stream to a boundary function in pieces of chosen sizes. CutLengths also joins the blocks again
 * and fails the test if they differ from the input. The file helpers throw when a file cannot be
 * opened or written, so a broken setup is not taken for a result.
 */
#include "tests/blockbackup/BlockBackupTestSupport.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "blockbackup/RabinBoundaryFunction.h"
#include "foundation/MD5Helper.h"

namespace {

// Picked by index, so adding, removing or reordering words changes the text in the streams of
// existing seeds.
const char* const Words[] = {"the",   "block",  "backup", "vault", "chunk", "file",  "data",   "folder",
                             "index", "record", "stream", "size",  "name",  "value", "SELECT", "\n",
                             "0",     "1024",   "/home/", "user",  ".txt",  "<tag>", "</tag>", "=",
                             "id",    "md5",    "time",   "2026",  "\t",    "path",  "rows",   "of"};

}  // namespace

std::string MixedStream(uint64_t seed, size_t size) {
    SeededRandom random(seed);
    std::string out;
    out.reserve(size);
    while (out.size() < size) {
        // Each stretch is 1000 to 200999 bytes long, cut to what is still missing. The order of
        // the random draws decides the content, so moving one changes the stream of a seed.
        const size_t length = std::min<size_t>(1000 + random.Below(200000), size - out.size());
        switch (random.Below(5)) {
            case 0:  // incompressible
                for (size_t i = 0; i < length; ++i) out.push_back(static_cast<char>(random.Byte()));
                break;
            case 1:  // a run of zeros: no boundary, no break
                out.append(length, '\0');
                break;
            case 2: {  // a short pattern repeated: few fingerprints, over and over
                std::string pattern(1 + random.Below(3000), '\0');
                for (char& c : pattern) c = static_cast<char>(random.Byte());
                for (size_t i = 0; i < length; ++i) out.push_back(pattern[i % pattern.size()]);
                break;
            }
            case 3: {  // text
                const size_t end = out.size() + length;
                // The last word and its space may pass the end by up to 6 bytes: one byte short, a
                // 6-letter word and a space add 7. The resize after the loop cuts this off.
                while (out.size() < end) {
                    out.append(Words[random.Below(sizeof(Words) / sizeof(Words[0]))]);
                    if (random.Below(3) == 0) out.push_back(' ');
                }
                break;
            }
            default:  // a copy of an earlier stretch, as in a changed file
                // Nothing to copy yet: the round adds nothing and the loop draws again.
                if (out.empty()) break;
                const size_t from = random.Below(out.size());
                // Keeps the copy within what existed before it. With 5000 bytes so far, a start at
                // 4000 and a length of 3000, it copies 1000.
                const size_t n = std::min(length, out.size() - from);
                for (size_t i = 0; i < n; ++i) out.push_back(out[from + i]);
                break;
        }
    }
    out.resize(size);
    return out;
}

// Empty pieces means the whole stream at once. Otherwise the sizes must add up to at least the
// stream's length, or at() throws; a last piece that is too long is cut.
std::vector<int> CutLengths(RabinBoundaryFunction& boundary, const std::string& data,
                            const std::vector<size_t>& pieces) {
    std::vector<int> lengths;
    std::string joined;
    auto emit = [&] {
        int length = 0;
        const char* block = boundary.FinalizeBlock(length);
        if (length > 0) {
            lengths.push_back(length);
            joined.append(block, static_cast<size_t>(length));
        }
        return length;
    };
    size_t at = 0;
    size_t piece = 0;
    while (at < data.size()) {
        const size_t size = pieces.empty() ? data.size() : std::min(pieces.at(piece++), data.size() - at);
        const char* bytes = data.data() + at;
        int64_t left = static_cast<int64_t>(size);
        while (left > 0) {
            // AddData moves bytes and left forward itself. When it returns true a block is due and
            // is taken out before the rest of the piece goes in.
            if (boundary.AddData(bytes, left)) emit();
        }
        at += size;
    }
    // The end of the data leaves a remainder without a boundary; it is drained until a block of
    // length 0 comes back.
    while (emit() > 0) {
    }
    // Compared with == inside EXPECT_TRUE so that a failure does not print both streams.
    EXPECT_TRUE(joined == data) << "the blocks do not give the stream back";
    return lengths;
}

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::string Md5Hex(const std::string& data) {
    MD5Helper md5;
    md5.UpdateHash(data.data(), static_cast<int64_t>(data.size()));
    return md5.FinalizeHashHex().GetString();
}

bool FileExistsAt(const std::string& path) {
    std::error_code ignored;
    // The overload with an error code does not throw: a path that cannot be examined counts as not
    // existing.
    return std::filesystem::exists(path, ignored);
}
