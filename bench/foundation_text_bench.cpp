// Base64 against OpenSSL's block coder, the UTF-8 check, and the wildcard
// matcher on many names and on a pattern that defeats plain backtracking.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "foundation/KCharset.h"
#include "foundation/KEncoding.h"
#include "foundation/KWildcard.h"

namespace {

// Measures Base64 coding next to OpenSSL's block functions, UTF-8 validation on two kinds of text,
// and wildcard matching on ordinary and on worst-case names. Inputs are made before the timing
// loops, and the big ones are kept in statics because the benchmark library may call a function
// several times while settling on an iteration count. The decoders read text made by encoding the
// encoders' own input, so both directions cover the same 64 MiB. All registrations stand together
// at the end.
constexpr size_t kBase64Input = 64u << 20;

const std::string& RandomBytes() {
    static const std::string bytes = [] {
        std::string b(kBase64Input, '\0');
        // The fixed seed gives the same bytes on each run, so results can be compared between
        // runs.
        std::mt19937_64 rng(7);
        for (auto& c : b) c = static_cast<char>(rng());
        return b;
    }();
    return bytes;
}

const std::string& EncodedBytes() {
    static const std::string text = [] {
        CStr e = Base64EncodeStr(RandomBytes().data(), RandomBytes().size());
        return std::string(e.GetString(), e.GetLength());
    }();
    return text;
}

void BM_Base64Encode_64MiB(benchmark::State& state) {
    const std::string& in = RandomBytes();
    std::vector<char> out(Base64EncodedLength(in.size()) + 1);
    for (auto _ : state) benchmark::DoNotOptimize(Base64Encode(in.data(), in.size(), out.data(), out.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_OpenSSLEncodeBlock_64MiB(benchmark::State& state) {
    const std::string& in = RandomBytes();
    // EVP_EncodeBlock ends its output with a NUL byte, which needs the extra place.
    std::vector<unsigned char> out(Base64EncodedLength(in.size()) + 1);
    for (auto _ : state)
        benchmark::DoNotOptimize(EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(in.data()),
                                                 static_cast<int>(in.size())));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_Base64Decode_64MiB(benchmark::State& state) {
    const std::string& text = EncodedBytes();
    std::vector<unsigned char> out(kBase64Input);
    // No text length is passed, so the decoder depends on the terminator that c_str() supplies.
    for (auto _ : state) benchmark::DoNotOptimize(Base64Decode(text.c_str(), out.data(), out.size()));
    // Rated by decoded bytes, not by the longer Base64 text, so the figure compares directly with
    // encoding.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBase64Input));
}

void BM_OpenSSLDecodeBlock_64MiB(benchmark::State& state) {
    const std::string& text = EncodedBytes();
    // EVP_DecodeBlock writes three bytes for every four characters and counts padding as zero
    // bytes. The 64 MiB input leaves one byte over after division by 3, so the output is 67108866
    // bytes, two more than the input; the three spare bytes cover that.
    std::vector<unsigned char> out(kBase64Input + 3);
    for (auto _ : state)
        benchmark::DoNotOptimize(EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                                 static_cast<int>(text.size())));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBase64Input));
}

// 100 MB of text: mostly ASCII with accented letters, or all multi-byte.
std::string UTF8Text(bool mostlyASCII) {
    // The multi-byte piece is 12 bytes long, with sequences of three, three, two and four bytes,
    // so it offers no ASCII run to skip over quickly.
    const std::string piece = mostlyASCII ? std::string("The backup of caf\xc3\xa9 files finished. ")
                                          : std::string("\xe6\x97\xa5\xe6\x9c\xac\xd0\x96\xf0\x9f\x98\x80");
    std::string text;
    // Only whole pieces are added, so no sequence is cut and the text stays valid. With 12-byte
    // pieces it stops at 104857596 bytes, 4 short of the limit.
    text.reserve(100u << 20);
    while (text.size() + piece.size() <= (100u << 20)) text += piece;
    return text;
}

void BM_IsValidUTF8_100MB_Mixed(benchmark::State& state) {
    static const std::string text = UTF8Text(true);
    for (auto _ : state) benchmark::DoNotOptimize(IsValidUTF8(text.data(), text.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_IsValidUTF8_100MB_MultiByte(benchmark::State& state) {
    static const std::string text = UTF8Text(false);
    for (auto _ : state) benchmark::DoNotOptimize(IsValidUTF8(text.data(), text.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// 1 M names x 20 include/exclude rules.
void BM_MatchWildcard_1MNames_20Rules(benchmark::State& state) {
    // Directory and extension both follow i, and 4 divides 8, so each extension occurs in just one
    // directory: "txt" and "DOCX" under home/user/documents, "jpg" and "bak" under var/cache. Each
    // of the eight pairs gets 125,000 names.
    static const std::vector<std::string> names = [] {
        const char* dirs[] = {"home/user/documents", "var/cache", "photos/2023/holiday", "src/project/lib"};
        const char* exts[] = {"txt", "jpg", "tmp", "cpp", "DOCX", "bak", "log", "h"};
        std::vector<std::string> v;
        v.reserve(1000000);
        for (int i = 0; i < 1000000; ++i)
            v.push_back(std::string(dirs[i % 4]) + "/file_" + std::to_string(i) + "." + exts[i % 8]);
        return v;
    }();
    const char* rules[] = {"*.tmp",     "*.bak",           "*.log",
                           "*~",        "*.jpg",           "*.JPG",
                           "file_1*",   "*/cache/*",       "home/*/documents/*",
                           "*.?",       "*_99*.txt",       "photos/*",
                           "*.docx",    "src/*/lib/*.cpp", "*.o",
                           "Thumbs.db", ".DS_Store",       "*/tmp/*",
                           "*.sw?",     "*.part"};
    // Added up over all passes and used after the loop, so the match calls can't be optimized
    // away.
    int64_t matched = 0;
    for (auto _ : state) {
        for (const auto& n : names)
            for (const char* r : rules) matched += MatchWildcard(r, n.c_str(), true, true, '/');
    }
    benchmark::DoNotOptimize(matched);
    // The 20 is the number of entries in rules and must change with that list.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(names.size() * 20));
}

// Exponential for plain backtracking; linear in the name here.
void BM_MatchWildcard_Adversarial(benchmark::State& state) {
    // The name holds no 'b', so the pattern can't match, and a plain backtracker would try every
    // way of placing the stars before giving up.
    std::string name(static_cast<size_t>(state.range(0)), 'a');
    for (auto _ : state) benchmark::DoNotOptimize(MatchWildcard("*a*a*a*a*b", name.c_str(), false, true));
    // Hands the name length to Complexity(), which fits the measured times to a growth curve.
    state.SetComplexityN(state.range(0));
}

}  // namespace

BENCHMARK(BM_Base64Encode_64MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSSLEncodeBlock_64MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Base64Decode_64MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSSLDecodeBlock_64MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IsValidUTF8_100MB_Mixed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IsValidUTF8_100MB_MultiByte)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MatchWildcard_1MNames_20Rules)->Unit(benchmark::kMillisecond);
// With the library's default multiplier of 8, the lengths run are 1024, 4096, 32768 and 65536.
BENCHMARK(BM_MatchWildcard_Adversarial)->Range(1 << 10, 1 << 16)->Complexity()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
