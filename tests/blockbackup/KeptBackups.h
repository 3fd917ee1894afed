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
