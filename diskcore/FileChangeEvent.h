#pragma once
// The notice an online disk posts to its observers after a change; each
// observer gets its own copy.

#include "foundation/CStr.h"

enum FileSystemEntity : int { fseFolder = 1, fseFile = 2 };
enum FileSystemOperation : int { fsoModified = 1, fsoDeleted = 2, fsoMoved = 3, fsoCreated = 4 };
// Made through this disk, or elsewhere and reported by the disk's change notices.
enum FileChangeSource : int { fcsThisDisk = 1, fcsRemote = 2 };

struct FileChangeEvent {
    FileChangeEvent(const char* path, FileSystemEntity entity, FileSystemOperation operation, FileChangeSource source)
        : path(path), entity(entity), operation(operation), source(source) {}

    CStr path;                      // the changed path; for a copy or move the destination
    FileSystemEntity entity;        // folder or file
    FileSystemOperation operation;  // what happened
    FileChangeSource source;        // where the change was made
    CStr sourcePath;                // source of a copy or move; empty otherwise
};
