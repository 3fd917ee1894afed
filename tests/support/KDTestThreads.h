#pragma once
// The threads of this process that carry a name (the kernel keeps its first
// 15 bytes), for tests that check a thread was joined.
#include <dirent.h>

#include <fstream>
#include <string>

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
