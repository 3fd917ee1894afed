// The XML document model against a bare expat parse (the floor), on a
// settings-like document of about 10 MB and a 50,000-entry object listing;
// encoding the parsed tree; path look-ups.
#include <benchmark/benchmark.h>
#include <expat.h>

#include <string>

#include "foundation/KXMLDoc.h"

namespace {

// Times XML parsing, encoding and look-up on generated texts. The two big texts are built once, on
// first use, and the same text and namespace flag go to a bare expat run, a model built anew each
// round and a model kept between rounds, so their byte rates can be compared directly. Encoding
// and look-up parse once before the clock starts and time only work on the finished tree.
std::string SettingsLikeDocument() {
    std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<configuration>";
    // The size is tested before each entry, so the text ends at most one entry past 10 MiB
    // (10,485,760 bytes), plus the closing tag, and is never cut inside an element.
    for (int i = 0; text.size() < (10u << 20); ++i) {
        std::string n = std::to_string(i);
        text += "\n<bucketConfig id=\"" + n + "\" modified=\"0\">";
        text += "\n<bucketName>kd2-0123456789abcdef0123456789abcdef-us/disk" + n + "</bucketName>";
        text += "\n<displayName>Disk &amp; data " + n + "</displayName>";
        text += "\n<cacheDirectory>/var/cache/kelvordisk/" + n + "</cacheDirectory>";
        text += "\n<maxCacheSize>1073741824</maxCacheSize>";
        text += "\n<encrypted>1</encrypted>";
        text += "\n<backupJob name=\"job" + n + "\">";
        text += "\n<folder>/home/user" + n + "/documents</folder>";
        text += "\n<exclude>*.tmp</exclude>\n<exclude>*.bak</exclude>";
        text += "\n</backupJob>";
        text += "\n</bucketConfig>";
    }
    return text + "\n</configuration>";
}

std::string ObjectListing(int entries) {
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult "
        "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>bucket</Name><Prefix></Prefix>"
        "<Marker></Marker><MaxKeys>50000</MaxKeys><IsTruncated>false</IsTruncated>";
    for (int i = 0; i < entries; ++i) {
        std::string n = std::to_string(i);
        text += "<Contents><Key>photos/2023/holiday/IMG_" + n +
                ".jpg</Key><LastModified>2009-10-12T17:50:30.000Z</LastModified>"
                "<ETag>&quot;fba9dede5f27731c9771645a39863328&quot;</ETag><Size>434234</Size>"
                "<Owner><ID>75aa57f09aa0c8caeab4f8c24e99d10f8e7faeebf76c078efc7c6caea54ba06a</ID>"
                "<DisplayName>owner</DisplayName></Owner><StorageClass>STANDARD</StorageClass>"
                "</Contents>";
    }
    return text + "</ListBucketResult>";
}

const std::string& Settings() {
    static const std::string text = SettingsLikeDocument();
    return text;
}

const std::string& Listing() {
    static const std::string text = ObjectListing(50000);
    return text;
}

// Empty handlers still make expat report each tag and piece of text, so the floor includes the
// cost of the callbacks.
void XMLCALL NoStart(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL NoEnd(void*, const XML_Char*) {}
void XMLCALL NoData(void*, const XML_Char*, int) {}

void BareExpat(benchmark::State& state, const std::string& text, bool namespaces) {
    for (auto _ : state) {
        // With a null character as the separator, expat joins namespace URI and local name with
        // nothing between them. Creating and freeing the parser is timed, as the document's
        // construction and destruction are in Model.
        XML_Parser p = namespaces ? XML_ParserCreateNS(nullptr, '\0') : XML_ParserCreate(nullptr);
        XML_SetElementHandler(p, NoStart, NoEnd);
        XML_SetCharacterDataHandler(p, NoData);
        bool ok = XML_Parse(p, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
        // Freed before the result is looked at, so a failed parse leaks nothing.
        XML_ParserFree(p);
        if (!ok) state.SkipWithError("expat failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void Model(benchmark::State& state, const std::string& text, bool namespaces) {
    for (auto _ : state) {
        // Declared inside the loop: each round pays for a new document and for tearing down its
        // tree.
        KXMLDoc doc;
        if (!doc.ParseDocument(text.c_str(), text.size(), namespaces)) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(doc.GetRootElement());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// One document parsing again and again: its arena keeps its blocks.
void ModelReused(benchmark::State& state, const std::string& text, bool namespaces) {
    KXMLDoc doc;
    for (auto _ : state) {
        if (!doc.ParseDocument(text.c_str(), text.size(), namespaces)) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(doc.GetRootElement());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ExpatFloor_Settings(benchmark::State& s) { BareExpat(s, Settings(), false); }
void BM_KXMLDoc_Settings(benchmark::State& s) { Model(s, Settings(), false); }
void BM_KXMLDocReused_Settings(benchmark::State& s) { ModelReused(s, Settings(), false); }
// The listing declares a default namespace on its root, so its benchmarks parse with namespaces
// on; the settings text has none.
void BM_ExpatFloor_Listing(benchmark::State& s) { BareExpat(s, Listing(), true); }
void BM_KXMLDoc_Listing(benchmark::State& s) { Model(s, Listing(), true); }

void BM_KXMLDocReused_Listing(benchmark::State& s) { ModelReused(s, Listing(), true); }

void EncodeTree(benchmark::State& state, const std::string& text, bool namespaces) {
    KXMLDoc doc;
    doc.ParseDocument(text.c_str(), namespaces);
    size_t bytes = 0;
    for (auto _ : state) {
        CStr encoded = doc.Encode();
        // The rate counts the bytes written by Encode, which need not match the length of the text
        // parsed.
        bytes += encoded.GetLength();
        benchmark::DoNotOptimize(encoded.GetString());
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_Encode_Settings(benchmark::State& s) { EncodeTree(s, Settings(), false); }
void BM_Encode_Listing(benchmark::State& s) { EncodeTree(s, Listing(), true); }

// 1 M look-ups of paths of two to four steps.
void BM_GetElementByPath_1M(benchmark::State& state) {
    KXMLDoc doc;
    doc.ParseDocument(
        "<Success><LoginTicket>t</LoginTicket><Account><Name>n</Name><Buckets><Bucket>"
        "<BucketName>b</BucketName></Bucket></Buckets></Account><Error><Code>c</Code></Error>"
        "</Success>",
        false);
    // Each path starts at the root element. The second differs in letter case from the document,
    // and the last names an element it does not hold, so a quarter of the look-ups search for
    // something missing.
    const char* paths[] = {"Success\\LoginTicket", "success\\account\\buckets\\bucket", "Success\\Error\\Code",
                           "Success\\Missing"};
    for (auto _ : state) {
        // i & 3 walks the four paths in turn, 250,000 look-ups each; it works as a remainder only
        // while the number of paths is a power of two and matches the mask.
        for (int i = 0; i < 1000000; ++i) benchmark::DoNotOptimize(doc.GetElementByPath(paths[i & 3]));
    }
    state.SetItemsProcessed(state.iterations() * 1000000);
}

}  // namespace

// Registration order is report order: each floor comes right before the model runs it is read
// against.
BENCHMARK(BM_ExpatFloor_Settings)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KXMLDoc_Settings)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KXMLDocReused_Settings)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExpatFloor_Listing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KXMLDoc_Listing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KXMLDocReused_Listing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode_Settings)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode_Listing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetElementByPath_1M)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
