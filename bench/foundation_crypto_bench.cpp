// Hashing, protected values, signatures and compression against the bare
// library calls they wrap.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/ECCSignature.h"
#include "foundation/KProtectedString.h"
#include "foundation/KelvorCompression.h"
#include "foundation/MD5Helper.h"

namespace {

// Times the MD5, compression, string encryption and ECC signature wrappers, and sets the MD5 and
// zlib ones beside direct library calls on the same bytes. The large inputs are function-local
// statics, built on first use and then shared. Keys, packed text and most buffers are prepared
// before the timing loop, so they stay out of the measured time. Throughput counts uncompressed
// bytes in both directions, which keeps the deflate and inflate rates comparable.
constexpr size_t kBlock = 64 * 1024 * 1024;  // hashed 16 times: 1 GiB per run
constexpr int kRounds = 16;

const std::vector<unsigned char>& HashInput() {
    static const std::vector<unsigned char> data = [] {
        std::vector<unsigned char> d(kBlock);
        // The shifted term moves the pattern on by one every 8 KiB, so blocks differ: byte 0 is 0,
        // while byte 8192 is (1073152 + 1) mod 256 = 1.
        for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<unsigned char>(i * 131 + (i >> 13));
        return d;
    }();
    return data;
}

void BM_MD5Helper_1GiB(benchmark::State& state) {
    const auto& data = HashInput();
    for (auto _ : state) {
        MD5Helper md5;
        // All rounds feed one running hash, giving a single digest over 1 GiB. Each call passes a
        // full chunk, so kBlock must stay a multiple of FileReadSize or the last call would read
        // past the vector.
        for (int r = 0; r < kRounds; ++r)
            for (size_t at = 0; at < data.size(); at += MD5Helper::FileReadSize)
                md5.UpdateHash(data.data() + at, MD5Helper::FileReadSize);
        unsigned char digest[16];
        md5.FinalizeHash(digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBlock) * kRounds);
}
BENCHMARK(BM_MD5Helper_1GiB)->Unit(benchmark::kMillisecond);

void BM_EVPDigestOneShot_1GiB(benchmark::State& state) {
    const auto& data = HashInput();
    for (auto _ : state) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        // Each round is a complete digest of 64 MiB that overwrites the one before. The byte total
        // equals that of the chunked run, with 16 finalizations instead of one.
        for (int r = 0; r < kRounds; ++r) EVP_Digest(data.data(), data.size(), digest, nullptr, EVP_md5(), nullptr);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBlock) * kRounds);
}
BENCHMARK(BM_EVPDigestOneShot_1GiB)->Unit(benchmark::kMillisecond);

std::string XmlText(size_t size) {
    std::string s;
    // The product i * 7919 fits an int up to i = 271181. At about 92 bytes a record, 10 MB needs
    // roughly 110,000 records, but a text beyond about 25 MB would overflow.
    for (int i = 0; s.size() < size; ++i)
        s += "<member><name>/data/folder" + std::to_string(i % 97) + "/file" + std::to_string(i) +
             ".txt</name><value><i8>" + std::to_string(i * 7919) + "</i8></value></member>\n";
    // The loop overshoots by part of a record, so the cut makes the length exact and may leave the
    // last record incomplete.
    s.resize(size);
    return s;
}

const std::string& Xml10MB() {
    static const std::string xml = XmlText(10 * 1000 * 1000);
    return xml;
}

CStr AsCStr(const std::string& s) {
    CStr out;
    out.CoreAddChars(s.data(), static_cast<unsigned>(s.size()));
    return out;
}

void BM_DeflateCStr_10MB(benchmark::State& state) {
    const CStr xml = AsCStr(Xml10MB());
    // Each pass builds and drops its own result string, so allocation is part of this time; the
    // zlib run below reuses one buffer.
    for (auto _ : state) benchmark::DoNotOptimize(DeflateCStr(xml));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(xml.GetLength()));
}
BENCHMARK(BM_DeflateCStr_10MB)->Unit(benchmark::kMillisecond);

void BM_ZlibCompress2_10MB(benchmark::State& state) {
    const std::string& xml = Xml10MB();
    std::vector<Bytef> out(compressBound(xml.size()));
    for (auto _ : state) {
        // compress2 takes the buffer's room in n and returns the compressed length there, so n
        // must be reset before each call.
        uLongf n = out.size();
        compress2(out.data(), &n, reinterpret_cast<const Bytef*>(xml.data()), xml.size(), Z_DEFAULT_COMPRESSION);
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(xml.size()));
}
BENCHMARK(BM_ZlibCompress2_10MB)->Unit(benchmark::kMillisecond);

void BM_InflateCStr_10MB(benchmark::State& state) {
    const CStr packed = DeflateCStr(AsCStr(Xml10MB()));
    for (auto _ : state) benchmark::DoNotOptimize(InflateCStr(packed));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Xml10MB().size()));
    state.counters["ratio"] = static_cast<double>(Xml10MB().size()) / packed.GetLength();
}
BENCHMARK(BM_InflateCStr_10MB)->Unit(benchmark::kMillisecond);

void BM_ZlibUncompress_10MB(benchmark::State& state) {
    const CStr packed = DeflateCStr(AsCStr(Xml10MB()));
    std::vector<Bytef> out(Xml10MB().size());
    for (auto _ : state) {
        uLongf n = out.size();
        // The packed string goes to zlib as it is, so this comparison depends on DeflateCStr
        // producing a bare zlib stream.
        uncompress(out.data(), &n, reinterpret_cast<const Bytef*>(packed.GetString()), packed.GetLength());
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Xml10MB().size()));
}
BENCHMARK(BM_ZlibUncompress_10MB)->Unit(benchmark::kMillisecond);

// The same with a fresh output buffer per call, as a returned string needs.
void BM_ZlibUncompressFreshBuffer_10MB(benchmark::State& state) {
    const CStr packed = DeflateCStr(AsCStr(Xml10MB()));
    for (auto _ : state) {
        // Plain new[] leaves the bytes unset; a vector or make_unique would zero 10 MB first and
        // add that to the time.
        std::unique_ptr<Bytef[]> out(new Bytef[Xml10MB().size()]);
        uLongf n = Xml10MB().size();
        uncompress(out.get(), &n, reinterpret_cast<const Bytef*>(packed.GetString()), packed.GetLength());
        benchmark::DoNotOptimize(out.get());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Xml10MB().size()));
}
BENCHMARK(BM_ZlibUncompressFreshBuffer_10MB)->Unit(benchmark::kMillisecond);

void BM_EncryptDecryptString(benchmark::State& state) {
    const char* key = "0123456789abcdef0123456789abcdef";
    for (auto _ : state) {
        const CStr text = EncryptString("a settings password", key);
        CStr plain;
        benchmark::DoNotOptimize(DecryptString(text, key, plain));
    }
}
BENCHMARK(BM_EncryptDecryptString);

void BM_ECCSignVerifyP256(benchmark::State& state) {
    const char* key = "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721";
    // The public key is derived once, outside the loop, so one iteration is one signature plus one
    // verification.
    const CStr pub = ECCPrivateToPublic(key);
    const unsigned char digest[32] = {1, 2, 3};
    for (auto _ : state) {
        const CStr sig = ECCSign(digest, sizeof digest, key);
        benchmark::DoNotOptimize(ECCVerify(digest, sizeof digest, sig, pub));
    }
}
BENCHMARK(BM_ECCSignVerifyP256);

}  // namespace

BENCHMARK_MAIN();
