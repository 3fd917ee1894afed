/*
 * Reads backups back along two paths and reports differences instead of stopping at the first one.
 * One path rebuilds each version from database rows and chunks, so a fault can name the chunk and
 * offset; the other runs a real restore per run and compares the files on disk. Both walk the
 * vault's backup list and share nothing but the report type. A name absent from a run is not a
 * fault in either, so a caller has to check the version count as well as the fault list.
 */
#include "tests/blockbackup/KeptBackups.h"

#include <dirent.h>
#include <sys/stat.h>

#include <memory>

#include "backup/RestoreFileList.h"
#include "blockbackup/ActiveFile.h"
#include "blockbackup/BackupDB.h"
#include "blockbackup/BackupOperation.h"
#include "blockbackup/BlockBackupManager.h"
#include "tests/blockbackup/BackupDBTestSupport.h"
#include "tests/blockbackup/BlockBackupTestSupport.h"

namespace {

// Turns each pair of hex digits into one byte, "1f" giving 31, then splits the 16 bytes as the
// block rows store them. Needs at least 32 hex digits.
BlockHashHalves HalvesOf(const std::string& plain) {
    const std::string hex = Md5Hex(plain);
    unsigned char md5[16] = {};
    for (size_t i = 0; i < 16; ++i) md5[i] = static_cast<unsigned char>(std::stoi(hex.substr(i * 2, 2), nullptr, 16));
    return SplitBlockHash(md5);
}

}  // namespace

KeptBackupsReport ReadKeptBackups(BlockBackupManager& vault, const std::string& folder,
                                  const std::map<std::string, std::string>& contents) {
    KeptBackupsReport report;
    BackupDB& db = vault.Database();
    vault.Chunks().CleanAllDownloadedChunks();
    const auto runs = db.GetBackupList();
    for (const BackupInfo* run : runs->Walk()) {
        for (const auto& [name, content] : contents) {
            ActiveFile file;
            if (!db.GetFileInfoForPathAndFile(run->backupID, folder.c_str(), name.c_str(), file)) continue;
            ++report.versions;
            const std::string where = name + " in run " + std::to_string(run->backupID);
            FileReassemblyList blocks;
            db.GetReassemblyInfoForFileID(file.fileId, blocks);
            // The explicit length keeps zero bytes in the inline data. Blocks are appended behind
            // it in list order.
            std::string stream(file.inlineData.GetString(), file.inlineData.GetLength());
            for (const FileReassemblyInfo* block : blocks.Walk()) {
                const std::string at =
                    "chunk " + std::to_string(block->chunkID) + " offset " + std::to_string(block->chunkOffset);
                std::string plain;
                try {
                    vault.Chunks().EnsureDownloadedChunk(block->chunkID);
                    const CStr data = vault.Chunks().ReadBlockData(block->chunkID, block->chunkOffset, block->size);
                    plain.assign(data.GetString(), data.GetLength());
                } catch (const KDException& e) {
                    report.faults.push_back(where + ": " + at + ": " + e.message.GetString());
                    // The lost block leaves a gap in the stream, so the file comparison below
                    // normally adds a second fault for the same version.
                    continue;
                }
                const BlockHashHalves halves = HalvesOf(plain);
                const std::string stored = DatabaseRows(
                    db, "SELECT hash1, hash2 FROM blocks WHERE chunkid = " + std::to_string(block->chunkID) +
                            " AND chunkoffset = " + std::to_string(block->chunkOffset) + ";");
                // Expects exactly one row: no row, or two for the same chunk and offset, differs
                // from this text too.
                if (stored != std::to_string(halves.hash1) + "|" + std::to_string(halves.hash2) + "\n")
                    report.faults.push_back(where + ": " + at + ": MD5 differs from the block row");
                stream += plain;
            }
            // The size is tested first because substr throws when it starts past the end. With a
            // dataOffset of 10, a stream of 8 bytes is a fault, while one of 10 bytes yields an
            // empty string and matches an empty file.
            if (stream.size() < static_cast<size_t>(file.dataOffset) ||
                stream.substr(static_cast<size_t>(file.dataOffset)) != content)
                report.faults.push_back(where + ": content differs");
        }
    }
    vault.Chunks().CleanAllDownloadedChunks();
    return report;
}

KeptBackupsReport RestoreKeptBackups(BlockBackupManager& vault, const std::string& folder,
                                     const std::map<std::string, std::string>& written, const std::string& target) {
    KeptBackupsReport report;
    // Creates one level only, so the parent must exist; a target already there is accepted.
    mkdir(target.c_str(), 0700);
    const auto runs = vault.Database().GetBackupList();
    for (const BackupInfo* run : runs->Walk()) {
        const std::string runTarget = target + "/" + std::to_string(run->backupID);
        auto list = std::make_unique<RestoreFileList>();
        list->AddRestoreFile(folder.c_str(), runTarget.c_str(), true, false, run->backupID, true, 0, nullptr, false);
        // The operation takes over the list, hence a new one for each run.
        BackupOperationRestore op(std::move(list), KDClock::System());
        vault.ExecuteRestore(op);
        const std::string where = "run " + std::to_string(run->backupID);
        // Files that did arrive are still compared after restore errors.
        if (op.errorCount != 0)
            report.faults.push_back(where + ": " + std::to_string(op.errorCount) + " restore errors");
        std::unique_ptr<DIR, int (*)(DIR*)> entries(opendir(runTarget.c_str()), closedir);
        if (!entries) continue;  // nothing of the folder in this run
        while (const dirent* entry = readdir(entries.get())) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            // Counted before the lookup, so a name that was never written counts as well.
            ++report.versions;
            const auto found = written.find(name);
            if (found == written.end())
                report.faults.push_back(where + ": " + name + " was never backed up");
            else if (ReadFile(runTarget + "/" + name) != found->second)
                report.faults.push_back(where + ": " + name + " differs");
        }
    }
    return report;
}
