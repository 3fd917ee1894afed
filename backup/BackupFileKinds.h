#pragma once
// The kind of a backed-up local entry and the restore options: bit sets shared
// by the file snapshot, the restore list and the block engine. Values are
// stored in backup databases and restore lists; never renumber.

// What an entry is, from lstat: a symbolic link never also counts as a
// directory. Only bftFile (no bit) carries data.
enum BackupFileType : unsigned {
    bftFile = 0,
    bftDirectory = 1,
    bftSymbolicLink = 2,
    bftSpecialFile = 4,  // device, FIFO or socket
};

// What a restore (and the backup of bulk metadata) leaves out.
enum BackupFileOptions : unsigned {
    bfoNone = 0,
    bfoNoOwnership = 1,     // owner, group, permissions, ACL and extended attributes
    bfoNoBulkMetadata = 2,  // ACL and extended attributes
    bfoNoOverwrite = 4,     // an entry whose destination exists is skipped
};
