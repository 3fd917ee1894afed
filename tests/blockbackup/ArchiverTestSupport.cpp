/*
 * Helpers that push known bytes through an archiver and read them back, checking the byte counters
 * on the way. EvenParts gives sizes that WriteArchive can use as parts, DatabaseLikeData makes
 * repeatable input from a seed, and ReadArchive returns the content for comparison. Both archive
 * helpers open and close the archiver themselves. ScriptedOpener sits at the file-opening step,
 * where it can fail an open or redirect it before the system opener is reached.
 */
#include "tests/blockbackup/ArchiverTestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "tests/blockbackup/BlockBackupTestSupport.h"
#include "tests/support/KDTestProcess.h"

void WriteArchive(KArchiverBase& archiver, const std::string& path, const std::string& data,
                  const std::vector<size_t>& partSizes) {
    archiver.OpenArchive(path.c_str(), ArchiveMode::Write);
    size_t at = 0;
    for (size_t part : partSizes) {
        archiver.OpenPart();
        // Several writes per part: the part is what lies between two part calls.
        const size_t first = part / 3, second = part / 2;
        // A part of 10 bytes goes out as 3, 5 and 2. A part of 1 byte goes out as 0, 0 and 1, so
        // Write also meets zero lengths.
        archiver.Write(data.data() + at, first);
        archiver.Write(data.data() + at + first, second);
        archiver.Write(data.data() + at + first + second, part - first - second);
        at += part;
        archiver.ClosePart();
    }
    EXPECT_EQ(at, data.size()) << "the parts do not cover the data";
    EXPECT_EQ(archiver.GetTotalBytesWritten(), static_cast<int64_t>(at));
    archiver.CloseArchive();
}

std::vector<size_t> EvenParts(size_t total, size_t partSize) {
    std::vector<size_t> parts;
    // A total of 10 with partSize 4 gives 4, 4, 2, and a total of 0 gives no parts. partSize must
    // be above zero, or the loop would not advance.
    for (size_t at = 0; at < total; at += partSize) parts.push_back(std::min(partSize, total - at));
    return parts;
}

std::string ReadArchive(KArchiverBase& archiver, const std::string& path, size_t bufferSize) {
    archiver.OpenArchive(path.c_str(), ArchiveMode::Read);
    std::string out;
    // Read is told of bufferSize bytes only; the byte just behind them is the guard checked after
    // each call.
    std::vector<char> buffer(bufferSize + 16, '\x5a');
    while (true) {
        const long got = archiver.Read(buffer.data(), bufferSize);
        EXPECT_GE(got, 0);
        EXPECT_LE(got, static_cast<long>(bufferSize));
        EXPECT_EQ(buffer[bufferSize], '\x5a') << "Read wrote past the buffer";
        // A negative result must stop here too, since the cast below would turn it into a huge
        // length.
        if (got <= 0) break;
        out.append(buffer.data(), static_cast<size_t>(got));
    }
    EXPECT_EQ(archiver.Read(buffer.data(), bufferSize), 0) << "the end is not sticky";
    EXPECT_EQ(archiver.GetTotalBytesRead(), static_cast<int64_t>(out.size()));
    archiver.CloseArchive();
    return out;
}

std::string DatabaseLikeData(uint64_t seed, size_t size) {
    SeededRandom random(seed);
    std::string out;
    out.reserve(size + 256);
    while (out.size() < size) {
        if (random.Below(20) == 0) {
            out.append(static_cast<size_t>(random.Below(4096)), '\0');  // free pages
            continue;
        }
        out += "/home/user/documents/folder" + std::to_string(random.Below(500)) + "/file" +
               std::to_string(random.Below(100000)) + ".txt";
        out.push_back('\0');
        for (int i = 0; i < 16; ++i) out.push_back("0123456789abcdef"[random.Below(16)]);  // part of an MD5
        const uint64_t number = random.Next();
        out.append(reinterpret_cast<const char*>(&number), 1 + random.Below(8));
    }
    // The last record or zero stretch may run past size, so the excess is cut off.
    out.resize(size);
    return out;
}

// Other exception types are not caught and reach the caller.
std::optional<KDException> Thrown(const std::function<void()>& f) {
    try {
        f();
    } catch (const KDException& e) {
        return e;
    }
    return std::nullopt;
}

ToolResult RunTool(const std::vector<std::string>& argv) {
    const KDTestProcess::Result result = KDTestProcess::Run(argv, {}, std::chrono::minutes(2));
    return {result.exitCode, result.output};
}

// Attempts are counted before any failure is applied, so failed opens count as well. beforeRead
// also runs ahead of failReads, and failWrites takes precedence over fullDisk.
int ScriptedOpener::Open(const char* path, ArchiveMode::Type mode) {
    if (mode == ArchiveMode::Read) {
        ++readOpens;
        if (beforeRead) beforeRead(path);
        if (failReads != 0) {
            errno = failReads;
            return -1;
        }
    } else {
        ++writeOpens;
        if (failWrites != 0) {
            errno = failWrites;
            return -1;
        }
        if (fullDisk) return ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    }
    return ArchiveFileOpener::Open(path, mode);
}
