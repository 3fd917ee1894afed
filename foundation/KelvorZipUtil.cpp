#include "foundation/KelvorZipUtil.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <cstdio>
#include <memory>

#include "foundation/KDException.h"

namespace {

constexpr size_t ReadSize = 1024;
constexpr int Level = 9;
constexpr uint64_t Zip32Limit = 0xFFFFFFFFull;

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};

// Owns an archive being written. Unless committed, the destructor closes the
// entry and the archive without comment and deletes the file, so a failure
// leaves no partial archive behind.
class ArchiveWriter {
public:
    ArchiveWriter(const char* path, const char* displayName) : m_path(path) {
        m_zip = zipOpen64(path, APPEND_STATUS_CREATE);
        if (!m_zip) KD_THROW(xFileOpenFailed, "Error creating compressed %s: %s", displayName, path);
    }
    ~ArchiveWriter() {
        if (!m_zip) return;
        if (m_entryOpen) zipCloseFileInZip(m_zip);
        zipClose(m_zip, nullptr);
        unlink(m_path);
    }
    ArchiveWriter(const ArchiveWriter&) = delete;
    ArchiveWriter& operator=(const ArchiveWriter&) = delete;

    void OpenEntry(const char* name, bool large, const char* displayName) {
        zip_fileinfo info{};  // no date, no attributes
        Check(zipOpenNewFileInZip64(m_zip, name, &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, Level,
                                    large ? 1 : 0),
              displayName);
        m_entryOpen = true;
    }
    void Write(const void* data, unsigned length, const char* displayName) {
        Check(zipWriteInFileInZip(m_zip, data, length), displayName);
    }
    // Closes the entry and the archive with its comment; returns the archive's close result.
    int Commit(const char* displayName) {
        m_entryOpen = false;
        Check(zipCloseFileInZip(m_zip), displayName);
        const int result = zipClose(m_zip, "No Comment");
        m_zip = nullptr;
        if (result != ZIP_OK) unlink(m_path);
        return result;
    }

private:
    static void Check(int code, const char* displayName) {
        if (code != ZIP_OK) KD_THROW(xFileWriteFailed, "Error compressing %s: %d", displayName, code);
    }

    const char* m_path;        // the archive's path, deleted on failure
    zipFile m_zip = nullptr;   // open archive, null once closed
    bool m_entryOpen = false;  // the one entry is open
};

bool IsLarge(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0 && static_cast<uint64_t>(st.st_size) >= Zip32Limit;
}

}  // namespace

int ZipSingleFile(const char* sourcePath, const char* entryName, const char* zipPath, const char* displayName) {
    if (!sourcePath || !entryName || !zipPath) KD_THROW_MSG(xAssertFailed, "0 != path");
    const char* name = displayName ? displayName : sourcePath;
    ArchiveWriter archive(zipPath, name);
    archive.OpenEntry(entryName, IsLarge(sourcePath), name);
    std::unique_ptr<FILE, FileCloser> source(fopen(sourcePath, "rb"));
    if (!source) KD_THROW(xFileOpenFailed, "Error opening %s", name);
    char buffer[ReadSize];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, source.get())) > 0)
        archive.Write(buffer, static_cast<unsigned>(n), name);
    if (ferror(source.get())) KD_THROW(xFileReadFailed, "Error reading %s", name);
    source.reset();
    return archive.Commit(name);
}
