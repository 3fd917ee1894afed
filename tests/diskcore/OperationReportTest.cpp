/*
 * Checks the XML-RPC form of an OperationReport in both directions. Reports are written out and
 * read back for comparison, and hand-built documents cover member orders and errors that the
 * writer does not produce. The helpers deal in whole "value" elements, so the output of one can be
 * fed straight to the other.
 */
#include <gtest/gtest.h>

#include <string>

#include "diskcore/OperationReport.h"
#include "tests/support/shared/CaughtException.h"
#include "tests/support/xmlrpc/XmlRpcTestSupport.h"

namespace {

// SerializeTo writes only the content of a value, so the enclosing element is added here;
// DeserializeFrom is handed the value element itself.
std::string Wire(const OperationReport& report) {
    CStr out;
    report.SerializeTo(out);
    return std::string("<value>") + out.GetString() + "</value>";
}

// Reads `text` (a "value" element) into `into`; the exception, if any.
std::optional<KDException> ReadInto(OperationReport& into, const std::string& text) {
    // The parsed tree is gone when this returns, yet the tests go on to read the paths in the
    // report, so the report must hold its own copies of them.
    ParsedXml xml(text.c_str());
    // The ASSERT macros return without a value and cannot be used in a function that returns one.
    EXPECT_TRUE(xml.ok) << text;
    return CaughtException([&] { into.DeserializeFrom(xml.Root()); });
}

// The value is inserted as raw XML, without escaping, so that callers can nest arrays and structs
// in it.
std::string Member(const char* name, const std::string& value) {
    return std::string("<member><name>") + name + "</name><value>" + value + "</value></member>";
}

// Counters and the entries array are written even when zero or empty, while an empty queueStatus
// is left out altogether.
TEST(OperationReport, EmptyReportWireForm) {
    OperationReport report;
    const std::string wire = Wire(report);
    EXPECT_NE(wire.find("<name>extraOperations</name><value><int>0</int></value>"), std::string::npos) << wire;
    EXPECT_NE(wire.find("<name>extraSize</name>"), std::string::npos) << wire;
    EXPECT_NE(wire.find("<array><data></data></array>"), std::string::npos) << wire;
    EXPECT_EQ(wire.find("queueStatus"), std::string::npos) << wire;
    OperationReport back;
    ASSERT_FALSE(ReadInto(back, wire));
    EXPECT_EQ(back.Count(), 0);
    EXPECT_EQ(back.extraOperations, 0);
    EXPECT_EQ(back.extraSize, 0);
}

TEST(OperationReport, RoundTripKeepsOrderAndWideValues) {
    OperationReport report;
    report.extraOperations = 3;
    // The shift must be done in 64 bits; on a plain int it would overflow.
    report.extraSize = int64_t{1} << 40;
    report.queueStatus = "waits <for> & 'retries'";
    // maximum, elapsed, progress: the argument order is easy to get wrong.
    report.AddEntry(Write, 12, "/docs/a <b> & 'c'.txt", 5000000000LL, 7, 4294967296LL);
    // A null path is accepted and reads back as an empty string, as the last check of this test
    // shows.
    report.AddEntry(WriteCache, 0, nullptr, 1, 0, 0);
    // Enough entries to spill over several 4000-byte arena blocks.
    for (int i = 0; i < 300; ++i)
        report.AddEntry(Read, 100 + i, ("/many/" + std::string(40, 'x') + std::to_string(i)).c_str(), i, i, i);

    OperationReport back;
    ASSERT_FALSE(ReadInto(back, Wire(report)));
    EXPECT_EQ(back.extraOperations, 3);
    EXPECT_EQ(back.extraSize, int64_t{1} << 40);
    EXPECT_STREQ(back.queueStatus.GetString(), "waits <for> & 'retries'");
    ASSERT_EQ(back.Count(), report.Count());
    const OperationReportEntry* a = report.GetFirst();
    const OperationReportEntry* b = back.GetFirst();
    // The counts were found equal just above, so stopping at the end of either list skips no
    // entry.
    for (; a && b; a = a->next[0], b = b->next[0]) {
        EXPECT_EQ(a->opType, b->opType);
        EXPECT_EQ(a->operationID, b->operationID);
        EXPECT_STREQ(a->path, b->path);
        EXPECT_EQ(a->elapsedTime, b->elapsedTime);
        EXPECT_EQ(a->totalProgress, b->totalProgress);
        EXPECT_EQ(a->maxProgress, b->maxProgress);
    }
    const OperationReportEntry* first = back.GetFirst();
    EXPECT_EQ(first->opType, Write);
    EXPECT_EQ(first->maxProgress, 5000000000LL);
    EXPECT_EQ(first->elapsedTime, 7);
    // 4294967296 is 2 to the power 32, so a value cut to 32 bits would show up as 0.
    EXPECT_EQ(first->totalProgress, 4294967296LL);
    EXPECT_STREQ(first->next[0]->path, "");
}

// Members are matched by name, not position. Those with unknown names are passed over, and numbers
// that are absent become 0. A 64-bit number may arrive as a string with the "_i8:" prefix, so
// "_i8:9" reads as 9.
TEST(OperationReport, MembersInAnyOrderOthersSkippedMissingZero) {
    const std::string entry = "<value><struct>" + Member("path", "<string>/x</string>") +
                              Member("unknown", "<int>5</int>") + Member("maxProgress", "<string>_i8:9</string>") +
                              Member("opType", "<int>6</int>") + "</struct></value>";
    const std::string text = "<value><struct>" + Member("entries", "<array><data>" + entry + "</data></array>") +
                             Member("other", "<string>s</string>") + Member("extraOperations", "<int>2</int>") +
                             "</struct></value>";
    OperationReport report;
    ASSERT_FALSE(ReadInto(report, text));
    ASSERT_EQ(report.Count(), 1);
    const OperationReportEntry* e = report.GetFirst();
    EXPECT_EQ(e->opType, GetDirectoryListing);
    EXPECT_EQ(e->operationID, 0);
    EXPECT_STREQ(e->path, "/x");
    EXPECT_EQ(e->maxProgress, 9);
    EXPECT_EQ(e->totalProgress, 0);
    EXPECT_EQ(e->elapsedTime, 0);
    EXPECT_EQ(report.extraOperations, 2);
    EXPECT_EQ(report.extraSize, 0);
}

// Entries read before the fault stay in the report, and reading stops at the first bad item. With
// good, bad, good in the array, one entry is kept and not two, so a caller that catches the
// exception may hold a partly filled report.
TEST(OperationReport, BadDocuments) {
    const std::string good = "<value><struct>" + Member("opType", "<int>1</int>") + "</struct></value>";
    struct Case {
        const char* what;
        std::string text;
        KDExceptionCode code;
        int entriesKept;
    };
    // Only a value that is not a struct at all gives xNotSupported; damage further inside gives
    // xXMLParseFailed.
    const Case cases[] = {
        {"no struct", "<value><array><data></data></array></value>", xNotSupported, 0},
        {"member without value", "<value><struct><member><name>extraSize</name></member></struct></value>",
         xXMLParseFailed, 0},
        {"member without name", "<value><struct><member><value><int>1</int></value></member></struct></value>",
         xXMLParseFailed, 0},
        {"entries not an array", "<value><struct>" + Member("entries", "<int>1</int>") + "</struct></value>",
         xXMLParseFailed, 0},
        {"item without struct",
         "<value><struct>" +
             Member("entries", "<array><data>" + good + "<value><int>1</int></value>" + good + "</data></array>") +
             "</struct></value>",
         xXMLParseFailed, 1},
        {"entry member without value",
         "<value><struct>" +
             Member("entries", "<array><data>" + good +
                                   "<value><struct><member><name>path</name></member></struct></value>"
                                   "</data></array>") +
             "</struct></value>",
         xXMLParseFailed, 1},
    };
    for (const Case& c : cases) {
        // Names the case in every failure message, as the checks below are shared by all of them.
        SCOPED_TRACE(c.what);
        OperationReport report;
        const auto e = ReadInto(report, c.text);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->code, c.code);
        EXPECT_EQ(report.Count(), c.entriesKept);
    }
}

}  // namespace
