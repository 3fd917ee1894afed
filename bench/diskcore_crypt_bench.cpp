// Object encryption: the transfer callbacks against bare EVP AES-CTR on the
// same buffers, and the key-hash lookup against the MD5s it must compute.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "diskcore/ActiveOperation.h"
#include "diskcore/CryptTransfer.h"
#include "diskcore/KeyManager.h"
#include "foundation/KelvorStringArray.h"
#include "foundation/MD5Helper.h"

namespace {

// Works out at 67,108,864 bytes. The loops step by whole blocks, so a block size must divide this
// evenly: 1 MiB and 2048 do, while another size would process more bytes than SetBytesProcessed
// reports.
constexpr int64_t TotalBytes = 64 << 20;  // per iteration, whatever the block size

void BM_EvpAesCtr(benchmark::State& state) {
    const int block = static_cast<int>(state.range(0));
    std::vector<unsigned char> buffer(static_cast<size_t>(block), 'x');
    unsigned char key[32] = {1};
    unsigned char iv[16] = {2};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Key and IV are set once, outside the timing. The CTR counter then runs on across calls and
    // iterations, so the loop measures pure cipher work.
    EVP_EncryptInit_ex2(ctx, EVP_aes_256_ctr(), key, iv, nullptr);
    for (auto _ : state) {
        for (int64_t done = 0; done < TotalBytes; done += block) {
            int n = 0;
            // Input and output are the same buffer, which a stream mode allows: n comes back equal
            // to block, with no padding and no final call needed.
            EVP_EncryptUpdate(ctx, buffer.data(), &n, buffer.data(), block);
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(state.iterations() * TotalBytes);
}

// Keeps the pointer alive for the optimiser without reading the bytes, so the consumer adds almost
// nothing to the read figure.
void Discard(const char* data, int, const HTTPDataReceivedContext&) { benchmark::DoNotOptimize(data); }

void BM_ReadData(benchmark::State& state) {
    const int block = static_cast<int>(state.range(0));
    std::vector<char> buffer(static_cast<size_t>(block), 'x');
    KeyManager keys;
    ActiveOperation op(nullptr, Read, "/f");
    op.InitCrypt("key", "salt", ctAES256);
    ReadFileUserData read;
    read.onData = &Discard;
    read.operation = &op;
    read.keyManager = &keys;
    HTTPDataReceivedContext context;
    // The context points at read, which points at op and keys. All of them are locals declared
    // before the loop, so they outlive the calls that use them.
    context.userData = &read;
    for (auto _ : state) {
        for (int64_t done = 0; done < TotalBytes; done += block) OnNetworkReadData(buffer.data(), block, context);
    }
    state.SetBytesProcessed(state.iterations() * TotalBytes);
}

// Reports a full block and leaves the buffer as it was, so the data source costs next to nothing.
// It never signals an end; the byte count in the caller's loop stops the transfer.
bool Fill(char*, int* got, int max, void*) {
    *got = max;
    return true;
}

void BM_WriteGetData(benchmark::State& state) {
    const int block = static_cast<int>(state.range(0));
    std::vector<char> buffer(static_cast<size_t>(block), 'x');
    ActiveOperation op(nullptr, Write, "/f");
    op.InitCrypt("key", "salt", ctAES256);
    NetworkWriteContext write;
    write.getData = &Fill;
    write.operation = &op;
    for (auto _ : state) {
        int got = 0;
        for (int64_t done = 0; done < TotalBytes; done += block)
            OnNetworkWriteFileGetData(buffer.data(), &got, block, &write);
    }
    state.SetBytesProcessed(state.iterations() * TotalBytes);
}

// Upload cost without the MD5 every upload must compute: the cipher part.
void BM_WriteEncryptOnly(benchmark::State& state) {
    const int block = static_cast<int>(state.range(0));
    std::vector<char> buffer(static_cast<size_t>(block), 'x');
    ActiveOperation op(nullptr, Write, "/f");
    op.InitCrypt("key", "salt", ctAES256);
    for (auto _ : state) {
        for (int64_t done = 0; done < TotalBytes; done += block) op.Encrypt(buffer.data(), block);
    }
    state.SetBytesProcessed(state.iterations() * TotalBytes);
}

void BM_Md5Only(benchmark::State& state) {
    const int block = static_cast<int>(state.range(0));
    std::vector<char> buffer(static_cast<size_t>(block), 'x');
    // One running hash takes in the data of all iterations and is never finalised here, so the
    // figure is for UpdateHash alone.
    MD5Helper md5;
    for (auto _ : state) {
        for (int64_t done = 0; done < TotalBytes; done += block) md5.UpdateHash(buffer.data(), block);
    }
    state.SetBytesProcessed(state.iterations() * TotalBytes);
}

// Made up of 48 older keys plus the default and the current one.
constexpr int KeyCount = 50;

void BM_KeyLookup(benchmark::State& state) {
    KelvorStringArray older;
    for (int i = 0; i < KeyCount - 2; ++i) older.Append(("older-key-number-" + std::to_string(i)).c_str());
    KeyManager keys;
    keys.SetKeys("default-key", "current-key", &older, false, nullptr);
    // The older keys are numbered 0 to KeyCount - 3, so 47 is the last one appended. A change to
    // KeyCount needs the same change in this literal.
    const CStr hash = keys.CreateSaltedKeyHash(0x12345678, "older-key-number-47", true);  // last key, last form
    for (auto _ : state) benchmark::DoNotOptimize(keys.GetKeyFromKeyHash(hash));
}

void BM_Md5Direct100(benchmark::State& state) {
    std::string material[KeyCount];
    // The hex escape ends at 78 because the next letter, o, is not a hex digit; text starting with
    // a digit or a to f would be swallowed into it. Each string is 4 + 17 bytes plus one or two
    // digits.
    for (int i = 0; i < KeyCount; ++i) material[i] = "\x12\x34\x56\x78older-key-number-" + std::to_string(i);
    unsigned char digest[16];
    for (auto _ : state) {
        // Two rounds over 50 strings make 100 digests per iteration.
        for (int round = 0; round < 2; ++round) {
            for (const std::string& m : material) {
                EVP_Digest(m.data(), m.size(), digest, nullptr, EVP_md5(), nullptr);
                benchmark::DoNotOptimize(digest);
            }
        }
    }
}

// The two sizes give 64 or 32,768 calls per iteration for the same bytes, so the gap between them
// shows the cost per call.
BENCHMARK(BM_EvpAesCtr)->Arg(1 << 20)->Arg(2048);
BENCHMARK(BM_ReadData)->Arg(1 << 20)->Arg(2048);
BENCHMARK(BM_WriteGetData)->Arg(1 << 20)->Arg(2048);
BENCHMARK(BM_WriteEncryptOnly)->Arg(1 << 20)->Arg(2048);
BENCHMARK(BM_Md5Only)->Arg(1 << 20)->Arg(2048);
BENCHMARK(BM_KeyLookup);
BENCHMARK(BM_Md5Direct100);

}  // namespace

BENCHMARK_MAIN();
