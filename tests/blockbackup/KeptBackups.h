#pragma once
// Every kept backup of a vault read back: each version of each complete run
// that holds one of the given names, block by block through the reassembly
// rows and the chunk manager (no chunk cached), every block's plain bytes
// against the MD5 halves of its row and every file against the content it
// was backed up with.

#include <map>
#include <string>
#include <vector>

class BlockBackupManager;

struct KeptBackupsReport {
    int versions = 0;                 // versions read back
    std::vector<std::string> faults;  // one line per block or file that did not come back
};

// contents: file name in folder -> the bytes it was backed up with.
KeptBackupsReport ReadKeptBackups(BlockBackupManager& vault, const std::string& folder,
                                  const std::map<std::string, std::string>& contents);

// Every kept backup through the block restore, as a user gets it back: the
// flat folder as of each complete run restored into target/<run id>, and
// every file that comes back against the bytes it was backed up with
// (written: every name ever backed up -> its bytes). A restore error and a
// file that differs or was never written are faults; versions counts the
// files compared.
KeptBackupsReport RestoreKeptBackups(BlockBackupManager& vault, const std::string& folder,
                                     const std::map<std::string, std::string>& written, const std::string& target);
