// The blocking against an independent Python model (rabin_reference.py,
// written from the rules alone) and against a pinned cut list.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "blockbackup/BlockBackupConstants.h"
#include "blockbackup/RabinBoundaryFunction.h"
#include "tests/blockbackup/BlockBackupTestSupport.h"
#include "tests/support/KDTestEnv.h"
#include "tests/support/KDTestProcess.h"

namespace {

// Seed and size belong to the pinned cut list: changing either makes another stream, and the md5
// check of the golden test then stops it.
constexpr uint64_t GoldenSeed = 20261216;
constexpr size_t GoldenSize = 16 << 20;

std::string ReferenceScript() { return KDTestEnv::SourceDir() + "/tests/blockbackup/rabin_reference.py"; }

// Runs the script with a limit of five minutes. A non-zero exit code marks the test as failed but
// does not end it; the caller still gets the output and compares it.
std::string RunReference(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{KDTestEnv::Python(), ReferenceScript()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const KDTestProcess::Result result = KDTestProcess::Run(argv, {}, std::chrono::minutes(5));
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return result.output;
}

// Reads one length per line from the stream's present position, skipping empty lines and those
// starting with '#'. Other text that is no number makes std::stoi throw, so a header line has to
// be taken off first.
std::vector<int> ParseLengths(std::istream& in) {
    std::vector<int> lengths;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] != '#') lengths.push_back(std::stoi(line));
    }
    return lengths;
}

// Each call builds its own boundary function, so no window or block position carries over from one
// stream to the next.
std::vector<int> Cut(const std::string& data, int minimum, int divisor, int maximum) {
    RabinBoundaryFunction boundary;
    boundary.SetBlockSizes(minimum, divisor, maximum);
    boundary.Reset();
    return CutLengths(boundary, data);
}

// Names and values are split at white space and kept in a map, so the order of printing is free.
// Values are compared as text, which makes the 0x prefix and the padding to 16 digits part of the
// expectation.
TEST(RabinReferenceTest, ReferenceGivesTheKnownAnswersToo) {
    std::istringstream out(RunReference({"--known-answers"}));
    std::map<std::string, std::string> answers;
    std::string name, value;
    while (out >> name >> value) answers[name] = value;
    const std::map<std::string, std::string> expected = {
        {"T1", "0x3fe6b8a5bf378d83"},      {"T[1]", "0xbfe6b8a5bf378d83"},      {"T[2]", "0x7fcd714b7e6f1b06"},
        {"T[255]", "0xcb87fd289db983ed"},  {"sizeshift", "0x0d99f3c0610e00da"}, {"U[1]", "0x0d99f3c0610e00da"},
        {"U[255]", "0x0cdea5065d293ea8"},  {"abc", "0x0000000000616263"},       {"0..199", "0x0f8177e89572e010"},
        {"72..199", "0x0f8177e89572e010"},
    };
    EXPECT_EQ(answers, expected);
}

TEST(RabinReferenceTest, SameCutsAsTheReferenceForBothBlockSizeClasses) {
    TempDir dir;
    const struct {
        uint64_t seed;
        size_t size;
        int minimum, divisor, maximum;
    } cases[] = {
        {1001, 1536 << 10, BlockBackupConstantsV1::SmallMinimum, BlockBackupConstantsV1::SmallDivisor,
         BlockBackupConstantsV1::SmallMaximum},
        {1002, 5 << 20, BlockBackupConstantsV1::LargeMinimum, BlockBackupConstantsV1::LargeDivisor,
         BlockBackupConstantsV1::LargeMaximum},
    };
    for (const auto& c : cases) {
        const std::string data = MixedStream(c.seed, c.size);
        const std::string path = dir.File("stream-" + std::to_string(c.seed));
        // The script reads the very bytes that Cut gets from memory, so a difference in the lists
        // can only come from the cutting.
        WriteFile(path, data);
        std::istringstream out(
            RunReference({std::to_string(c.minimum), std::to_string(c.divisor), std::to_string(c.maximum), path}));
        const std::vector<int> reference = ParseLengths(out);
        const std::vector<int> ours = Cut(data, c.minimum, c.divisor, c.maximum);
        // Two empty or nearly empty lists would agree too easily, so each stream must give at
        // least five blocks.
        EXPECT_GT(ours.size(), 4u);
        EXPECT_EQ(ours, reference) << "seed " << c.seed;
    }
}

TEST(RabinReferenceTest, CutsOfTheGoldenStreamNeverChange) {
    const std::string data = MixedStream(GoldenSeed, GoldenSize);
    std::istringstream golden(ReadFile(KDTestEnv::SourceDir() + "/tests/blockbackup/data/rabin_cuts_16mib.txt"));
    std::string md5Line;
    std::getline(golden, md5Line);  // the stream it was made from
    // Must stop the test: with another stream the cuts would differ too, and that would look like
    // a change in the blocking. Taking this line off also leaves only lengths for ParseLengths.
    ASSERT_EQ(md5Line, "md5 " + Md5Hex(data)) << "the test stream itself changed";
    const std::vector<int> expected = ParseLengths(golden);
    EXPECT_EQ(Cut(data, BlockBackupConstantsV1::SmallMinimum, BlockBackupConstantsV1::SmallDivisor,
                  BlockBackupConstantsV1::SmallMaximum),
              expected);
}

}  // namespace
