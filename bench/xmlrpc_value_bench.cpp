// Reading and writing a 100,000-entry array of structs (a directory-listing
// answer): KXRValue::Deserialize on the parsed document against a bare expat
// parse of the same text (the floor), and KXRSerializer against appending the
// same pieces to a std::string.
#include <benchmark/benchmark.h>
#include <expat.h>

#include <string>

#include "foundation/KXMLDoc.h"
#include "xmlrpc/KXRSerializer.h"
#include "xmlrpc/KXRValue.h"

namespace {

constexpr int kEntries = 100000;

void WriteListing(CStr& out) {
    KXRSerializer w(out);
    w.ValueStart();
    w.ArrayStart();
    for (int i = 0; i < kEntries; ++i) {
        w.ValueStart();
        w.StructStart();
        w.StructMember("path", "/photos/2023/holiday/IMG_0001.jpg");
        w.StructMember("size", int64_t{434234} + i);
        w.StructMember("mtime", 1700000000 + i);
        w.StructMember("isDirectory", false);
        w.StructMember("marker", "a1b2c3d4e5f6");
        w.StructEnd();
        w.ValueEnd();
    }
    w.ArrayEnd();
    w.ValueEnd();
}

// The same pieces in the same order, appended to a std::string.
void AppendListing(std::string& out) {
    out += "<value>";
    out += "<array><data>";
    for (int i = 0; i < kEntries; ++i) {
        out += "<value>";
        out += "<struct>";
        out += "<member><name>path</name><value><string>/photos/2023/holiday/IMG_0001.jpg</string></value></member>";
        out += "<member><name>size</name><value><string>_i8:";
        out += std::to_string(int64_t{434234} + i);
        out += "</string></value></member>";
        out += "<member><name>mtime</name><value><int>";
        out += std::to_string(1700000000 + i);
        out += "</int></value></member>";
        out += "<member><name>isDirectory</name><value><boolean>0</boolean></value></member>";
        out += "<member><name>marker</name><value><string>a1b2c3d4e5f6</string></value></member>";
        out += "</struct>";
        out += "</value>";
    }
    out += "</data></array>";
    out += "</value>";
}

const CStr& Listing() {
    static const CStr text = [] {
        CStr t;
        WriteListing(t);
        return t;
    }();
    return text;
}

void XMLCALL NoStart(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL NoEnd(void*, const XML_Char*) {}
void XMLCALL NoData(void*, const XML_Char*, int) {}

void BM_ExpatFloor_Listing(benchmark::State& state) {
    const CStr& text = Listing();
    for (auto _ : state) {
        XML_Parser p = XML_ParserCreate(nullptr);
        XML_SetElementHandler(p, NoStart, NoEnd);
        XML_SetCharacterDataHandler(p, NoData);
        bool ok = XML_Parse(p, text.GetString(), static_cast<int>(text.GetLength()), 1) == XML_STATUS_OK;
        XML_ParserFree(p);
        if (!ok) state.SkipWithError("expat failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.GetLength()));
}

// What a reader of an answer pays: the document parse and the value read.
void BM_ParseAndDeserialize_Listing(benchmark::State& state) {
    const CStr& text = Listing();
    {
        KXMLDoc warm;
        warm.ParseDocument(text.GetString(), text.GetLength(), false);
        KXRValue::Deserialize(warm.GetRootElement());
    }
    for (auto _ : state) {
        KXMLDoc doc;
        if (!doc.ParseDocument(text.GetString(), text.GetLength(), false)) state.SkipWithError("parse failed");
        auto value = KXRValue::Deserialize(doc.GetRootElement());
        benchmark::DoNotOptimize(value.get());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.GetLength()));
}

// The value read alone, on a document parsed once.
void BM_DeserializeOnly_Listing(benchmark::State& state) {
    const CStr& text = Listing();
    KXMLDoc doc;
    doc.ParseDocument(text.GetString(), text.GetLength(), false);
    for (auto _ : state) {
        auto value = KXRValue::Deserialize(doc.GetRootElement());
        benchmark::DoNotOptimize(value.get());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.GetLength()));
}

// Each writer runs once untimed first, so neither pays the first touch of its
// memory inside the measurement (which on a virtual machine can cost more
// than the writing).
void BM_SerializerWrite_Listing(benchmark::State& state) {
    {
        CStr warm;
        WriteListing(warm);
    }
    for (auto _ : state) {
        CStr out;
        WriteListing(out);
        benchmark::DoNotOptimize(out.GetString());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Listing().GetLength()));
}

void BM_StdStringAppend_Listing(benchmark::State& state) {
    {
        std::string warm;
        AppendListing(warm);
    }
    for (auto _ : state) {
        std::string out;
        AppendListing(out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Listing().GetLength()));
}

BENCHMARK(BM_ExpatFloor_Listing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAndDeserialize_Listing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeserializeOnly_Listing)->Unit(benchmark::kMillisecond);
// The same with one output kept across iterations and runs (emptied, capacity
// kept): the cost of appending alone, without fresh memory.
void BM_SerializerWriteReused_Listing(benchmark::State& state) {
    static CStr out;
    for (auto _ : state) {
        out.Empty();
        WriteListing(out);
        benchmark::DoNotOptimize(out.GetString());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Listing().GetLength()));
}

void BM_StdStringAppendReused_Listing(benchmark::State& state) {
    static std::string out;
    for (auto _ : state) {
        out.clear();
        AppendListing(out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Listing().GetLength()));
}

BENCHMARK(BM_SerializerWrite_Listing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdStringAppend_Listing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SerializerWriteReused_Listing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdStringAppendReused_Listing)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
