#pragma once

// When a backup job runs; any other value leaves the job unscheduled.
enum BackupInterval : int {
    biEvery5Minutes = 1,
    biEvery15Minutes = 2,
    biHourly = 3,
    biEvery6Hours = 4,
    biDaily = 5,
    biWeekly = 6,  // on "dayOfWeek"
};

// Which files of a backup folder are included.
enum IncludeTypeSetting : int {
    itOnlyListedTypes = 0,
    itAllButListedTypes = 1,
    itAllFiles = 2,
    itOnlyFileList = 3,  // only the entries of "fileList"
    itNone = 4,
};

// Direction of a sync folder.
enum DirectionSetting : int {
    dsBothWays = 0,
    dsLocalToOnline = 1,  // the online disk follows the local folder
    dsOnlineToLocal = 2,  // the local folder follows the online disk
};

// Kind of backup job.
enum BackupJobType : int {
    bjtFileByFile = 0,
    bjtBlock = 1,
};
