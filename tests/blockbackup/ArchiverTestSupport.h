#pragma once
// Shared parts of the archiver tests: the three kinds as type parameters,
// writing and reading whole archives, openers that fail or spoil files, and
// the system's own tools as peers.

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "blockbackup/ArchiveFileOpener.h"
#include "blockbackup/KBz2Archiver.h"
#include "blockbackup/KGzArchiver.h"
#include "blockbackup/KZipArchiver.h"
#include "foundation/KDException.h"

struct GzKind {
    using Archiver = KGzArchiver;
    static constexpr const char* Suffix = ".gz";
};
struct ZipKind {
    using Archiver = KZipArchiver;
    static constexpr const char* Suffix = ".zip";
};
struct Bz2Kind {
    using Archiver = KBz2Archiver;
    static constexpr const char* Suffix = ".bz2";
};

// Writes data as consecutive parts of the given sizes (their sum is the data's
// size), each part in up to three Write calls, and closes the archive.
void WriteArchive(KArchiverBase& archiver, const std::string& path, const std::string& data,
                  const std::vector<size_t>& partSizes);

// Parts of partSize bytes (the last one shorter).
std::vector<size_t> EvenParts(size_t total, size_t partSize);

// Reads the whole archive through a buffer of bufferSize bytes and closes it.
// Read must never return more than asked nor 0 before the end.
std::string ReadArchive(KArchiverBase& archiver, const std::string& path, size_t bufferSize);

// Compressible data: text-like records with numbers, some zero stretches.
std::string DatabaseLikeData(uint64_t seed, size_t size);

// The exception a callable throws, if any.
std::optional<KDException> Thrown(const std::function<void()>& f);

// Result of a peer tool run without a shell: exit code and stdout with stderr.
struct ToolResult {
    int exitCode;
    std::string output;
};
ToolResult RunTool(const std::vector<std::string>& argv);

// An opener that passes calls to the system opener unless a test says otherwise.
class ScriptedOpener : public ArchiveFileOpener {
public:
    int Open(const char* path, ArchiveMode::Type mode) override;

    // Runs before every open for reading (a test spoils the file here).
    std::function<void(const std::string& path)> beforeRead;
    // When set, opens for writing fail with this errno.
    int failWrites = 0;
    // When set, opens for reading fail with this errno.
    int failReads = 0;
    // Opens for writing give /dev/full: every write fails with ENOSPC.
    bool fullDisk = false;
    int readOpens = 0;   // opens for reading so far
    int writeOpens = 0;  // opens for writing so far
};
