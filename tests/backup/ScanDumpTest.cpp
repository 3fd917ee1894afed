// The scan_dump tool: a job's folders walked with the job's rules, from a
// settings file, each entry with its include state.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/backup/support/SnapshotTestFiles.h"
#include "tests/support/KDTestProcess.h"
#include "tests/support/KDTestTempDir.h"

namespace {

// Runs the scan_dump program as a child process on a small tree and a settings file written for
// the purpose, then judges it by its output and exit code alone. The tree holds one entry for each
// outcome: a.txt stays in, b.log falls to the file rule, and skip falls to the directory rule
// together with the file inside it.
TEST(ScanDump, PrintsEveryEntryOfTheJobWithItsState) {
    KDTestTempDir temp;
    const std::string src = temp.File("src");
    ASSERT_EQ(mkdir(src.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((src + "/skip").c_str(), 0700), 0);
    ASSERT_TRUE(WriteFileBytes(src + "/skip/inner.txt", "x"));
    ASSERT_TRUE(WriteFileBytes(src + "/a.txt", "x"));
    ASSERT_TRUE(WriteFileBytes(src + "/b.log", "x"));
    const std::string settings =
        "<configuration><GlobalConfig><buckets><value><BucketConfig><backupJobs><value><BackupJobConfig>"
        "<jobName>Nightly</jobName><backupDirectories><value><BackupDirectoryConfig><directoryName>" +
        src +
        "</directoryName><basePath>Backups</basePath><excludeDirectories><value>skip</value></excludeDirectories>"
        "<excludeFiles><value>*.log</value></excludeFiles></BackupDirectoryConfig></value></backupDirectories>"
        "</BackupJobConfig></value></backupJobs></BucketConfig></value></buckets></GlobalConfig></configuration>";
    ASSERT_TRUE(WriteFileBytes(temp.File("settings.xml"), settings));

    const KDTestProcess::Result result = KDTestProcess::Run({KD_SCAN_DUMP, temp.File("settings.xml"), "Nightly"});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    // The base path is written as Backups but printed as /Backups/. The added line break makes a
    // match end where the printed line ends, so a longer path cannot pass for a.txt.
    for (const std::string& line :
         {"# " + src + " -> /Backups/", "3 D " + src + "/skip", "3 F " + src + "/b.log", "0 F " + src + "/a.txt"})
        EXPECT_NE(result.output.find(line + "\n"), std::string::npos) << line << "\n" << result.output;
    EXPECT_EQ(result.output.find("inner.txt"), std::string::npos) << "an excluded folder is not entered";

    // An unknown job name and a settings file that does not exist share exit code 1, while a call
    // without arguments gives 2.
    EXPECT_EQ(KDTestProcess::Run({KD_SCAN_DUMP, temp.File("settings.xml"), "Other"}).exitCode, 1);
    EXPECT_EQ(KDTestProcess::Run({KD_SCAN_DUMP, temp.File("missing.xml"), "Nightly"}).exitCode, 1);
    EXPECT_EQ(KDTestProcess::Run({KD_SCAN_DUMP}).exitCode, 2);
}

}  // namespace
