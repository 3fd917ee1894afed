/*
 * Diverts the whole process's stderr into a temporary file and returns the text written there. A
 * process-wide lock, held from constructor to destructor, allows one capture at a time, so a
 * thread must not nest them. An empty path_ means nothing is being captured, and Finish then
 * returns empty text.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "localaccess/FuseMount.h"

namespace kd::fuse {

namespace {

std::mutex& CaptureLock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

CapturedStderr::CapturedStderr() {
    CaptureLock().lock();
    char name[] = "/tmp/fuseerr.XXXXXX";
    const int fd = mkostemp(name, O_CLOEXEC);
    if (fd < 0) return;
    savedFd_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    if (savedFd_ < 0) {
        close(fd);
        unlink(name);
        return;
    }
    // Text buffered earlier must still reach the old stderr.
    fflush(stderr);
    dup2(fd, STDERR_FILENO);
    close(fd);
    path_ = name;
}

CapturedStderr::~CapturedStderr() {
    if (!path_.empty()) Finish();
    CaptureLock().unlock();
}

CStr CapturedStderr::Finish() {
    CStr text;
    if (path_.empty()) return text;
    fflush(stderr);
    dup2(savedFd_, STDERR_FILENO);
    close(savedFd_);
    savedFd_ = -1;
    if (FILE* f = fopen(path_.c_str(), "re")) {
        char line[255];
        while (fgets(line, sizeof(line), f)) text += line;
        fclose(f);
    }
    unlink(path_.c_str());
    path_.clear();
    return text;
}

}  // namespace kd::fuse
