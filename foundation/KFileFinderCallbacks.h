#pragma once
// KFileFinderCallbacks: what a KFileFinder::Traverse walk reports to.
//
// `path` is the directory being listed, exactly as passed to Traverse for the
// top level (with or without a trailing "/"), and the joined child path below.
// `file` is the finder's current record, valid only during the call. Setting
// `stop` ends the whole walk: no further callback runs and Traverse returns
// false at every level. Callbacks run on the walking thread; an exception they
// throw passes through Traverse after the walk's directories are closed.

class KFoundFile;

class KFileFinderCallbacks {
public:
    virtual ~KFileFinderCallbacks() = default;
    // A file: anything listed that is not a directory (links, special files).
    virtual void OnFile(const char* path, KFoundFile* file, bool& stop) = 0;
    // A subdirectory of path (never "." or "..", never a link).
    virtual void OnDirectory(const char* path, KFoundFile* file, bool& stop) = 0;
    // Whether to walk into that subdirectory.
    virtual bool CheckRecursion(const char* path, KFoundFile* file, bool& stop) = 0;
    // The entry `name` of path, or what is left of path itself (name ""),
    // could not be read for a reason other than its absence (errno in
    // `error`): the walk goes on without it, having seen nothing of what it
    // holds. Nothing by default.
    virtual void OnUnreadable(const char* path, const char* name, int error, bool& stop) {
        (void)path, (void)name, (void)error, (void)stop;
    }
};
