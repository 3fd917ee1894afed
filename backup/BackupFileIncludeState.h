#pragma once
// Whether one scanned local entry belongs to its job, and if not, why. The
// numbers travel to the management front end.
enum BackupFileIncludeState : int {
    bfiIncluded = 0,          // the entry belongs to the job
    bfiNotSelected = 1,       // the folder's include type backs up nothing
    bfiNotInFileList = 2,     // include type "only the file list" and the name is not listed
    bfiManualExcluded = 3,    // matched by "excludeFiles" or "excludeDirectories"
    bfiWildcardExcluded = 4,  // matched by a wildcard list, or a folder inside the disk's own mount point
    bfiTypeExcluded = 5,      // excluded by its file type
    bfiParentExcluded = 6,    // lies under an excluded folder (the job oracle's answer; the scan never gives it)
};
