#pragma once
// DirectoryFlushWatch: the directories whose flush is on the network now, and
// whether the cache marked one of them dirty again since its flush read it.
// The flush marks a directory clean only when it was not: a change made while
// its write was in flight stays dirty for the next pass.
//
// Thread safety: every call may come from any thread. Its lock is the last
// one taken (after the database lock); nothing is called while it is held.
// One watch per path at a time: the flush holds the directory's publish lock
// (DirectoryCache) while it watches.

#include <functional>
#include <map>
#include <mutex>
#include <string>

class DirectoryFlushWatch {
public:
    // Watches path from construction to destruction.
    class Watching {
    public:
        Watching(DirectoryFlushWatch& watch, const char* path);
        ~Watching();
        Watching(const Watching&) = delete;
        Watching& operator=(const Watching&) = delete;

        // True once path was marked dirty since the watch began.
        bool Changed() const;

    private:
        DirectoryFlushWatch& watch_;  // where the mark is kept
        const std::string path_;      // the directory watched
    };

    // Notes that path was marked dirty (nothing when it is not watched).
    void NoteChange(const char* path);

private:
    mutable std::mutex mutex_;                          // guards changed_
    std::map<std::string, bool, std::less<>> changed_;  // watched paths: marked dirty since the watch began
};
