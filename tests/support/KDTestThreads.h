#pragma once
// The threads of this process that carry a name (the kernel keeps its first
// 15 bytes), and the counts of threads and open descriptors, for tests that
// check a thread was joined or nothing was left open.
#include <dirent.h>

#include <fstream>
#include <string>
#include <thread>

inline int ThreadsNamed(const std::string& name) {
    const std::string shown = name.substr(0, 15);
    int found = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return -1;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string line;
        std::getline(comm, line);
        if (line == shown) ++found;
    }
    closedir(tasks);
    return found;
}

// Entries of a folder of /proc/self ("task": threads, "fd": open
// descriptors, the listing's own not counted); -1 when it cannot be read.
inline int ProcSelfEntries(const std::string& folder) {
    DIR* dir = opendir(("/proc/self/" + folder).c_str());
    if (!dir) return -1;
    int count = 0;
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    closedir(dir);
    return folder == "fd" ? count - 1 : count;
}

// The count of this process's threads to compare an end against: a thread is
// started and joined first, since ThreadSanitizer starts a background thread
// of its own at the first thread a process makes.
inline int ThreadBaseline() {
    std::thread([] {}).join();
    return ProcSelfEntries("task");
}
