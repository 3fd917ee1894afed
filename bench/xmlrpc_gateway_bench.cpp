// The gateway stream reader and reassembly over 100 MB of parts (messages of
// 150000 bytes in three parts) fed in random pieces of 1 KiB to 64 KiB,
// against appending the same pieces to a std::string. Heap calls per part
// show the record pool at work.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "bench/BenchHeapCalls.h"
#include "xmlrpc/KDGatewayParts.h"

namespace {

// Feeds a prepared stream of message parts to a KDGatewayReceiver and, as the floor, appends the
// same pieces to a string. TheStream() builds the bytes and the cut lengths once, and both
// benchmarks walk them in the same order. Finished messages go back to the receiver through
// Recycle(), and the heap counter read around a pass shows what is still allocated.
constexpr size_t streamBytes = 100'000'000;
constexpr unsigned messageBytes = 150000;

// The lengths in pieces add up to the size of bytes, so a reader can walk them without a bounds
// check.
struct Stream {
    std::string bytes;
    std::vector<size_t> pieces;  // lengths, in order
    int64_t parts = 0;
};

const Stream& TheStream() {
    static const Stream stream = [] {
        Stream s;
        // The loop stops at the first message that reaches streamBytes, so the overshoot is less
        // than one message with its headers; two messages of room cover it.
        s.bytes.reserve(streamBytes + 2 * messageBytes);
        std::string contents(messageBytes, 0);
        // Letters from 'a' to 'w', then 'a' again at index 23. No byte is zero, which would end
        // the C string passed on below.
        for (size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>('a' + i % 23);
        auto message =
            KDGatewayMessage::CreateMessage(KDGatewayAddress{}, kgpVerification, kgmResponse, CStr(contents.c_str()));
        uint8_t packet = 255;
        for (uint32_t id = 1; s.bytes.size() < streamBytes; ++id) {
            message->header.messageId = id;
            SendGatewayParts(*message, packet, [&](const CStr& body) {
                s.bytes.append(body.GetString(), body.Len());
                ++s.parts;
            });
        }
        // A fixed seed, so that repeated runs cut the stream at the same places.
        std::mt19937 random(7);
        std::uniform_int_distribution<size_t> size(1024, 65536);
        for (size_t at = 0; at < s.bytes.size();) {
            // The last piece is cut to what is left: with 500 bytes to go, a draw of 1024 gives
            // 500.
            const size_t n = std::min(size(random), s.bytes.size() - at);
            s.pieces.push_back(n);
            at += n;
        }
        return s;
    }();
    return stream;
}

void BM_GatewayReceive(benchmark::State& state) {
    const Stream& s = TheStream();
    int64_t delivered = 0;
    // The callback needs the receiver it is itself passed to, so it goes through this pointer, set
    // before the first Feed().
    KDGatewayReceiver* self = nullptr;
    KDGatewayReceiver receiver([&](std::unique_ptr<KDGatewayMessage> m) {
        ++delivered;
        self->Recycle(std::move(m));
    });
    self = &receiver;
    int64_t heapBefore = 0, heapDuring = 0;
    for (auto _ : state) {
        receiver.Restart();
        // Overwritten in each pass, so the counter reports the last one, when earlier passes have
        // already returned their messages.
        heapBefore = heapCalls.load();
        size_t at = 0;
        for (size_t n : s.pieces) {
            receiver.Feed(s.bytes.data() + at, n);
            at += n;
        }
        heapDuring = heapCalls.load() - heapBefore;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes.size()));
    // Summed over all passes, hence the division: 1400 deliveries in 2 passes would show 700.
    state.counters["messages"] = static_cast<double>(delivered / state.iterations());
    state.counters["heapCallsPerPart"] = static_cast<double>(heapDuring) / static_cast<double>(s.parts);
}

void BM_CopyIntoString(benchmark::State& state) {
    const Stream& s = TheStream();
    std::string copy;
    // Reserved once, and clear() keeps the capacity, so the loop times copying and not growth.
    copy.reserve(s.bytes.size());
    for (auto _ : state) {
        copy.clear();
        size_t at = 0;
        for (size_t n : s.pieces) {
            copy.append(s.bytes.data() + at, n);
            at += n;
        }
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes.size()));
}

BENCHMARK(BM_GatewayReceive)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyIntoString)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
