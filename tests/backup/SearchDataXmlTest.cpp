// The XML form of a run's collected files: the exact text, round trips of
// awkward names, and texts that must be refused whole.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "backup/BackupThreadSearchData.h"
#include "foundation/KXMLDoc.h"
#include "tests/support/shared/CaughtException.h"
#include "tests/support/shared/KDFakeClock.h"

namespace {

std::string Saved(BackupThreadSearchData& data) {
    CStr text;
    data.SaveToXML(text);
    return text.GetString();
}

// Loads text into data; the exception's code and message, code 0 when none.
CaughtKDException Load(BackupThreadSearchData& data, const std::string& text) {
    KXMLDoc document;
    if (document.ParseDocument(text.c_str(), false) != 1) return {-1, "not XML", "", 0};
    return ThrownBy([&] { data.LoadFromXML(document.GetRootElement()); });
}

std::string Document(const std::string& files, const std::string& strings) {
    return "<backupThreadSearchData totalBackupSize=\"7\" progress=\"3\" startTime=\"99\"><fileList>" + files +
           "</fileList><strings>" + strings + "</strings></backupThreadSearchData>";
}

std::string FileElement(const std::string& local, const std::string& remote, const std::string& status = "1") {
    return "<file localPath=\"" + local + "\" remotePath=\"" + remote +
           "\" filename=\"n\" fileSize=\"1\" previousSize=\"0\" modifiedTime=\"5\" fileStatus=\"" + status + "\" />";
}

TEST(SearchDataXml, TwoFilesOfOneDirectoryNameTheRemotePathFirst) {
    BackupThreadSearchData data(nullptr);
    ASSERT_NE(data.AddFile("/home/u", "/Backups/home/u", "a.txt", 10, 0, 100, fsFound, sdUpload, false, false),
              nullptr);
    ASSERT_NE(data.AddFile("/home/u", "/Backups/home/u", "b&c.txt", 20, 5, 200, fsNew, sdDownload, true, true),
              nullptr);
    EXPECT_EQ(data.GetAt(0)->remotePath, data.GetAt(1)->remotePath) << "consecutive records share their texts";
    data.totalBackupSize = 30;
    data.startTime = 1700000000;
    EXPECT_EQ(Saved(data),
              "<backupThreadSearchData totalBackupSize=\"30\" progress=\"0\" startTime=\"1700000000\"><fileList>"
              "<file localPath=\"1\" remotePath=\"0\" filename=\"a.txt\" fileSize=\"10\" previousSize=\"0\" "
              "modifiedTime=\"100\" fileStatus=\"1\" />"
              "<file localPath=\"1\" remotePath=\"0\" filename=\"b&amp;c.txt\" fileSize=\"20\" previousSize=\"5\" "
              "modifiedTime=\"200\" fileStatus=\"2\" />"
              "</fileList><strings><s>/Backups/home/u</s><s>/home/u</s></strings></backupThreadSearchData>");
}

TEST(SearchDataXml, TenThousandRecordsWithAwkwardNamesComeBackUnchanged) {
    BackupThreadSearchData data(nullptr);
    for (int i = 0; i < 10000; ++i) {
        const std::string directory = "/src/d" + std::to_string(i / 100) + "/<&\"'>";
        const std::string name = "f" + std::to_string(i) + " & <x> \"q\" 'a'";
        ASSERT_NE(data.AddFile(directory.c_str(), ("/dst" + directory).c_str(), name.c_str(), i, i / 2, 1600000000 + i,
                               static_cast<FileStatus>(i % 5), sdUpload, false, false),
                  nullptr);
    }
    data.totalBackupSize = 5000000000;
    data.progress = 123;
    const std::string text = Saved(data);

    BackupThreadSearchData loaded(nullptr);
    ASSERT_EQ(Load(loaded, text).code, 0);
    ASSERT_EQ(loaded.Count(), data.Count());
    for (int i = 0; i < data.Count(); ++i) {
        const BackupFile* a = data.GetAt(i);
        const BackupFile* b = loaded.GetAt(i);
        ASSERT_STREQ(a->localDirectory, b->localDirectory) << i;
        ASSERT_STREQ(a->remotePath, b->remotePath) << i;
        ASSERT_STREQ(a->name, b->name) << i;
        ASSERT_EQ(a->size, b->size) << i;
        ASSERT_EQ(a->previousSize, b->previousSize) << i;
        ASSERT_EQ(a->modifiedTime, b->modifiedTime) << i;
        ASSERT_EQ(a->status, b->status) << i;
    }
    EXPECT_EQ(loaded.totalBackupSize, 5000000000);
    EXPECT_EQ(loaded.progress, 123);
    EXPECT_EQ(loaded.startTime, data.startTime);
    EXPECT_EQ(Saved(loaded), text);
}

TEST(SearchDataXml, IndicesOutsideTheStringTableAreRefused) {
    struct Case {
        const char* local;
        const char* remote;
        const char* message;
    };
    const Case cases[] = {
        {"-1", "0", "Invalid string array index: -1 0 vs 2"},
        {"0", "2", "Invalid string array index: 0 2 vs 2"},
        {"2", "-1", "Invalid string array index: 2 -1 vs 2"},
    };
    for (const Case& c : cases) {
        BackupThreadSearchData data(nullptr);
        const CaughtKDException thrown =
            Load(data, Document(FileElement("0", "1") + FileElement(c.local, c.remote), "<s>a</s><s>b</s>"));
        EXPECT_EQ(thrown.code, xXMLParseFailed) << c.message;
        EXPECT_EQ(thrown.message, c.message);
        EXPECT_EQ(data.Count(), 0) << "nothing of a refused text is kept";
        EXPECT_EQ(data.totalBackupSize, 0);
    }
}

TEST(SearchDataXml, MalformedTextsAreRefusedWhole) {
    const std::string good = FileElement("0", "0");
    const std::string cases[] = {
        "<backupThreadSearchData><fileList>" + good + "</fileList></backupThreadSearchData>",
        "<backupThreadSearchData><strings><s>a</s></strings></backupThreadSearchData>",
        Document(good + FileElement("0", "0", "5"), "<s>a</s>"),
        Document(good + FileElement("0", "0", "-1"), "<s>a</s>"),
        Document(good + FileElement("0", "0", "x"), "<s>a</s>"),
        Document(good + FileElement("0x1", "0"), "<s>a</s>"),
        Document(good, ""),
    };
    for (const std::string& text : cases) {
        BackupThreadSearchData data(nullptr);
        ASSERT_NE(data.AddFile("/l", "/r", "kept", 1, 0, 0, fsFound, sdUpload, false, false), nullptr);
        EXPECT_EQ(Load(data, text).code, xXMLParseFailed) << text;
        EXPECT_EQ(data.Count(), 1) << text;
        EXPECT_EQ(std::string(data.GetAt(0)->name), "kept");
    }
    BackupThreadSearchData data(nullptr);
    EXPECT_EQ(ThrownBy([&] { data.LoadFromXML(nullptr); }).code, xXMLParseFailed);
}

TEST(SearchDataXml, LargeAndEmptyTablesLoad) {
    std::string strings;
    for (int i = 0; i < 100000; ++i) strings += "<s>/p" + std::to_string(i) + "</s>";
    BackupThreadSearchData data(nullptr);
    ASSERT_EQ(Load(data, Document(FileElement("99999", "0"), strings)).code, 0);
    ASSERT_EQ(data.Count(), 1);
    EXPECT_STREQ(data.GetAt(0)->localDirectory, "/p99999");
    EXPECT_EQ(data.totalBackupSize, 7);

    BackupThreadSearchData empty(nullptr);
    EXPECT_EQ(Load(empty, Document("", "")).code, 0);
    EXPECT_EQ(empty.Count(), 0);
    EXPECT_EQ(empty.progress, 3);
}

TEST(SearchDataXml, ElapsedTimeCountsFromTheStartOrTheLastReset) {
    auto clock = std::make_shared<KDFakeClock>();
    clock->SetWallTime(1700000000);
    BackupThreadSearchData data(nullptr, clock);
    EXPECT_EQ(data.startTime, 1700000000);
    clock->SetWallTime(1700000090);
    EXPECT_EQ(data.GetElapsedTime(), 90);
    data.ResetStartTime();
    EXPECT_EQ(data.startTime, 1700000090);
    EXPECT_EQ(data.GetElapsedTime(), 0);
}

}  // namespace
